#pragma once
// An API key given as a file (or "-", standard input), so that it never shows
// on a command line or in the environment of the processes started.

#include <string>
#include <string_view>

#include "error/result.hpp"

namespace voxadeo::cli {

// The key the file holds, without surrounding white space. A file that the
// group or others may read, or that another user owns, is refused as ssh
// refuses such a private key: whoever can read it has the key.
[[nodiscard]] Result<std::string> read_key_file(std::string_view path);

}  // namespace voxadeo::cli
