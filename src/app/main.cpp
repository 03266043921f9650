// Placeholder entry point until the window shell is built: starts the core
// and points at the command-line tool.

#include <iostream>

#include "lib/startup.hpp"

int main() {
  voxadeo::start_core();
  std::cout << "The window is not part of this build yet; use voxadeo-cli --help.\n";
  return 0;
}
