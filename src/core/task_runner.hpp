#pragma once
// Runs each task on a thread of its own and joins them all on shutdown, so
// that a long task never delays another one and nothing outlives its owner.
// The number of tasks running at once is bounded: past the bound, and when
// the system cannot create another thread, spawn() refuses with a message
// instead of starting anything (it never throws: callers include GLib's C
// callbacks).

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "error/result.hpp"

namespace voxadeo {

// Far more than a person can start from the window, few enough that a page
// calling in a loop cannot exhaust the process's threads.
inline constexpr std::size_t kMaxRunningTasks = 64;

class TaskRunner {
 public:
  explicit TaskRunner(std::size_t max_running = kMaxRunningTasks) : max_running_(max_running) {}
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner() { shutdown(); }

  // Starts `task` on a new thread, or says why it did not: the bound is
  // reached, or no thread could be created. The task does not run then.
  [[nodiscard]] Status spawn(std::function<void(std::stop_token)> task) noexcept;

  // Requests every running task to stop and joins them; later spawns run as usual.
  void shutdown();

 private:
  struct Slot {
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  void reap_finished_locked();

  std::size_t max_running_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Slot>> slots_;
};

}  // namespace voxadeo
