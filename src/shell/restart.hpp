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

// Executes this program again with `args` (argv[0] included). Returns only
// when that fails.
[[nodiscard]] Error restart_process(const std::vector<std::string>& args);

}  // namespace voxadeo::shell
