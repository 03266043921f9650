#pragma once
// The help flag anywhere after the command's name, as every command reads it.

#include <string_view>

namespace voxadeo::cli {

inline bool asks_for_help(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

}  // namespace voxadeo::cli
