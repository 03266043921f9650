#pragma once
// The videos of the batch in progress, in the order they were queued, so
// that other commands can add to it and take waiting videos out while it
// runs. The batch's workers take videos from it one at a time.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace voxadeo {

class BatchQueue {
 public:
  enum class State { waiting, started, ended, removed };

  struct Entry {
    std::string video_path;
    State state = State::waiting;
    nlohmann::ordered_json item;  // the video's outcome once ended
  };

  explicit BatchQueue(const std::vector<std::string>& paths) { add(paths); }

  // The paths not yet in the batch, each once; nothing once the batch has
  // closed.
  std::vector<std::string> add(const std::vector<std::string>& paths) {
    std::vector<std::string> added;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return added;
      for (const auto& path : paths) {
        if (find_locked(path) != nullptr) continue;
        entries_.push_back(Entry{path, State::waiting, {}});
        added.push_back(path);
      }
    }
    changed_.notify_all();
    return added;
  }

  // True when the video was waiting and is now out of the batch.
  bool remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    Entry* entry = find_locked(path);
    if (entry == nullptr || entry->state != State::waiting) return false;
    entry->state = State::removed;
    return true;
  }

  // The next waiting video, now started. Waits while none is waiting but
  // some are still running (they may be joined by added ones); nothing once
  // every video has ended, the batch then being closed to additions, or
  // once `stop` is requested.
  std::optional<std::pair<std::size_t, std::string>> take_next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop.stop_requested()) return std::nullopt;
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].state != State::waiting) continue;
        entries_[i].state = State::started;
        ++started_;
        return std::pair{i, entries_[i].video_path};
      }
      if (started_ == 0) {
        closed_ = true;
        return std::nullopt;
      }
      changed_.wait(lock, stop, [&] { return started_ == 0 || has_waiting_locked(); });
    }
  }

  void end(std::size_t index, nlohmann::ordered_json item) {
    {
      std::lock_guard lock(mutex_);
      entries_[index].state = State::ended;
      entries_[index].item = std::move(item);
      --started_;
    }
    changed_.notify_all();
  }

  // No more additions; what is left is the batch's final list.
  std::vector<Entry> close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    std::vector<Entry> kept;
    for (const auto& entry : entries_) {
      if (entry.state != State::removed) kept.push_back(entry);
    }
    return kept;
  }

 private:
  Entry* find_locked(const std::string& path) {
    for (auto& entry : entries_) {
      if (entry.video_path == path && entry.state != State::removed) return &entry;
    }
    return nullptr;
  }
  bool has_waiting_locked() const {
    for (const auto& entry : entries_) {
      if (entry.state == State::waiting) return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Entry> entries_;  // removed ones stay, so indexes hold
  std::size_t started_ = 0;
  bool closed_ = false;
};

}  // namespace voxadeo
