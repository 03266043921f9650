/*
 * Turns a path, or "-", into one line of key text. A file is opened first and judged through its
 * descriptor (regular, owned by the effective user, no group or other permission bits) before a
 * byte is read. Standard input has no such checks, but both routes share the size cap and the
 * trimming. A failure comes back as a text that names the source and not its content.
 */
#include "cli/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unicode.hpp"
#include "base/unique_fd.hpp"

namespace voxadeo::cli {
namespace {

// A key is a line of text; anything much larger is not a key file.
constexpr std::size_t kLargestKeyFile = 64 * 1024;

Result<std::string> read_all(int fd, std::string_view name) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal that arrives before any byte is not a failure: read again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("cannot read " + std::string(name) + ": " + std::strerror(errno));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Exactly 65536 bytes still pass; the text can exceed that by at most one buffer before it is
    // refused.
    if (text.size() > kLargestKeyFile) return fail(std::string(name) + " is too large to be a key file");
  }
  return text;
}

Result<std::string> key_in(std::string_view text, std::string_view name) {
  const std::string_view key = text::trim_white_space(text);
  if (key.empty()) return fail(std::string(name) + " holds no key");
  // Tested after trimming, so a final newline is accepted and a break inside the text is not.
  if (key.find_first_of("\r\n") != std::string_view::npos) return fail(std::string(name) + " holds more than one line");
  return std::string(key);
}

// The mask drops the file type bits: 0100644 gives "0644".
std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

Result<std::string> read_key_file(std::string_view path) {
  if (path == "-") {
    auto text = read_all(STDIN_FILENO, "standard input");
    if (!text) return std::unexpected(text.error());
    return key_in(*text, "standard input");
  }
  const std::string name(path);
  // Checked on the file opened, not on the name, so it cannot be swapped in between.
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fail("cannot open the key file " + name + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail("cannot read the key file " + name + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return fail("the key file " + name + " is not a regular file");
  if (info.st_uid != ::geteuid()) return fail("the key file " + name + " belongs to another user");
  // Any group or other bit refuses, not just read: 0600 and 0400 pass, 0640 and 0601 do not.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return fail("the key file " + name + " is open to others (mode " + octal_mode(info.st_mode) +
                "): make it private with chmod 600 " + name);
  }
  auto text = read_all(fd.get(), "the key file " + name);
  if (!text) return std::unexpected(text.error());
  return key_in(*text, "the key file " + name);
}

}  // namespace voxadeo::cli
