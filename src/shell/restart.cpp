/*
 * Starts the program again in the same process: execve() replaces it with the executable found at
 * start-up. remember_executable() has to run before an update can move the files, because
 * restart_process() takes its path from there. On success nothing after the execve() runs, so the
 * caller must have finished its clean-up first.
 */
#include "shell/restart.hpp"

#include <unistd.h>

extern char** environ;  // NOLINT(readability-redundant-declaration)

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace voxadeo::shell {
namespace {

// Linux marks the link of a replaced file, so "/opt/x/app (deleted)" (20 characters) loses 10 and
// gives "/opt/x/app".
std::string own_executable() {
#ifdef __APPLE__
  char buffer[4096];
  uint32_t size = sizeof(buffer);
  if (_NSGetExecutablePath(buffer, &size) == 0) return buffer;
  return {};
#else
  // The path, not /proc/self/exe itself: after an update replaced the file,
  // the new program is the one to start.
  char buffer[4096];
  // readlink() writes no terminator, so the string is built from the returned length.
  ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (size <= 0) return "/proc/self/exe";
  std::string path(buffer, static_cast<std::size_t>(size));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
#endif
}

std::string& remembered_executable() {
  static std::string path;
  return path;
}

}  // namespace

void remember_executable() { remembered_executable() = own_executable(); }

std::string executable_path() {
  // Nothing noted, or an empty path noted: look it up now.
  if (remembered_executable().empty()) return own_executable();
  return remembered_executable();
}

std::vector<std::string> restart_environment(const char* const* current, long pid) {
  const std::string mark = std::string(kRestartedFromEnv) + "=";
  std::vector<std::string> out;
  for (const char* const* entry = current; entry != nullptr && *entry != nullptr; ++entry) {
    // The mark includes "=", so a longer name that merely starts the same is kept.
    if (!std::string_view(*entry).starts_with(mark)) out.emplace_back(*entry);
  }
  out.push_back(mark + std::to_string(pid));
  return out;
}

Error restart_process(const std::vector<std::string>& args) {
  const std::string program = executable_path();
  if (program.empty() || args.empty()) return Error("cannot find the program to restart");
  // execve() needs null-terminated arrays; the pointers borrow from args and environment, which
  // must outlive the call.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Built before the exec: setenv() here could race a thread reading the
  // environment (getenv is not safe against a concurrent setenv).
  const std::vector<std::string> environment = restart_environment(environ, ::getpid());
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), envp.data());
  // Saved at once, as building the message may change errno.
  const int error = errno;
  return Error("restarting failed: " + std::string(std::strerror(error)));
}

}  // namespace voxadeo::shell
