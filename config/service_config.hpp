#pragma once
// Build-time settings of the remote speech and chat service.

#include <cstdint>
#include <string_view>

namespace voxadeo::config {

// The service's public base address; its path is "/v1" and endpoint paths are
// appended to it as they are, so it carries no trailing slash.
inline constexpr std::string_view kServiceBaseUrl = "https://api.kairo.voxadeo.com/v1";

// When set, replaces kServiceBaseUrl: any OpenAI-compatible server, or a
// loopback stand-in in tests.
inline constexpr std::string_view kServiceBaseUrlEnv = "VOXADEO_API_BASE_URL";

// The domain of whoever runs the built-in service, named in the window's
// information card. A replaced base address has no known operator.
inline constexpr std::string_view kServiceOperatorDomain = "voxadeo.com";

// Largest audio file sent in one transcription request, in bytes: what the
// usual OpenAI-compatible services accept (25 MB). Longer audio goes up in
// pieces cut at silences.
inline constexpr std::uint64_t kMaxUploadBytes = 25'000'000;

// When set to a positive number of megabytes (10^6 bytes, fractions
// allowed), replaces kMaxUploadBytes: for self-hosted services with other
// limits.
inline constexpr std::string_view kMaxUploadEnv = "VOXADEO_MAX_UPLOAD_MB";

inline constexpr std::string_view kAudioModel = "voxa-audio";
inline constexpr std::string_view kTextModel = "voxa-text";

// Further overrides of the user's service settings (service.json): a
// transcription server apart from the chat server, and the model names.
inline constexpr std::string_view kTranscriptionUrlEnv = "VOXADEO_TRANSCRIPTION_URL";
inline constexpr std::string_view kAudioModelEnv = "VOXADEO_AUDIO_MODEL";
inline constexpr std::string_view kTextModelEnv = "VOXADEO_TEXT_MODEL";

// The user's service settings, in the application's configuration folder.
inline constexpr std::string_view kServiceSettingsFile = "service.json";

}  // namespace voxadeo::config
