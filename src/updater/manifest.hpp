#pragma once
// The update document the download server publishes, a JSON object of ours:
//
//   {
//     "version": "1.5.0",
//     "notes": "What changed",                       (optional)
//     "pub_date": "2026-12-15T10:00:00Z",            (optional)
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://…/voxadeo-1.5.0-linux-x86_64.tar.gz",
//         "signature": "untrusted comment: …\n…\ntrusted comment: …\n…\n"
//       }
//     }
//   }
//
// "signature" is the whole minisign signature file of the archive.

#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "updater/semver.hpp"

namespace voxadeo::updater {

// This build's key in "platforms", chosen at compile time.
#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr std::string_view kPlatform = "darwin-aarch64";
#elif defined(__APPLE__)
inline constexpr std::string_view kPlatform = "darwin-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#else
inline constexpr std::string_view kPlatform = "linux-x86_64";
#endif

struct Release {
  SemVer version;
  std::string notes;
  std::string pub_date;
  std::string url;        // the archive for this platform
  std::string signature;  // its minisign signature file
};

// The published release for `platform`, or an error a person can read.
[[nodiscard]] Result<Release> parse_manifest(std::string_view text, std::string_view platform = kPlatform);

// The release when it is newer than `running`, else nothing.
[[nodiscard]] Result<std::optional<Release>> newer_release(std::string_view manifest_text, const SemVer& running,
                                                           std::string_view platform = kPlatform);

}  // namespace voxadeo::updater
