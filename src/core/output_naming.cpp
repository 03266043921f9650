/*
 * Builds output names from a video's name and a timestamp, reserves them on disk, and empties the
 * legacy output folder. build_base_name() cleans and shortens the stem, leaving room for whatever
 * is added later; reserve_output_paths() then tries that name, numbered variants and finally a
 * random one. Reserving creates empty files, which the caller then owns. The clean-up walk works
 * with lstat and unlink, so it removes symbolic links without following them.
 */
#include "core/output_naming.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "ffmpeg/subtitle_track.hpp"

namespace voxadeo {
namespace fs = std::filesystem;
namespace {

bool is_replaced(char32_t c) {
  switch (c) {
    case U'/':
    case U'\\':
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|': return true;
    // These ranges are the control characters: 0x00 to 0x1F, then 0x7F to 0x9F.
    default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// exists() follows links, so a dangling link counts as free here; the exclusive open in claim()
// still reports that name as taken.
bool wanted_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

OutputPaths paths_for(const fs::path& dir, const std::string& name) {
  const fs::path track = dir / (name + "_piste.mp4");
  return {dir / (name + ".srt"), dir / (name + ".vtt"), dir / (name + ".mp4"), track,
          subtitle_track_output(track, TrackContainer::Matroska)};
}

// Each output with whether it is wanted.
std::vector<std::pair<const fs::path*, bool>> outputs_of(const OutputPaths& p, OutputWanted wanted) {
  // One wanted track stands for two files, .mp4 and .mkv, so both must be free and both get
  // reserved. The pointers lead into `p`, which must outlive the result.
  return {{&p.srt, wanted.srt},
          {&p.vtt, wanted.vtt},
          {&p.mp4, wanted.mp4},
          {&p.track, wanted.track},
          {&p.track_mkv, wanted.track}};
}

bool any_wanted_exists(const OutputPaths& p, OutputWanted wanted) {
  for (const auto& [path, want] : outputs_of(p, wanted)) {
    if (want && wanted_exists(*path)) return true;
  }
  return false;
}

std::string random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // A UUID in text form has 36 characters, plus the terminating zero.
  std::array<char, 37> text{};
  uuid_unparse_lower(id, text.data());
  return text.data();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with max - a avoids the overflow that computing a + b first would cause.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string sanitize_output_stem(std::string_view stem) {
  std::u32string chars = text::decode_utf8(stem);
  for (char32_t& c : chars) {
    if (is_replaced(c)) c = U'_';
  }
  // Trimming moves two indexes over the decoded characters, first past spaces and dots, then past
  // other white space. " .a:b. " gives "a_b", and ".." leaves nothing and becomes "video".
  std::size_t begin = 0, end = chars.size();
  while (begin < end && (chars[begin] == U' ' || chars[begin] == U'.')) ++begin;
  while (end > begin && (chars[end - 1] == U' ' || chars[end - 1] == U'.')) --end;
  while (begin < end && text::is_white_space(chars[begin])) ++begin;
  while (end > begin && text::is_white_space(chars[end - 1])) --end;
  if (begin == end) return "video";
  return text::encode_utf8(std::u32string_view(chars).substr(begin, end - begin));
}

std::string output_stem_for(const fs::path& video) {
  const std::string stem = video.stem().string();
  if (stem.empty() || !text::is_valid_utf8(stem)) return sanitize_output_stem("video");
  return sanitize_output_stem(stem);
}

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  std::array<char, 32> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y%m%d_%H%M%S", &local);
  return std::string(buf.data(), n);
}

std::size_t file_name_limit(const fs::path& dir) {
  // pathconf answers -1 both on an error and when there is no fixed limit; the default serves for
  // both.
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kDefaultFileNameLimit;
}

std::string shorten_stem(std::string_view stem, std::size_t max_bytes) {
  // Past this test max_bytes is below the size, so stem[cut] in the loop stays in range. For "aé"
  // (3 bytes) and a limit of 2, the cut lands inside "é" and backs up to 1, leaving "a".
  if (stem.size() <= max_bytes) return std::string(stem);
  // A UTF-8 sequence continues with bytes 10xxxxxx: back up to a lead byte.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  // Not even the first character fits, so it is kept whole and the result may exceed max_bytes.
  if (cut == 0) {
    cut = 1;
    while (cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) ++cut;
  }
  return sanitize_output_stem(stem.substr(0, cut));
}

std::string build_base_name(const fs::path& video, std::chrono::system_clock::time_point when, std::size_t name_limit) {
  const std::string tail = "_" + local_timestamp(when) + "_fr";
  // build_output_paths may add "_" and a UUID (37 bytes), then ".srt",
  // ".vtt", ".mp4" or "_piste.mp4" (or ".mkv").
  constexpr std::size_t kLongestSuffix = 37;
  constexpr std::size_t kExtension = 10;
  // The tail has 19 bytes: "_", 15 for the timestamp and "_fr". With 37 and 10 that makes 66, so a
  // limit of 255 leaves 189 bytes for the stem.
  const std::size_t fixed = tail.size() + kLongestSuffix + kExtension;
  // The sizes are unsigned, so a limit below the fixed part must give 0 and not wrap around to a
  // huge number.
  const std::size_t room = name_limit > fixed ? name_limit - fixed : 0;
  return shorten_stem(output_stem_for(video), room) + tail;
}

OutputPaths build_output_paths(const fs::path& dir, const std::string& base_name, OutputWanted wanted) {
  OutputPaths paths = paths_for(dir, base_name);
  if (!any_wanted_exists(paths, wanted)) return paths;
  // Numbering starts at 2, the plain name being the first. One number applies to all outputs, so
  // the files of a run share a base name.
  for (int suffix = 2; suffix <= 1000; ++suffix) {
    paths = paths_for(dir, base_name + "_" + std::to_string(suffix));
    if (!any_wanted_exists(paths, wanted)) return paths;
  }
  return paths_for(dir, base_name + "_" + random_uuid());
}

namespace {

// Taken means another name may work; Failed means the folder refused the file for another reason,
// and trying more names stops.
enum class Claim { Taken, Reserved, Failed };

// Creates every wanted output of `paths` empty and exclusively: all of them,
// or none (what was made is removed again).
Claim claim(const OutputPaths& paths, OutputWanted wanted, std::string& error) {
  std::vector<const fs::path*> made;
  const auto undo = [&made] {
    for (const fs::path* p : made) ::unlink(p->c_str());
  };
  for (const auto& [path, want] : outputs_of(paths, wanted)) {
    if (!want) continue;
    // O_EXCL makes the existence test and the creation a single step, and it also refuses a
    // symbolic link, even a dangling one.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // errno is saved first because the unlink calls in undo() may overwrite it.
      const int why = errno;
      undo();
      if (why == EEXIST) return Claim::Taken;
      error = "Failed to create output file " + path->filename().string() + ": " + std::strerror(why);
      return Claim::Failed;
    }
    ::close(fd);
    // A path is listed only once this call has created it, so undo() never deletes a file that
    // belongs to another run.
    made.push_back(path);
  }
  return Claim::Reserved;
}

}  // namespace

Result<OutputPaths> reserve_output_paths(const fs::path& dir, const std::string& base_name, OutputWanted wanted) {
  std::string error;
  // An empty optional means "try the next name". A filled one ends the search, with either the
  // reserved paths or a failure.
  const auto attempt = [&](const std::string& name) -> std::optional<Result<OutputPaths>> {
    const OutputPaths paths = paths_for(dir, name);
    // An existing output (or a link to one) keeps its name, as always; the
    // exclusive creation settles a race with a run choosing at this moment.
    if (any_wanted_exists(paths, wanted)) return std::nullopt;
    switch (claim(paths, wanted, error)) {
      case Claim::Reserved: return paths;
      case Claim::Taken: return std::nullopt;
      case Claim::Failed: return fail(error);
    }
    return std::nullopt;
  };
  if (auto got = attempt(base_name)) return *got;
  for (int suffix = 2; suffix <= 1000; ++suffix) {
    if (auto got = attempt(base_name + "_" + std::to_string(suffix))) return *got;
  }
  const OutputPaths paths = paths_for(dir, base_name + "_" + random_uuid());
  if (claim(paths, wanted, error) == Claim::Reserved) return paths;
  // When the random name is taken as well, claim() sets no message, hence the general text.
  return fail(error.empty() ? std::string("Failed to create output file: every name is taken") : error);
}

Status cleanup_dir_contents(const fs::path& dir, CleanupCounters& counters) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    struct stat st {};
    // lstat describes a link itself, so a link to a folder is unlinked below like a file and its
    // target is left alone.
    if (::lstat(entry.c_str(), &st) != 0) return fail(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto inner = cleanup_dir_contents(entry, counters); !inner) return inner;
      // The folder should be empty by now. If it cannot be removed, for instance because something
      // was added meanwhile, remove_all() takes the rest, and those files are not counted.
      if (!fs::remove(entry, ec) || ec) {
        ec.clear();
        fs::remove_all(entry, ec);
        if (ec) return fail(ec.message());
      }
      ++counters.deleted_dirs;
    } else {
      counters.bytes_freed = saturating_add(counters.bytes_freed, static_cast<std::uint64_t>(st.st_size));
      if (::unlink(entry.c_str()) != 0) return fail(std::strerror(errno));
      ++counters.deleted_files;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished
  // and only `ec` tells the difference.
  if (ec) return fail(ec.message());
  return {};
}

Result<CleanupCounters> cleanup_legacy_output_dir(const Result<fs::path>& app_data_dir) {
  if (!app_data_dir) return fail("App data dir unavailable: " + app_data_dir.error().message);
  const fs::path legacy = *app_data_dir / "output";
  struct stat st {};
  // Without a legacy folder there is nothing to do, which is a success with zero counters.
  if (::lstat(legacy.c_str(), &st) != 0) return CleanupCounters{};
  CleanupCounters counters;
  if (S_ISLNK(st.st_mode)) {
    // Following the link would empty whatever folder it points to: the link
    // itself is what this version no longer needs.
    if (::unlink(legacy.c_str()) != 0) {
      return fail("Failed to clean legacy output directory: " + std::string(std::strerror(errno)));
    }
    counters.deleted_files = 1;
    counters.bytes_freed = static_cast<std::uint64_t>(st.st_size);
    return counters;
  }
  // A plain file of that name is reported and left in place.
  if (!S_ISDIR(st.st_mode)) return fail("Legacy output path is not a directory");
  if (auto done = cleanup_dir_contents(legacy, counters); !done) {
    return fail("Failed to clean legacy output directory: " + done.error().message);
  }
  return counters;
}

}  // namespace voxadeo
