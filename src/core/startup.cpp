#include "core/startup.hpp"

#include <string>

#include "base/logging.hpp"
#include "config/app_config.hpp"

namespace voxadeo {
namespace {

// The version must be a semantic version; a typo in the configuration is a
// build mistake we want to hear about at once.
bool is_semver(std::string_view v) {
  int parts = 0;
  std::size_t digits = 0;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && digits > 0) {
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && digits > 0;
}

}  // namespace

void start_core() {
  logging::init();
  static_assert(!config::kVersion.empty());
  if (!is_semver(config::kVersion)) {
    logging::core()->critical("Invalid application version {}", config::kVersion);
  }
  logging::core()->info("Starting Voxadeo v{}", config::kVersion);
}

}  // namespace voxadeo
