#pragma once

#include <optional>
#include <string>

namespace voxadeo::cli {

// The keys given in the environment, as they were at start-up:
// VOXADEO_API_KEY and VOXADEO_TRANSCRIPTION_API_KEY.
struct EnvKeys {
  std::optional<std::string> api_key;
  std::optional<std::string> transcription_api_key;
};

// `voxadeo-cli translate VIDEO --out DIR [--srt] [--vtt] [--burn] [--track]
// [--verbose] [--base-url URL] [--transcription-url URL] [--audio-model NAME] [--text-model NAME]`;
// argv as main() got it.
int run_translate(int argc, char** argv, const EnvKeys& env_keys);

}  // namespace voxadeo::cli
