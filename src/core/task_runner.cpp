/*
 * Keeps one heap-allocated slot per task, holding its thread and a done flag. Finished slots are
 * joined and erased at the next spawn, the others at shutdown.
 */
#include "core/task_runner.hpp"

#include <vector>

namespace voxadeo {

void TaskRunner::spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  reap_finished_locked();
  auto slot = std::make_unique<Slot>();
  // The thread keeps this pointer; it stays good when the unique_ptr moves into the list.
  Slot* raw = slot.get();
  raw->thread = std::jthread([raw, task = std::move(task)](std::stop_token stop) {
    task(stop);
    raw->done.store(true, std::memory_order_release);
  });
  slots_.push_back(std::move(slot));
}

// The caller holds mutex_.
void TaskRunner::reap_finished_locked() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskRunner::shutdown() {
  std::list<std::unique_ptr<Slot>> running;
  {
    // Only the swap is locked, so a task that calls spawn while it is being joined does not
    // deadlock.
    std::lock_guard lock(mutex_);
    running.swap(slots_);
  }
  // All are asked to stop before the first join, so they wind down side by side.
  for (auto& slot : running) slot->thread.request_stop();
  for (auto& slot : running) {
    if (slot->thread.joinable()) slot->thread.join();
  }
}

}  // namespace voxadeo
