#pragma once
// Finding a usable FFmpeg: the application's own copy first, then the fixed
// system locations, then the PATH. "Usable" means its filter list names the
// libass `subtitles` filter.

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "error/result.hpp"
#include "types/ffmpeg_manager.hpp"

namespace voxadeo::ffmpeg {

// Where discovery looks. The commands use default_discovery(); tests pass
// their own candidates and local path, since the system locations cannot be
// faked.
struct DiscoveryOptions {
  // Tried in order before the PATH.
  std::vector<std::filesystem::path> fixed_candidates;
  // The application's own copy; fails when there is no configuration folder.
  std::function<Result<std::filesystem::path>()> local_path;
};

[[nodiscard]] const DiscoveryOptions& default_discovery();

// The configuration folder + "Voxadeo/bin/ffmpeg"; nothing is created. Fails
// with "Failed to get config directory".
[[nodiscard]] Result<std::filesystem::path> get_ffmpeg_path();

// True when `candidate -filters` lists " subtitles ". Never fails: a
// candidate that cannot run is logged and answers false.
[[nodiscard]] bool check_capabilities(const std::filesystem::path& candidate, std::stop_token stop = {});

// The first capable system FFmpeg: the fixed candidates, then each PATH
// element joined with "ffmpeg" (an empty element means the current folder).
[[nodiscard]] std::optional<std::filesystem::path> find_in_path(const DiscoveryOptions& options,
                                                                std::stop_token stop = {});

// The capable local copy, else a capable system FFmpeg.
[[nodiscard]] std::optional<FFmpegManager> discover(const DiscoveryOptions& options, std::stop_token stop = {});

// The form of `path` to hand to the process launcher: a bare name would be
// searched in PATH, but it means a file in the current folder here.
[[nodiscard]] std::filesystem::path runnable(const std::filesystem::path& path);

}  // namespace voxadeo::ffmpeg
