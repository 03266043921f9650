#pragma once
// The FFmpeg status answered to the front end, and the status procedure that
// fills the shared FFmpeg slot.

#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "ffmpeg/discovery.hpp"
#include "types/app_state.hpp"
#include "types/ffmpeg_manager.hpp"

namespace voxadeo {

struct FFmpegStatus {
  bool installed = false;
  std::optional<std::string> source;  // "system", "app"; none when not installed
  bool can_uninstall = false;

  // Installed, with the manager's source word.
  [[nodiscard]] static FFmpegStatus of(const FFmpegManager& manager);
  [[nodiscard]] static FFmpegStatus missing() { return {}; }

  // {"installed", "source", "can_uninstall"} in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  bool operator==(const FFmpegStatus&) const = default;
};

// A stored manager whose file still exists answers at once (one file-system
// query, no child process); otherwise discovery runs without the slot's lock
// and a manager it finds replaces the slot's content. Never fails.
[[nodiscard]] FFmpegStatus ffmpeg_status(AppState& state,
                                         const ffmpeg::DiscoveryOptions& options = ffmpeg::default_discovery(),
                                         std::stop_token stop = {});

}  // namespace voxadeo
