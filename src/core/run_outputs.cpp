/*
 * Keeps three lists of what a run made: folders, files, and reserved files still empty. A reserved
 * file sits in both file lists until written() takes it off the unwritten one; a failure then
 * deletes only the unwritten, a cancel every recorded file. Paths must be recorded before they are
 * created, because existence is the test of ownership.
 */
#include "core/run_outputs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace voxadeo {
namespace fs = std::filesystem;
namespace {

// lstat() does not follow links, so a dangling symbolic link counts as existing and is never
// recorded as the run's own.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// With only /a present, /a/b/c is collected as /a/b/c, /a/b and stored reversed, so take_back(),
// walking backwards, removes the deepest first.
void CreatedByRun::folders_to_create(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !exists_no_follow(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  folders_.insert(folders_.end(), missing.rbegin(), missing.rend());
}

void CreatedByRun::reserved(const OutputPaths& paths, OutputWanted wanted) {
  const std::pair<const fs::path*, bool> outputs[] = {{&paths.srt, wanted.srt},
                                                      {&paths.vtt, wanted.vtt},
                                                      {&paths.mp4, wanted.mp4},
                                                      {&paths.track, wanted.track},
                                                      {&paths.track_mkv, wanted.track}};
  for (const auto& [path, want] : outputs) {
    if (!want) continue;
    files_.push_back(*path);
    unwritten_.push_back(*path);
  }
}

void CreatedByRun::file_to_write(const fs::path& file) {
  if (std::find(unwritten_.begin(), unwritten_.end(), file) != unwritten_.end()) return;  // reserved: recorded
  if (!exists_no_follow(file)) files_.push_back(file);
}

void CreatedByRun::written(const fs::path& file) { std::erase(unwritten_, file); }

void CreatedByRun::release(const fs::path& file) {
  // A file already written, or never reserved, is left alone.
  if (std::find(unwritten_.begin(), unwritten_.end(), file) == unwritten_.end()) return;
  std::error_code ec;
  fs::remove(file, ec);
  std::erase(unwritten_, file);
  std::erase(files_, file);
}

void CreatedByRun::drop_unwritten() {
  std::error_code ec;
  for (const auto& file : unwritten_) fs::remove(file, ec);
  unwritten_.clear();
}

void CreatedByRun::take_back() {
  std::error_code ec;
  unwritten_.clear();
  for (const auto& file : files_) fs::remove(file, ec);
  // Folders go only when empty: something else may have been put there.
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::rmdir(it->c_str());
  files_.clear();
  folders_.clear();
}

}  // namespace voxadeo
