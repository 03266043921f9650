#pragma once
// Ctrl+C and SIGTERM as a stop request for a long command, and the way such
// a command ends when stopped.

#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>

namespace voxadeo::cli {

// Turns SIGINT and SIGTERM into a stop request for the run. The signals are
// blocked in every thread (so this must exist before any other thread starts,
// and FFmpeg children get their own mask) and taken by a thread of its own;
// later ones, such as a second Ctrl+C during the clean-up, are swallowed, so
// the clean-up always runs to its end.
class StopOnSignals {
 public:
  StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;
  // The signals stay blocked: the process is about to end.
  ~StopOnSignals();

  [[nodiscard]] std::stop_token token() const { return source_.get_token(); }
  // The first signal taken, 0 when none.
  [[nodiscard]] int first() const { return first_.load(); }

 private:
  sigset_t signals_{};
  std::stop_source source_;
  std::atomic<int> first_{0};
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

// Prints "Cancelled" and answers the shell's status for death by that
// signal (130, 143).
int cancelled(int signal_number);

}  // namespace voxadeo::cli
