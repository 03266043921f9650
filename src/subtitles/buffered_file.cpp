/*
 * Gathers small writes in memory and passes them to a POSIX descriptor in larger pieces. write()
 * fills the buffer or bypasses it, and close() sends what is left, so its result must be checked
 * before the file counts as complete.
 */
#include "subtitles/buffered_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace voxadeo {
namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<BufferedFile, std::error_code> BufferedFile::create(const std::filesystem::path& path,
                                                                  std::size_t capacity) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_os_error());
  // A capacity of 0 becomes 1, with which every non-empty write goes straight to the file.
  return BufferedFile(UniqueFd(fd), capacity == 0 ? 1 : capacity);
}

std::error_code BufferedFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // Without this, a write that takes nothing would loop forever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code BufferedFile::flush_buffer() {
  if (buffer_.empty()) return {};
  const auto error = write_all(buffer_);
  // Emptied after a failure too: part may already be in the file, and close() would write it
  // twice.
  buffer_.clear();
  return error;
}

std::error_code BufferedFile::write(std::string_view bytes) {
  // Flushing first keeps the bytes in order. With capacity 10 and 8 held, 5 more flush the 8 and
  // are buffered; 12 more flush the 8 and go out directly.
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto error = flush_buffer()) return error;
  }
  if (bytes.size() >= capacity_) return write_all(bytes);
  buffer_.append(bytes);
  return {};
}

std::error_code BufferedFile::close() {
  if (!fd_.valid()) return std::make_error_code(std::errc::bad_file_descriptor);
  auto error = flush_buffer();
  // Released first so that the owner does not close it again. An earlier flush error is kept over
  // one from closing.
  const int fd = fd_.release();
  // The descriptor is gone whatever close() answers; retrying after EINTR
  // could close a descriptor another thread has just been given.
  if (::close(fd) != 0 && !error && errno != EINTR) error = last_os_error();
  return error;
}

}  // namespace voxadeo
