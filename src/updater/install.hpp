#pragma once
// Where the running program is installed, and replacing that installation
// with a verified archive in one step.
//
// A per-user installation is the folder unpacked from
// voxadeo-VERSION-PLATFORM.tar.gz: ROOT/bin/voxadeo and the marker file
// ROOT/share/voxadeo/per-user-installation. Anything else (a Debian package
// under /usr, a build folder) belongs to whoever put it there and is never
// changed by the application.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace voxadeo::updater {

inline constexpr std::string_view kPerUserMarker = "share/voxadeo/per-user-installation";
// The version an installation holds, one line ("1.5.0"), written by the
// packaging beside the marker.
inline constexpr std::string_view kVersionFile = "share/voxadeo/version";
inline constexpr std::string_view kManagedInstallation =
    "Installée par le gestionnaire de paquets : mettez-la à jour avec lui.";

struct Installation {
  std::filesystem::path root;     // the folder that is swapped as a whole
  std::filesystem::path program;  // the executable, relative to root ("bin/voxadeo")
};

// The installation holding `executable` (an absolute path), or
// kManagedInstallation when it is not a per-user installation this user may
// replace.
[[nodiscard]] Result<Installation> locate_installation(const std::filesystem::path& executable);

// A private folder beside the installation (same file system, so the swap is
// a rename), removed with its content on destruction. It is locked while it
// exists, so that a later start tells a folder an interrupted update left
// behind from one an update in progress is using.
class StagingFolder {
 public:
  [[nodiscard]] static Result<StagingFolder> create(const Installation& installation);
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  StagingFolder(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// Removes the staging folders beside `installation` that no update holds any
// more (a power cut or a kill in the middle of one). Answers how many.
std::size_t remove_interrupted_updates(const Installation& installation);

// What an update archive may hold at most once unpacked.
struct UnpackLimits {
  std::uint64_t max_bytes = 1ull << 30;
  std::uint64_t max_entries = 10000;
};

// Unpacks a .tar.gz into `destination` (an empty folder). Entries that would
// land outside it (absolute paths, "..", links pointing out, also through
// the links unpacked before them) and special files are refused before
// anything of theirs is written, and so is an archive past `limits`.
[[nodiscard]] Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                    const UnpackLimits& limits = {});

// Unpacks `archive` (already verified) in `staging`, checks that it holds
// `expected_version` (kVersionFile), flushes it to disk and swaps the folder
// it holds with the installation in one atomic exchange; the old installation
// ends up in `staging`. On any failure the installation is left as it was.
[[nodiscard]] Status install_archive(const std::filesystem::path& archive, const Installation& installation,
                                     const StagingFolder& staging, std::string_view expected_version);

}  // namespace voxadeo::updater
