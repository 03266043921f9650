/*
 * Creates a uniquely named folder and ties its life to an object: a non-empty path_ means
 * ownership, and remove() empties it so that a second call does nothing.
 */
#include "base/temp_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace voxadeo {

Result<TempFolder> TempFolder::create(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  // mkdtemp replaces the six X in place, so `pattern` holds the real name afterwards.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(std::strerror(errno));
  return TempFolder(std::filesystem::path(pattern));
}

// Cleared explicitly: a moved-from path has no guaranteed value, and the source's destructor could
// delete the folder.
TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFolder::~TempFolder() { remove(); }

void TempFolder::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace voxadeo
