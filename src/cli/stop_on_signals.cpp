/*
 * Blocks SIGINT and SIGTERM, then takes them with sigwait() in one thread that turns them into
 * stop requests, until the destructor sets `closing_` and wakes it.
 */
#include "cli/stop_on_signals.hpp"

#include <pthread.h>

#include <iostream>

namespace voxadeo::cli {

StopOnSignals::StopOnSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  thread_ = std::thread([this] {
    for (;;) {
      int received = 0;
      if (sigwait(&signals_, &received) != 0) continue;
      if (closing_.load()) return;
      int none = 0;
      // Succeeds only while `first_` is 0, so SIGINT (2) followed by SIGTERM leaves 2.
      first_.compare_exchange_strong(none, received);
      source_.request_stop();
    }
  });
}

StopOnSignals::~StopOnSignals() {
  closing_.store(true);
  // Blocked in every thread, so it only ends the sigwait above.
  pthread_kill(thread_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  thread_.join();
}

int cancelled(int signal_number) {
  std::cerr << "Cancelled\n" << std::flush;
  return 128 + signal_number;
}

}  // namespace voxadeo::cli
