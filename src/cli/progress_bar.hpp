#pragma once
// Shows "processing-stage" events on standard error: a redrawn bar on a
// terminal, one plain line per stage otherwise (logs and pipes stay readable).

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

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
      char head[64];
      std::snprintf(head, sizeof head, "[%s] %3d%% ", bar.c_str(), percent);
      line_ = head + message;
      draw_locked();
    } else {
      // Long stages send their progress as it moves; a log keeps one line
      // per stage (and per transcribed piece, whose message counts them).
      if (message == printed_) return;
      printed_ = message;
      std::fprintf(out_, "[%3d%%] %s\n", percent, message.c_str());
    }
    std::fflush(out_);
  }

  // Writes whole lines above the bar, which is drawn again below them.
  void print_above(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (drawn_) std::fputs("\r\x1b[K", out_);
    std::fwrite(text.data(), 1, text.size(), out_);
    if (!text.ends_with('\n')) std::fputc('\n', out_);
    if (drawn_) draw_locked();
    std::fflush(out_);
  }

  // Ends the bar's line so that what follows starts on a fresh one.
  void finish() {
    std::lock_guard lock(mutex_);
    if (drawn_) {
      std::fputc('\n', out_);
      std::fflush(out_);
      drawn_ = false;
      line_.clear();
    }
  }

 private:
  void draw_locked() {
    // \x1b[K clears what a longer previous message left behind.
    std::fprintf(out_, "\r%s\x1b[K", line_.c_str());
    drawn_ = true;
  }

  std::FILE* out_;
  bool interactive_;
  bool drawn_ = false;
  std::string line_;
  std::string printed_;  // the message of the last plain line
  std::mutex mutex_;
};

}  // namespace voxadeo::cli
