#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace voxadeo::updater {
namespace {

namespace fs = std::filesystem;

// The path stays inside the folder it is relative to: not absolute, and no
// ".." climbs above its start.
bool stays_inside(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return false;
  int depth = 0;
  for (const auto& part : relative) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// How a link is filed and looked up: "top/dir/", "top/./dir" and "top/dir"
// are one entry, as they are one file on disk.
std::string link_key(const fs::path& relative) {
  fs::path normal = relative.lexically_normal();
  if (!normal.empty() && !normal.has_filename()) normal = normal.parent_path();
  return normal.string();
}

// Whether `relative` stays inside its folder once the links unpacked so far
// (`links`: path inside the folder → target) are followed, as the system
// would: a chain such as a -> ., b -> a/.. climbs out though each link's own
// text looks harmless.
// `keep` is how many leading parts the walk may never climb above: 1 for a
// link, which must stay inside the installation's own folder (the archive's
// one top folder), not merely inside the folder it is unpacked in.
bool resolves_inside(const fs::path& relative, const std::map<std::string, fs::path>& links, std::size_t keep = 0) {
  std::deque<fs::path> todo(relative.begin(), relative.end());
  std::vector<fs::path> at;  // where the walk is, from the folder
  int hops = 0;
  while (!todo.empty()) {
    const fs::path part = todo.front();
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.size() <= keep) return false;
      at.pop_back();
      continue;
    }
    if (part.is_absolute() || part.has_root_name() || part == "/") return false;
    at.push_back(part);
    fs::path so_far;
    for (const auto& p : at) so_far /= p;
    const auto link = links.find(link_key(so_far));
    if (link == links.end()) continue;
    // The system gives up after 40 links as well.
    if (++hops > 40 || link->second.is_absolute()) return false;
    at.pop_back();
    todo.insert(todo.begin(), link->second.begin(), link->second.end());
  }
  return true;
}

// Flushes every file and folder under `root`, and `root` itself, to disk:
// after a power cut the exchanged folder must hold what was unpacked.
Status flush_tree(const fs::path& root) {
  auto flush = [](const fs::path& path, int flags) -> Status {
    UniqueFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
      return fail("Impossible d'écrire la mise à jour sur le disque : " + path.string() + " : " + std::strerror(errno));
    }
    return {};
  };
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const auto type = it->symlink_status(error).type();
    if (error) break;
    if (type == fs::file_type::regular) {
      if (auto done = flush(it->path(), 0); !done) return done;
    } else if (type == fs::file_type::directory) {
      if (auto done = flush(it->path(), O_DIRECTORY); !done) return done;
    }
  }
  if (error) return fail("Impossible d'écrire la mise à jour sur le disque : " + error.message());
  return flush(root, O_DIRECTORY);
}

std::string staging_prefix(const fs::path& root) { return "." + root.filename().string() + ".update-"; }

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

Result<Installation> locate_installation(const fs::path& executable) {
  std::error_code error;
  const fs::path program = fs::weakly_canonical(executable, error);
  if (error || !program.has_parent_path()) return fail(std::string(kManagedInstallation));
  const fs::path bin = program.parent_path();
  if (bin.filename() != "bin" || !bin.has_parent_path()) return fail(std::string(kManagedInstallation));
  const fs::path root = bin.parent_path();
  if (!fs::is_regular_file(root / kPerUserMarker, error)) return fail(std::string(kManagedInstallation));
  // Swapping needs to write both the installation and the folder holding it.
  if (::access(root.c_str(), W_OK) != 0 || ::access(root.parent_path().c_str(), W_OK) != 0) {
    return fail(std::string(kManagedInstallation));
  }
  return Installation{.root = root, .program = program.lexically_relative(root)};
}

Result<StagingFolder> StagingFolder::create(const Installation& installation) {
  std::string pattern = (installation.root.parent_path() / (staging_prefix(installation.root) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("Impossible de préparer la mise à jour à côté de " + installation.root.string() + " : " +
                errno_text(errno));
  }
  UniqueFd lock(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    return fail("Impossible de préparer la mise à jour à côté de " + installation.root.string() + " : " +
                errno_text(why));
  }
  return StagingFolder(fs::path(pattern), lock.release());
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {
  other.path_.clear();
}

StagingFolder::~StagingFolder() {
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::size_t remove_interrupted_updates(const Installation& installation) {
  const std::string prefix = staging_prefix(installation.root);
  std::size_t removed = 0;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(installation.root.parent_path(), error)) {
    const std::string name = item.path().filename().string();
    if (!name.starts_with(prefix) || !item.is_directory(error) || item.is_symlink(error)) continue;
    // A folder an update still holds is left to it.
    UniqueFd lock(::open(item.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ignored;
    if (fs::remove_all(item.path(), ignored) != static_cast<std::uintmax_t>(-1) && !ignored) ++removed;
  }
  return removed;
}

Status unpack_archive(const fs::path& archive, const fs::path& destination, const UnpackLimits& limits) {
  std::unique_ptr<struct archive, ReaderDeleter> reader(archive_read_new());
  std::unique_ptr<struct archive, WriterDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return fail("Impossible de lire l'archive de la mise à jour");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  auto broken = [&](struct archive* a) {
    const char* why = archive_error_string(a);
    return fail(std::string("L'archive de la mise à jour est illisible : ") + (why != nullptr ? why : "?"));
  };
  if (archive_read_open_filename(reader.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) return broken(reader.get());

  const auto too_large = [&] {
    const std::string size = limits.max_bytes % (1 << 20) == 0 ? std::to_string(limits.max_bytes >> 20) + " Mio"
                                                               : std::to_string(limits.max_bytes) + " octets";
    return fail("L'archive de la mise à jour est refusée : elle dépasse " + std::to_string(limits.max_entries) +
                " entrées ou " + size + " une fois décompressée");
  };
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::map<std::string, fs::path> links;  // unpacked so far, by their path inside `destination`
  struct archive_entry* entry = nullptr;
  while (true) {
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) return broken(reader.get());
    if (++entries > limits.max_entries) return too_large();
    const char* raw_name = archive_entry_pathname(entry);
    const fs::path raw = raw_name != nullptr ? fs::path(raw_name) : fs::path();
    // "dir/" names the file "dir": a link so named points from "dir" itself.
    const fs::path name = raw.has_filename() || raw.empty() ? raw : raw.parent_path();
    auto refused = [&](std::string_view why) {
      return fail("L'archive de la mise à jour est refusée : l'entrée \"" + name.string() + "\" " + std::string(why));
    };
    if (!stays_inside(name) || !resolves_inside(name.parent_path(), links)) {
      return refused("sortirait du dossier d'installation");
    }
    const mode_t type = archive_entry_filetype(entry);
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
      if (!stays_inside(hardlink) || !resolves_inside(hardlink, links, 1))
        return refused("est un lien vers l'extérieur");
      archive_entry_set_hardlink(entry, (destination / hardlink).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !stays_inside(name.parent_path() / target) ||
          !resolves_inside(name.parent_path() / target, links, 1)) {
        return refused("est un lien vers l'extérieur");
      }
      links[link_key(name)] = fs::path(target);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refused("n'est ni un fichier, ni un dossier, ni un lien");
    }
    archive_entry_set_pathname(entry, (destination / name).c_str());
    // Only the owner's bits and the read/execute bits of the archive count.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return broken(writer.get());
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read != ARCHIVE_OK) return broken(reader.get());
      bytes += size;
      if (bytes > limits.max_bytes) return too_large();
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) return broken(writer.get());
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return broken(writer.get());
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return broken(writer.get());
  return {};
}

Status install_archive(const fs::path& archive, const Installation& installation, const StagingFolder& staging,
                       std::string_view expected_version) {
  const fs::path unpacked = staging.path() / "unpacked";
  std::error_code error;
  if (!fs::create_directory(unpacked, error)) return fail("Impossible de préparer la mise à jour : " + error.message());
  if (auto done = unpack_archive(archive, unpacked); !done) return done;

  // The archive holds one folder, the new installation.
  std::vector<fs::path> top;
  for (const auto& item : fs::directory_iterator(unpacked, error)) top.push_back(item.path());
  if (error || top.size() != 1 || !fs::is_directory(fs::symlink_status(top.front()))) {
    return fail("L'archive de la mise à jour doit contenir un seul dossier");
  }
  const fs::path fresh = top.front();
  const fs::path fresh_program = fresh / installation.program;
  if (!fs::is_regular_file(fs::symlink_status(fresh_program)) || ::access(fresh_program.c_str(), X_OK) != 0) {
    return fail("L'archive de la mise à jour ne contient pas le programme " + installation.program.string());
  }
  if (!fs::is_regular_file(fresh / kPerUserMarker)) {
    return fail("L'archive de la mise à jour n'est pas une installation par utilisateur");
  }
  // What the archive says it is, against what was announced and signed.
  std::string recorded;
  if (fs::is_regular_file(fs::symlink_status(fresh / kVersionFile))) {
    std::ifstream in(fresh / kVersionFile);
    std::getline(in, recorded);
    while (!recorded.empty() && (recorded.back() == '\r' || recorded.back() == ' ')) recorded.pop_back();
  }
  if (recorded != expected_version) {
    return fail("L'archive de la mise à jour n'est pas la version annoncée " + std::string(expected_version) +
                (recorded.empty() ? std::string(" (aucune version inscrite)")
                                  : " (elle contient la version " + recorded.substr(0, 64) + ")"));
  }
  if (auto flushed = flush_tree(unpacked); !flushed) return flushed;
  // One exchange: at every moment the installation's path holds either the
  // whole old folder or the whole new one.
  if (::renameat2(AT_FDCWD, installation.root.c_str(), AT_FDCWD, fresh.c_str(), RENAME_EXCHANGE) != 0) {
    return fail("Impossible d'installer la mise à jour : " + errno_text(errno));
  }
  // The exchange itself reaches the disk before the old copy goes.
  UniqueFd parent(::open(installation.root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.valid()) ::fsync(parent.get());
  return {};
}

}  // namespace voxadeo::updater
