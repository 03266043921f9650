#pragma once
// Per-user folders of the platform. macOS keeps everything under
// ~/Library/Application Support; elsewhere the XDG base directories apply.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace voxadeo::platform {

// The user's configuration folder ($XDG_CONFIG_HOME or ~/.config).
[[nodiscard]] Result<std::filesystem::path> config_dir();

// The user's data folder ($XDG_DATA_HOME or ~/.local/share).
[[nodiscard]] Result<std::filesystem::path> data_dir();

// The application's configuration folder: the configuration folder joined
// with the bundle identifier.
[[nodiscard]] Result<std::filesystem::path> app_config_dir();

// The application's data folder: the data folder joined with the bundle
// identifier.
[[nodiscard]] Result<std::filesystem::path> app_data_dir();

// The native side's own state: what the page's store (which writes inside
// app_data_dir()) must not be able to change. $XDG_STATE_HOME (or
// ~/.local/state) joined with the bundle identifier; on macOS a folder beside
// the application data folder.
[[nodiscard]] Result<std::filesystem::path> app_state_dir();

inline constexpr std::string_view kLogFolder = "logs";

// Where the window and the command line keep their log files: kLogFolder in
// app_state_dir().
[[nodiscard]] Result<std::filesystem::path> app_log_dir();

}  // namespace voxadeo::platform
