#pragma once

#include <mutex>
#include <optional>

#include "types/ffmpeg_manager.hpp"
#include "types/run_registry.hpp"

namespace voxadeo {

// The state shared between commands: the FFmpeg slot and the video runs in
// progress. The slot's lock is held for short steps only, never while FFmpeg
// runs or a download is in progress.
class AppState {
 public:
  [[nodiscard]] std::optional<FFmpegManager> ffmpeg() const {
    std::lock_guard lock(mutex_);
    return slot_;
  }

  void set_ffmpeg(FFmpegManager manager) {
    std::lock_guard lock(mutex_);
    slot_ = std::move(manager);
  }

  void clear_ffmpeg() {
    std::lock_guard lock(mutex_);
    slot_.reset();
  }

  [[nodiscard]] RunRegistry& runs() { return runs_; }

  // Runs `step` with the slot locked; for read-check-write steps that must not
  // interleave with another writer.
  template <class Step>
  decltype(auto) with_ffmpeg_slot(Step&& step) {
    std::lock_guard lock(mutex_);
    return step(slot_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<FFmpegManager> slot_;
  RunRegistry runs_;
};

}  // namespace voxadeo
