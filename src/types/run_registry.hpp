#pragma once
// The video runs in progress, so that one command (cancel_processing) can stop
// another (process_video). A run registers itself for its whole life; a
// cancel stops every registered run that has not yet passed the point where
// its outputs are final, and may wait until they have cleaned up.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace voxadeo {

class RunRegistry {
  struct Run {
    std::stop_source source;
    bool finished = false;  // past the point of no return: a cancel no longer applies
  };

  // Passes a stop of the caller's (a closing window) on to the run.
  struct Forward {
    std::stop_source target;
    void operator()() const noexcept { target.request_stop(); }
  };

 public:
  // One registered run; unregisters when it goes away.
  class Handle {
   public:
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    // Requested by a cancel or by the caller's own stop.
    [[nodiscard]] std::stop_token token() const { return run_->source.get_token(); }

    // Marks the outputs as final. False when a stop came first: the run must
    // then clean up and answer that it was cancelled.
    [[nodiscard]] bool finish();

    // Stops this run alone, as a cancel would (the person gave it up).
    void stop() { run_->source.request_stop(); }

   private:
    friend class RunRegistry;
    Handle(RunRegistry& registry, std::shared_ptr<Run> run, std::stop_token outer);

    RunRegistry& registry_;
    std::shared_ptr<Run> run_;
    std::stop_callback<Forward> forward_;
  };

  RunRegistry() = default;
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;

  // Registers a run; `outer` stops it too.
  [[nodiscard]] Handle start(std::stop_token outer = {});

  // Stops every run not yet finished (one already stopping included) and
  // answers how many. Then waits, at
  // most `wait_limit` and never past `stop`, until those runs have ended.
  std::size_t cancel_all(std::chrono::milliseconds wait_limit = std::chrono::milliseconds(0),
                         std::stop_token stop = {});

  [[nodiscard]] std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any ended_;
  std::list<std::shared_ptr<Run>> runs_;
};

inline RunRegistry::Handle::Handle(RunRegistry& registry, std::shared_ptr<Run> run, std::stop_token outer)
    : registry_(registry), run_(std::move(run)), forward_(std::move(outer), Forward{run_->source}) {}

inline RunRegistry::Handle::~Handle() {
  {
    std::lock_guard lock(registry_.mutex_);
    registry_.runs_.remove(run_);
  }
  registry_.ended_.notify_all();
}

inline bool RunRegistry::Handle::finish() {
  std::lock_guard lock(registry_.mutex_);
  if (run_->source.stop_requested()) return false;
  run_->finished = true;
  return true;
}

inline RunRegistry::Handle RunRegistry::start(std::stop_token outer) {
  auto run = std::make_shared<Run>();
  {
    std::lock_guard lock(mutex_);
    runs_.push_back(run);
  }
  return Handle(*this, std::move(run), std::move(outer));
}

inline std::size_t RunRegistry::cancel_all(std::chrono::milliseconds wait_limit, std::stop_token stop) {
  std::vector<std::shared_ptr<Run>> stopped;
  std::unique_lock lock(mutex_);
  for (auto& run : runs_) {
    if (run->finished) continue;
    run->source.request_stop();  // a run already stopping counts: it has not ended yet
    stopped.push_back(run);
  }
  if (!stopped.empty() && wait_limit.count() > 0) {
    ended_.wait_for(lock, stop, wait_limit, [&] {
      return std::ranges::none_of(stopped,
                                  [&](const auto& run) { return std::ranges::find(runs_, run) != runs_.end(); });
    });
  }
  return stopped.size();
}

inline std::size_t RunRegistry::running() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

}  // namespace voxadeo
