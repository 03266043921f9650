#pragma once

#include <optional>
#include <string>

namespace voxadeo::cli {

// `voxadeo-cli translate VIDEO --out DIR [--srt] [--vtt] [--burn] [--track] [--verbose]`;
// argv as main() got it. `env_api_key`: VOXADEO_API_KEY as it was at start-up.
int run_translate(int argc, char** argv, const std::optional<std::string>& env_api_key);

}  // namespace voxadeo::cli
