#pragma once
// Build-time settings of the remote speech and chat service.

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

inline constexpr std::string_view kAudioModel = "voxa-audio";
inline constexpr std::string_view kTextModel = "voxa-text";

}  // namespace voxadeo::config
