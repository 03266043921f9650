#pragma once
// The shell's services write their files with the core's atomic replacement.

#include "base/atomic_file.hpp"

namespace voxadeo::shell {

using voxadeo::write_file_atomically;

}  // namespace voxadeo::shell
