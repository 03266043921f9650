#pragma once
// A counting semaphore whose waits give up on a stop request, with an
// optional precedence: a waiter of the first rank goes before every waiter
// of the later rank.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace voxadeo {

class Permits {
 public:
  enum class Rank { first, later };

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
  [[nodiscard]] std::optional<Held> acquire(std::stop_token stop, Rank rank = Rank::first) {
    std::unique_lock lock(mutex_);
    if (rank == Rank::first) ++first_waiting_;
    const bool got = freed_.wait(lock, stop, [&] { return free_ > 0 && (rank == Rank::first || first_waiting_ == 0); });
    if (rank == Rank::first) --first_waiting_;
    if (!got) {
      // A later waiter may have held back for this one.
      lock.unlock();
      freed_.notify_all();
      return std::nullopt;
    }
    --free_;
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
  std::size_t first_waiting_ = 0;
};

}  // namespace voxadeo
