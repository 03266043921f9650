#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/unique_fd.hpp"

namespace voxadeo {
namespace {

std::string errno_text(std::string_view what, const std::filesystem::path& path, int error) {
  std::string text(what);
  text.append(" ").append(path.string()).append(": ").append(std::strerror(error));
  return text;
}

Status write_all(int fd, std::string_view content, const std::filesystem::path& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text("Failed to write", path, errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Removes the temporary file unless it was renamed into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view content) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Failed to create " + folder.string() + ": " + ec.message());

  // A unique name, so two writers never share one temporary file.
  std::string pattern = (folder / (target.filename().string() + ".tmp-XXXXXX")).string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(errno_text("Failed to create a temporary file in", folder, errno));
  const std::filesystem::path temp(pattern);
  TempFileGuard guard(temp);

  if (auto written = write_all(fd.get(), content, temp); !written) return written;
  if (::fsync(fd.get()) != 0) return fail(errno_text("Failed to flush", temp, errno));
  if (::close(fd.release()) != 0) return fail(errno_text("Failed to close", temp, errno));

  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno_text("Failed to replace", target, errno));
  guard.release();

  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(errno_text("Failed to open", folder, errno));
  if (::fsync(dir.get()) != 0) return fail(errno_text("Failed to flush", folder, errno));
  return {};
}

}  // namespace voxadeo
