#pragma once

namespace voxadeo::cli {

// `voxadeo-cli burn VIDEO SUBTITLES.srt --out DIR [--track] [--no-burn]
// [--style WORDS] [--verbose]`; argv as main() got it.
int run_burn(int argc, char** argv);

}  // namespace voxadeo::cli
