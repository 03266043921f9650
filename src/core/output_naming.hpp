#pragma once
// Output names in the destination folder, and the clean-up of the legacy
// output folder of earlier versions.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace voxadeo {

struct OutputPaths {
  std::filesystem::path srt;
  std::filesystem::path vtt;
  std::filesystem::path mp4;
};

struct OutputWanted {
  bool srt = false;
  bool vtt = false;
  bool mp4 = false;
};

// Replaces characters that are unsafe in file names and trims; never empty.
[[nodiscard]] std::string sanitize_output_stem(std::string_view stem);

// The stem used for output names: the video's file stem, or "video" when it
// has none or it is not UTF-8, cleaned.
[[nodiscard]] std::string output_stem_for(const std::filesystem::path& video);

// Local time as "%Y%m%d_%H%M%S".
[[nodiscard]] std::string local_timestamp(std::chrono::system_clock::time_point when);

// stem + "_" + timestamp + "_fr"
[[nodiscard]] std::string build_base_name(const std::filesystem::path& video, std::chrono::system_clock::time_point when);

// All three paths, with a numeric (then random) suffix when a wanted output
// already exists.
[[nodiscard]] OutputPaths build_output_paths(const std::filesystem::path& dir, const std::string& base_name,
                                             OutputWanted wanted);

struct CleanupCounters {
  std::uint64_t deleted_files = 0;
  std::uint64_t deleted_dirs = 0;
  std::uint64_t bytes_freed = 0;
};

// Empties `dir` depth-first; the folder itself stays. Counters reflect the
// work done even when an error ends the walk.
[[nodiscard]] Status cleanup_dir_contents(const std::filesystem::path& dir, CleanupCounters& counters);

// The legacy folder's clean-up as the command answers it.
[[nodiscard]] Result<CleanupCounters> cleanup_legacy_output_dir(const Result<std::filesystem::path>& app_data_dir);

}  // namespace voxadeo
