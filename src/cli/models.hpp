#pragma once

namespace voxadeo::cli {

// `voxadeo-cli models list [--json] | download ID | remove ID | add FILE |
// use SPEECH_ID TRANSLATION_ID`; argv as main() got it.
int run_models(int argc, char** argv);

}  // namespace voxadeo::cli
