#include "core/task_runner.hpp"

#include <exception>
#include <string>
#include <system_error>

namespace voxadeo {

Status TaskRunner::spawn(std::function<void(std::stop_token)> task) noexcept {
  try {
    std::lock_guard lock(mutex_);
    reap_finished_locked();
    if (slots_.size() >= max_running_) {
      return fail("too many commands are running at once (" + std::to_string(max_running_) +
                  "); try again when one has finished");
    }
    auto slot = std::make_unique<Slot>();
    Slot* raw = slot.get();
    raw->thread = std::jthread([raw, task = std::move(task)](std::stop_token stop) {
      task(stop);
      raw->done.store(true, std::memory_order_release);
    });
    slots_.push_back(std::move(slot));
    return {};
  } catch (const std::system_error& e) {
    return fail(std::string("no thread could be started for it: ") + e.code().message());
  } catch (const std::exception& e) {
    return fail(std::string("no thread could be started for it: ") + e.what());
  }
}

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
    std::lock_guard lock(mutex_);
    running.swap(slots_);
  }
  for (auto& slot : running) slot->thread.request_stop();
  for (auto& slot : running) {
    if (slot->thread.joinable()) slot->thread.join();
  }
}

}  // namespace voxadeo
