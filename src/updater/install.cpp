#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
  std::string pattern =
      (installation.root.parent_path() / ("." + installation.root.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("Impossible de préparer la mise à jour à côté de " + installation.root.string() + " : " +
                errno_text(errno));
  }
  return StagingFolder(fs::path(pattern));
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

StagingFolder::~StagingFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Status unpack_archive(const fs::path& archive, const fs::path& destination) {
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

  struct archive_entry* entry = nullptr;
  while (true) {
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) return broken(reader.get());
    const char* raw_name = archive_entry_pathname(entry);
    const fs::path name = raw_name != nullptr ? fs::path(raw_name) : fs::path();
    auto refused = [&](std::string_view why) {
      return fail("L'archive de la mise à jour est refusée : l'entrée \"" + name.string() + "\" " + std::string(why));
    };
    if (!stays_inside(name)) return refused("sortirait du dossier d'installation");
    const mode_t type = archive_entry_filetype(entry);
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
      if (!stays_inside(hardlink)) return refused("est un lien vers l'extérieur");
      archive_entry_set_hardlink(entry, (destination / hardlink).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !stays_inside(name.parent_path() / target)) {
        return refused("est un lien vers l'extérieur");
      }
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
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) return broken(writer.get());
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return broken(writer.get());
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return broken(writer.get());
  return {};
}

Status install_archive(const fs::path& archive, const Installation& installation, const StagingFolder& staging) {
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
  // One exchange: at every moment the installation's path holds either the
  // whole old folder or the whole new one.
  if (::renameat2(AT_FDCWD, installation.root.c_str(), AT_FDCWD, fresh.c_str(), RENAME_EXCHANGE) != 0) {
    return fail("Impossible d'installer la mise à jour : " + errno_text(errno));
  }
  return {};
}

}  // namespace voxadeo::updater
