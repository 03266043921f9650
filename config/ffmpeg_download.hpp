#pragma once
// Where install_ffmpeg may download FFmpeg from: an HTTPS address and the
// SHA-256 digest of the zip archive it serves, always as a pair, since
// downloaded code is never run unchecked. An empty pair means this platform
// gets no download: users install FFmpeg themselves.
// VOXADEO_FFMPEG_URL and VOXADEO_FFMPEG_SHA256, set together, replace the pair.

#include <string_view>

namespace voxadeo::config {

struct FfmpegDownload {
  std::string_view url;     // GET answers a zip with one entry named ...ffmpeg
  std::string_view sha256;  // lower-case hexadecimal
  std::string_view how_to_install;
};

#ifdef __APPLE__
// A release pins one static build (path "/ffmpeg/getrelease/ffmpeg/zip" of
// the chosen host) together with its digest; none is pinned yet.
inline constexpr FfmpegDownload kFfmpegDownload{
    .url = "",
    .sha256 = "",
    .how_to_install =
        "No FFmpeg download is configured for macOS: install FFmpeg with Homebrew "
        "(brew install ffmpeg), then try again",
};
#else
inline constexpr FfmpegDownload kFfmpegDownload{
    .url = "",
    .sha256 = "",
    .how_to_install =
        "Voxadeo does not download FFmpeg on Linux: install it with your package manager "
        "(for example: sudo apt install ffmpeg), then try again",
};
#endif

}  // namespace voxadeo::config
