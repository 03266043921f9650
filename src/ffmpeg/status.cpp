/*
 * Reports the FFmpeg held in the shared slot, or failing that a newly discovered one, as a small
 * value that to_json turns into the front end's answer.
 */
#include "ffmpeg/status.hpp"

#include <filesystem>
#include <system_error>

namespace voxadeo {

FFmpegStatus FFmpegStatus::of(const FFmpegManager& manager) {
  return {
      .installed = true,
      .source = manager.is_system ? "system" : "app",
      .can_uninstall = !manager.is_system,
  };
}

nlohmann::ordered_json FFmpegStatus::to_json() const {
  nlohmann::ordered_json out;
  out["installed"] = installed;
  // A missing source becomes JSON null, so the key is present either way.
  out["source"] = source ? nlohmann::ordered_json(*source) : nlohmann::ordered_json(nullptr);
  out["can_uninstall"] = can_uninstall;
  return out;
}

FFmpegStatus ffmpeg_status(AppState& state, const ffmpeg::DiscoveryOptions& options, std::stop_token stop) {
  // The status is built inside the callback and returned by value, so no reference into the slot
  // outlives it.
  auto known = state.with_ffmpeg_slot([](std::optional<FFmpegManager>& slot) -> std::optional<FFmpegStatus> {
    std::error_code ec;
    // With `ec`, a failed query counts as not existing instead of throwing, and leads to
    // discovery.
    if (slot && std::filesystem::exists(slot->path, ec)) return FFmpegStatus::of(*slot);
    return std::nullopt;
  });
  if (known) return *known;

  // A stale manager stays in the slot when nothing is found: only an
  // uninstall empties it.
  auto found = ffmpeg::discover(options, stop);
  if (!found) return FFmpegStatus::missing();
  state.set_ffmpeg(*found);
  return FFmpegStatus::of(*found);
}

}  // namespace voxadeo
