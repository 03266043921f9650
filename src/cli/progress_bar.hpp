#pragma once
// Shows "processing-stage" events on standard error: a redrawn bar on a
// terminal, one plain line per stage otherwise (logs and pipes stay readable).

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/events.hpp"

namespace voxadeo::cli {

class ProgressBar final : public EventSink {
 public:
  explicit ProgressBar(std::FILE* out, bool interactive) : out_(out), interactive_(interactive) {}
  ~ProgressBar() override { finish(); }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event != "processing-stage" || !payload.is_object()) return;
    const int percent = payload.value("progress", 0);
    const std::string message = payload.value("message", std::string());
    std::lock_guard lock(mutex_);
    if (interactive_) {
      constexpr int kWidth = 30;
      const int filled = std::clamp(percent, 0, 100) * kWidth / 100;
      const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                              std::string(static_cast<std::size_t>(kWidth - filled), '-');
      // \x1b[K clears what a longer previous message left behind.
      std::fprintf(out_, "\r[%s] %3d%% %s\x1b[K", bar.c_str(), percent, message.c_str());
      drawn_ = true;
    } else {
      std::fprintf(out_, "[%3d%%] %s\n", percent, message.c_str());
    }
    std::fflush(out_);
  }

  // Ends the bar's line so that what follows starts on a fresh one.
  void finish() {
    std::lock_guard lock(mutex_);
    if (drawn_) {
      std::fputc('\n', out_);
      std::fflush(out_);
      drawn_ = false;
    }
  }

 private:
  std::FILE* out_;
  bool interactive_;
  bool drawn_ = false;
  std::mutex mutex_;
};

}  // namespace voxadeo::cli
