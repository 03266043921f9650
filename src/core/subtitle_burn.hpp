#pragma once
// Subtitles a person already has, burned into their video and/or added as
// its subtitle track: no transcription, no translation, no key. The run is
// named, reserved, reported, cancelled and cleaned up as process_video's.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "base/events.hpp"
#include "core/pipeline.hpp"
#include "ffmpeg/burn_in_style.hpp"
#include "types/app_state.hpp"

namespace voxadeo {

struct BurnSubtitlesRequest {
  std::string video_path;  // all three absolute
  std::string subtitles_path;
  std::string output_dir;
  bool burn_in = true;
  bool subtitle_track = false;
  BurnInStyle style;
};

struct BurnEnv {
  AppState& state;
  EventSink& events;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<void(const std::filesystem::path&)> on_temp_folder;
};

// The answer's `video_path` and `track_path` (the subtitle files are the
// person's own: `srt_path` and `vtt_path` stay null), or the failure text.
// A SubRip file that does not read fails with its French reason and line,
// before anything is created.
[[nodiscard]] std::expected<ProcessVideoResult, std::string> burn_existing_subtitles(
    const BurnSubtitlesRequest& request, BurnEnv& env, std::stop_token stop = {});

}  // namespace voxadeo
