#pragma once
// Restarting the application: the window is closed and every worker joined
// first, then the program replaces itself with a fresh start.

#include <string>
#include <vector>

#include "error/result.hpp"

namespace voxadeo::shell {

// Set in the new process to the id of the one that restarted it.
inline constexpr const char* kRestartedFromEnv = "VOXADEO_RESTARTED_FROM";

// Notes where this program was started from. Called at start-up: an update
// renames the installation folder while the program runs, and the restart
// must start the program now at the original path.
void remember_executable();
[[nodiscard]] std::string executable_path();

// The new process's environment: `current` (NAME=VALUE entries, as `environ`)
// without any earlier kRestartedFromEnv, then kRestartedFromEnv=`pid`.
[[nodiscard]] std::vector<std::string> restart_environment(const char* const* current, long pid);

// Executes this program again with `args` (argv[0] included) and
// restart_environment(). This process's own environment is left as it is:
// other threads may still be reading it. Returns only when that fails.
[[nodiscard]] Error restart_process(const std::vector<std::string>& args);

}  // namespace voxadeo::shell
