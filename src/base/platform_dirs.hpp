#pragma once
// Per-user folders of the platform. macOS keeps everything under
// ~/Library/Application Support; elsewhere the XDG base directories apply.

#include <filesystem>

#include "error/result.hpp"

namespace voxadeo::platform {

// The user's configuration folder ($XDG_CONFIG_HOME or ~/.config).
[[nodiscard]] Result<std::filesystem::path> config_dir();

// The user's data folder ($XDG_DATA_HOME or ~/.local/share).
[[nodiscard]] Result<std::filesystem::path> data_dir();

// The application's data folder: the data folder joined with the bundle
// identifier.
[[nodiscard]] Result<std::filesystem::path> app_data_dir();

}  // namespace voxadeo::platform
