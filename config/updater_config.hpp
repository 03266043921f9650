#pragma once
// Where this build looks for updates, fixed when it is built and never read
// from the environment or a file: CMake's VOXADEO_UPDATE_HOST (host, or
// host:port) and VOXADEO_UPDATE_PUBKEY (Base64 of a two-line minisign public
// key file, 152 characters). Builds from source set neither and have no
// updater. Only the window programs' main.cpp sees the two definitions.

#include <string>
#include <string_view>

#ifndef VOXADEO_UPDATE_HOST
#define VOXADEO_UPDATE_HOST ""
#endif
#ifndef VOXADEO_UPDATE_PUBKEY
#define VOXADEO_UPDATE_PUBKEY ""
#endif

namespace voxadeo::config {

inline constexpr std::string_view kUpdateHost = VOXADEO_UPDATE_HOST;
inline constexpr std::string_view kUpdateManifestPath = "/downloads/voxadeo/latest.json";
inline constexpr std::string_view kUpdatePublicKey = VOXADEO_UPDATE_PUBKEY;

// Empty when this build has no update address.
inline std::string update_manifest_url() {
  if (kUpdateHost.empty()) return {};
  return "https://" + std::string(kUpdateHost) + std::string(kUpdateManifestPath);
}

}  // namespace voxadeo::config
