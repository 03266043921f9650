#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "types/batch_queue.hpp"
#include "types/ffmpeg_manager.hpp"
#include "types/review_desk.hpp"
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

  // Runs waiting for their French to be read and corrected.
  [[nodiscard]] ReviewDesk& reviews() { return reviews_; }

  // The batch in progress: one at a time, and none while a run is going.
  [[nodiscard]] bool open_batch(std::shared_ptr<BatchQueue> batch) {
    std::lock_guard lock(mutex_);
    if (batch_ || runs_.running() > 0) return false;
    batch_ = std::move(batch);
    return true;
  }
  void close_batch() {
    std::lock_guard lock(mutex_);
    batch_.reset();
  }
  [[nodiscard]] std::shared_ptr<BatchQueue> batch() const {
    std::lock_guard lock(mutex_);
    return batch_;
  }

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
  ReviewDesk reviews_;
  std::shared_ptr<BatchQueue> batch_;
};

}  // namespace voxadeo
