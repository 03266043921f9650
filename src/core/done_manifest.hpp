#pragma once
// What a destination folder remembers of the videos translated into it, so
// that running a folder again (`voxadeo-cli translate FOLDER --skip-done`)
// translates only what is new, changed or failed. A video counts as done when
// a finished run with the same outputs saw it at the same path, size and
// modification time, and the files it wrote are all still there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"

namespace voxadeo {

// Beside the outputs, hidden from a plain listing.
inline constexpr std::string_view kDoneManifestFile = ".voxadeo-done.json";
// Held while the manifest is read again and replaced: several processes may
// finish videos into one shared folder.
inline constexpr std::string_view kDoneManifestLock = ".voxadeo-done.lock";

struct DoneKey {
  std::string video_path;  // absolute
  std::uintmax_t size = 0;
  std::int64_t modified_ns = 0;
  std::string outputs;  // the outputs asked for: "srt,vtt,burn,track", those chosen, in that order

  bool operator==(const DoneKey&) const = default;
};

// The outputs' part of a key.
[[nodiscard]] std::string done_outputs_text(bool srt, bool vtt, bool burn, bool track);

// The key of the video as it is on disk now.
[[nodiscard]] Result<DoneKey> done_key(const std::string& video_path, std::string outputs);

struct DoneEntry {
  DoneKey key;
  nlohmann::ordered_json files;  // process_video's answer: {"srt_path": …, …}
};

// The entries recorded in `out_dir`. A missing manifest holds none; a damaged
// one is read as empty (with a warning in the log): videos are translated
// again rather than skipped on a guess.
[[nodiscard]] std::vector<DoneEntry> read_done_manifest(const std::filesystem::path& out_dir);

// The files of the entry recorded for exactly this key, when each of them is
// still there.
[[nodiscard]] std::optional<nlohmann::ordered_json> find_done(const std::vector<DoneEntry>& entries,
                                                              const DoneKey& key);

// Adds `finished` to the manifest as it is on disk now (an earlier entry for
// the same video is replaced), atomically, under the folder's lock.
[[nodiscard]] Status record_done(const std::filesystem::path& out_dir, const std::vector<DoneEntry>& finished);

}  // namespace voxadeo
