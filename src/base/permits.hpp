#pragma once
// A counting semaphore whose waits give up on a stop request, with a
// precedence: a free permit goes to a waiter of the lowest precedence
// waiting (the earliest video of a batch, an extraction before a burn-in).

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

namespace voxadeo {

class Permits {
 public:
  // Gives its permit back when it goes away.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }

   private:
    friend class Permits;
    explicit Held(Permits* owner) : owner_(owner) {}
    void release() {
      if (owner_ != nullptr) owner_->give_back();
      owner_ = nullptr;
    }
    Permits* owner_ = nullptr;
  };

  explicit Permits(std::size_t count) : free_(count) {}
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  // Nothing when `stop` was requested before a permit came free.
  [[nodiscard]] std::optional<Held> acquire(std::stop_token stop, std::size_t precedence = 0) {
    std::unique_lock lock(mutex_);
    const auto mine = waiting_.insert(precedence);
    const bool got = freed_.wait(lock, stop, [&] { return free_ > 0 && *waiting_.begin() == precedence; });
    waiting_.erase(mine);
    if (got) --free_;
    // Waiters held back for this one may now go: the one that gave up, or
    // the next in line for a permit still free.
    const bool others_may_go = !got || free_ > 0;
    lock.unlock();
    if (others_may_go) freed_.notify_all();
    if (!got) return std::nullopt;
    return Held(this);
  }

 private:
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable_any freed_;
  std::size_t free_;
  std::multiset<std::size_t> waiting_;  // the precedence of each waiter
};

}  // namespace voxadeo
