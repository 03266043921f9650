#pragma once
// A file created (or truncated) for writing, fed through a fixed buffer so
// that many small pieces cost one system call per full buffer.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/unique_fd.hpp"

namespace voxadeo {

class BufferedFile {
 public:
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  // Read and write for everyone, minus the process's file-creation mask.
  [[nodiscard]] static std::expected<BufferedFile, std::error_code> create(const std::filesystem::path& path,
                                                                           std::size_t capacity = kDefaultCapacity);

  // Pieces at least as large as the buffer bypass it. After a failure the
  // file is left as far as it was written and must not be written again.
  [[nodiscard]] std::error_code write(std::string_view bytes);

  // Writes what is buffered, then closes. Dropping the object without
  // calling this closes the file and discards the buffer.
  [[nodiscard]] std::error_code close();

 private:
  BufferedFile(UniqueFd fd, std::size_t capacity) : fd_(std::move(fd)), capacity_(capacity) {
    buffer_.reserve(capacity);
  }
  [[nodiscard]] std::error_code write_all(std::string_view bytes);
  [[nodiscard]] std::error_code flush_buffer();

  UniqueFd fd_;
  std::size_t capacity_;
  std::string buffer_;
};

}  // namespace voxadeo
