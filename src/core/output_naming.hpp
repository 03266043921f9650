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
  // The video with a subtitle track, and the same name ending in ".mkv",
  // taken instead when MP4 cannot hold the picture. Which one is known only
  // once the video is read: both are held until then.
  std::filesystem::path track;
  std::filesystem::path track_mkv;
};

struct OutputWanted {
  bool srt = false;
  bool vtt = false;
  bool mp4 = false;
  bool track = false;
};

// Replaces characters that are unsafe in file names and trims; never empty.
[[nodiscard]] std::string sanitize_output_stem(std::string_view stem);

// The stem used for output names: the video's file stem, or "video" when it
// has none or it is not UTF-8, cleaned.
[[nodiscard]] std::string output_stem_for(const std::filesystem::path& video);

// Local time as "%Y%m%d_%H%M%S".
[[nodiscard]] std::string local_timestamp(std::chrono::system_clock::time_point when);

// The usual longest file name, in bytes, when a folder's own cannot be read.
inline constexpr std::size_t kDefaultFileNameLimit = 255;

// The longest file name `dir` accepts, in bytes.
[[nodiscard]] std::size_t file_name_limit(const std::filesystem::path& dir);

// Cuts a cleaned stem to at most `max_bytes` bytes between two characters
// (never inside a UTF-8 sequence) and trims the cut end again; its first
// character always stays.
[[nodiscard]] std::string shorten_stem(std::string_view stem, std::size_t max_bytes);

// stem + "_" + timestamp + "_fr", with the stem shortened so that every
// output name made from it (with the longest suffix build_output_paths may
// add, and its extension) fits in `name_limit` bytes.
[[nodiscard]] std::string build_base_name(const std::filesystem::path& video,
                                          std::chrono::system_clock::time_point when,
                                          std::size_t name_limit = kDefaultFileNameLimit);

// All four paths, with a numeric (then random) suffix when a wanted output
// already exists.
[[nodiscard]] OutputPaths build_output_paths(const std::filesystem::path& dir, const std::string& base_name,
                                             OutputWanted wanted);

// build_output_paths, with the wanted outputs created empty and exclusively
// under the chosen name (both names of the track): two runs choosing at the
// same moment (two programs, two videos of one stem in a batch) get
// distinct names by the same suffix rule. Fails when a file cannot be
// created.
[[nodiscard]] Result<OutputPaths> reserve_output_paths(const std::filesystem::path& dir, const std::string& base_name,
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
