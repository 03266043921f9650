#pragma once

namespace voxadeo::cli {

// `voxadeo-cli translate VIDEO --out DIR [--srt] [--vtt] [--burn]`; argv as
// main() got it.
int run_translate(int argc, char** argv);

}  // namespace voxadeo::cli
