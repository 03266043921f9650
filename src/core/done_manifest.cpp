/*
 * Keeps a JSON list of finished videos in the destination folder and answers whether a given video
 * can be skipped. A caller builds a key from the file on disk with done_key(), looks it up with
 * find_done() among the entries from read_done_manifest(), and adds new results through
 * record_done(). Only record_done() takes the folder lock, around its whole read, merge and
 * replace.
 */
#include "core/done_manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"

namespace voxadeo {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr int kManifestVersion = 1;

// A POSIX record lock, which also holds between machines on NFS; released
// when the descriptor closes.
class FolderLock {
 public:
  // The lock file is created when needed and left in place afterwards; what counts is the lock on
  // it, not its existence.
  static Result<FolderLock> take(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail("Cannot lock " + file.string() + ": " + std::strerror(errno));
    // Start and length stay zero, which with SEEK_SET covers the whole file, however long it
    // grows.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // F_SETLKW sleeps until the other holder lets go. A signal can interrupt that wait with EINTR,
    // which is no failure, so the wait starts again.
    while (::fcntl(fd.get(), F_SETLKW, &whole) != 0) {
      if (errno != EINTR) return fail("Cannot lock " + file.string() + ": " + std::strerror(errno));
    }
    return FolderLock(std::move(fd));
  }

 private:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

Json entry_json(const DoneEntry& entry) {
  return Json{{"videoPath", entry.key.video_path},
              {"size", entry.key.size},
              {"modifiedNs", entry.key.modified_ns},
              {"outputs", entry.key.outputs},
              {"files", entry.files}};
}

// Each contains() must come before the matching item[...], because reading a missing key of a
// const JSON object is undefined. A negative or fractional size is refused, while modifiedNs may
// be negative for a time before 1970.
std::optional<DoneEntry> entry_from(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto text = [&](const char* name) { return item.contains(name) && item[name].is_string(); };
  if (!text("videoPath") || !text("outputs") || !item.contains("size") || !item["size"].is_number_unsigned() ||
      !item.contains("modifiedNs") || !item["modifiedNs"].is_number_integer() || !item.contains("files") ||
      !item["files"].is_object()) {
    return std::nullopt;
  }
  return DoneEntry{.key = {.video_path = item["videoPath"].get<std::string>(),
                           .size = item["size"].get<std::uintmax_t>(),
                           .modified_ns = item["modifiedNs"].get<std::int64_t>(),
                           .outputs = item["outputs"].get<std::string>()},
                   .files = item["files"]};
}

}  // namespace

std::string done_outputs_text(bool srt, bool vtt, bool burn, bool track) {
  std::string text;
  // The fixed order makes equal choices give equal text, which key comparison needs: srt and burn
  // always give "srt,burn".
  for (const auto& [chosen, name] : {std::pair{srt, "srt"}, {vtt, "vtt"}, {burn, "burn"}, {track, "track"}}) {
    if (!chosen) continue;
    if (!text.empty()) text += ',';
    text += name;
  }
  return text;
}

Result<DoneKey> done_key(const std::string& video_path, std::string outputs) {
  std::error_code ec;
  const auto size = fs::file_size(video_path, ec);
  if (ec) return fail("Cannot read " + video_path + ": " + ec.message());
  const auto modified = fs::last_write_time(video_path, ec);
  if (ec) return fail("Cannot read " + video_path + ": " + ec.message());
  // Since the Unix epoch, as people and other tools read it.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(modified).time_since_epoch())
          .count();
  return DoneKey{.video_path = video_path, .size = size, .modified_ns = ns, .outputs = std::move(outputs)};
}

std::vector<DoneEntry> read_done_manifest(const fs::path& out_dir) {
  const fs::path file = out_dir / kDoneManifestFile;
  std::ifstream in(file);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, a syntax error gives a discarded value, which the next test catches.
  const Json saved = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (saved.is_discarded() || !saved.is_object() || !saved.contains("videos") || !saved["videos"].is_array()) {
    logging::core()->warn("The record of finished videos {} is damaged: every video is translated again",
                          text::debug_quoted(file.string()));
    return {};
  }
  std::vector<DoneEntry> entries;
  for (const Json& item : saved["videos"]) {
    // One malformed entry is dropped on its own and the others are kept.
    if (auto entry = entry_from(item)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<Json> find_done(const std::vector<DoneEntry>& entries, const DoneKey& key) {
  // The whole key must match, so a new size, time or choice of outputs makes the video count as
  // not done.
  const auto found = std::ranges::find_if(entries, [&](const DoneEntry& e) { return e.key == key; });
  if (found == entries.end()) return std::nullopt;
  for (const auto& [name, path] : found->files.items()) {
    std::error_code ec;
    // Values that are not strings name no file and are passed over. A path that cannot be examined
    // counts as missing, so the video is translated again.
    if (path.is_string() && !fs::is_regular_file(path.get<std::string>(), ec)) return std::nullopt;
  }
  return found->files;
}

Status record_done(const fs::path& out_dir, const std::vector<DoneEntry>& finished) {
  if (finished.empty()) return {};
  // The lock comes before the read. Otherwise two processes could start from the same list and the
  // later write would drop the other's entries. It is held until this function returns, after the
  // write.
  auto lock = FolderLock::take(out_dir / kDoneManifestLock);
  if (!lock) return std::unexpected(lock.error());
  std::vector<DoneEntry> entries = read_done_manifest(out_dir);
  for (const DoneEntry& entry : finished) {
    // Entries are matched by path alone, not by the whole key, so a path has one entry. Recording
    // a video with "vtt" therefore replaces its earlier "srt" entry.
    std::erase_if(entries, [&](const DoneEntry& e) { return e.key.video_path == entry.key.video_path; });
    entries.push_back(entry);
  }
  Json saved = {{"version", kManifestVersion}, {"videos", Json::array()}};
  for (const DoneEntry& entry : entries) saved["videos"].push_back(entry_json(entry));
  // read_done_manifest() takes no lock of its own, so a reader depends on the file being replaced
  // in one step.
  return write_file_atomically(out_dir / kDoneManifestFile, saved.dump(2) + "\n");
}

}  // namespace voxadeo
