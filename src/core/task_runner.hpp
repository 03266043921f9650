#pragma once
// Runs each task on a thread of its own and joins them all on shutdown, so
// that a long task never delays another one and nothing outlives its owner.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace voxadeo {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner() { shutdown(); }

  void spawn(std::function<void(std::stop_token)> task);

  // Requests every running task to stop and joins them; later spawns run as usual.
  void shutdown();

 private:
  struct Slot {
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  void reap_finished_locked();

  std::mutex mutex_;
  std::list<std::unique_ptr<Slot>> slots_;
};

}  // namespace voxadeo
