#include "base/platform_dirs.hpp"

#include <cstdlib>
#include <string>

#include "config/app_config.hpp"

namespace voxadeo::platform {
namespace {

Result<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("HOME is not set");
  return std::filesystem::path(home);
}

// XDG says relative values are invalid and must be ignored.
Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback_under_home) {
  if (const char* value = std::getenv(variable); value != nullptr && *value == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / fallback_under_home;
}

}  // namespace

Result<std::filesystem::path> config_dir() {
#ifdef __APPLE__
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / "Library/Application Support";
#else
  return xdg_dir("XDG_CONFIG_HOME", ".config");
#endif
}

Result<std::filesystem::path> data_dir() {
#ifdef __APPLE__
  return config_dir();
#else
  return xdg_dir("XDG_DATA_HOME", ".local/share");
#endif
}

Result<std::filesystem::path> app_config_dir() {
  auto base = config_dir();
  if (!base) return std::unexpected(base.error());
  return *base / std::string(config::kBundleIdentifier);
}

Result<std::filesystem::path> app_data_dir() {
  auto base = data_dir();
  if (!base) return std::unexpected(base.error());
  return *base / std::string(config::kBundleIdentifier);
}

Result<std::filesystem::path> app_state_dir() {
#ifdef __APPLE__
  auto base = data_dir();
  if (!base) return std::unexpected(base.error());
  return *base / (std::string(config::kBundleIdentifier) + ".state");
#else
  auto base = xdg_dir("XDG_STATE_HOME", ".local/state");
  if (!base) return std::unexpected(base.error());
  return *base / std::string(config::kBundleIdentifier);
#endif
}

Result<std::filesystem::path> app_log_dir() {
  auto state = app_state_dir();
  if (!state) return std::unexpected(state.error());
  return *state / kLogFolder;
}

}  // namespace voxadeo::platform
