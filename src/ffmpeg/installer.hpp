#pragma once
// Installing FFmpeg (reuse what is there, else download a verified archive
// into the application's own folder) and removing the application's copy.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/events.hpp"
#include "error/result.hpp"
#include "ffmpeg/discovery.hpp"
#include "ffmpeg/status.hpp"
#include "types/app_state.hpp"
#include "types/ffmpeg_manager.hpp"

namespace voxadeo {

// The body of install_ffmpeg: stores the chosen manager, emits
// "ffmpeg-installed" and answers its status. Fails with
// "FFmpeg install failed: " + the failing step's message, leaving the slot
// as it was.
[[nodiscard]] Result<FFmpegStatus> install_ffmpeg(AppState& state, EventSink& events,
                                                  const ffmpeg::DiscoveryOptions& options = ffmpeg::default_discovery(),
                                                  std::stop_token stop = {});

// The window shows it as it is: the user reads it.
inline constexpr std::string_view kUninstallDuringRun =
    "Impossible de désinstaller FFmpeg pendant une traduction : attendez qu'elle se termine ou annulez-la.";

// The body of uninstall_ffmpeg: refuses while a video run is in progress
// (kUninstallDuringRun: the run is using that FFmpeg) and refuses a system FFmpeg with
// "System FFmpeg cannot be uninstalled from Voxadeo"; otherwise empties the
// slot and removes the local copy, failing with "FFmpeg uninstall failed: " +
// the reason.
[[nodiscard]] Status uninstall_ffmpeg(AppState& state,
                                      const ffmpeg::DiscoveryOptions& options = ffmpeg::default_discovery());

namespace ffmpeg {

// A download that cannot reach its server, stalls, or never ends fails
// instead of waiting or filling memory for ever.
struct DownloadLimits {
  // The archive is held in memory: static FFmpeg builds are under 100 MiB.
  std::size_t max_archive_bytes = 512 * 1024 * 1024;
  std::chrono::seconds connect_timeout{30};
  // Abandoned when fewer than this many bytes per second arrive for
  // `low_speed_time`.
  long low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_time{60};
};

struct DownloadSource {
  std::string url;
  std::string sha256;  // lower-case hexadecimal
  DownloadLimits limits;
};

// VOXADEO_FFMPEG_URL and VOXADEO_FFMPEG_SHA256 when set (together), else the
// build-time pair. The address must be HTTPS; plain HTTP is accepted for
// 127.0.0.1 only, where tests serve archives (the digest is what guarantees
// the content either way). Fails with how to install FFmpeg when no source
// is configured.
[[nodiscard]] Result<DownloadSource> download_source();

// The local copy if capable (an incapable one is removed), else a capable
// system FFmpeg, else a download into the local path.
[[nodiscard]] Result<FFmpegManager> new_manager(const DiscoveryOptions& options, std::stop_token stop = {});

// Creates the target's folder, then downloads into the target.
[[nodiscard]] Status download_and_install(const DownloadSource& source, const std::filesystem::path& target,
                                          std::stop_token stop = {});

// Downloads the whole archive into memory, verifies its digest, then writes
// its ffmpeg entry to `target` with permissions 0755.
[[nodiscard]] Status download_ffmpeg(const DownloadSource& source, const std::filesystem::path& target,
                                     std::stop_token stop = {});

// Writes the first entry whose lower-cased name ends in "ffmpeg" to `target`
// (created or truncated, then made 0755).
[[nodiscard]] Status unpack_ffmpeg(std::string_view archive, const std::filesystem::path& target);

// Removes the local copy if there is one.
[[nodiscard]] Status uninstall(const DiscoveryOptions& options);

[[nodiscard]] std::string sha256_hex(std::string_view data);

}  // namespace ffmpeg
}  // namespace voxadeo
