#pragma once
// Shows "processing-stage" events on standard error: a redrawn bar on a
// terminal, one plain line per stage otherwise (logs and pipes stay readable).
// The events of a batch name their video: a terminal then shows one bar per
// video, a pipe the same plain lines with the video's name.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.hpp"
#include "base/unicode.hpp"

namespace voxadeo::cli {

class ProgressBar final : public EventSink {
 public:
  explicit ProgressBar(std::FILE* out, bool interactive) : out_(out), interactive_(interactive) {}
  ~ProgressBar() override { finish(); }

  // The videos of a batch, one row each in this order, before their events.
  void set_videos(const std::vector<std::string>& video_paths) {
    std::lock_guard lock(mutex_);
    for (const auto& path : video_paths) row_of(path);
  }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event != "processing-stage" || !payload.is_object()) return;
    int percent = payload.value("progress", 0);
    // A failed video's message carries the server's own words.
    std::string message = text::terminal_safe(payload.value("message", std::string()), false);
    std::lock_guard lock(mutex_);
    Row* row = nullptr;
    if (const auto path = payload.find("videoPath"); path != payload.end() && path->is_string()) {
      row = &row_of(path->get<std::string>());
      if (payload.value("stage", std::string()) == "video_finished") {
        const auto& result = payload.contains("result") ? payload["result"] : nlohmann::ordered_json::object();
        const std::string status = result.value("status", std::string());
        message = status == "done" ? "done"
                                   : text::terminal_safe(status + ": " + result.value("error", std::string()), false);
        if (status != "done") percent = row->percent;
      }
    }
    if (interactive_) {
      const std::string line = bar_text(percent) + message;
      if (row == nullptr) {
        line_ = line;
      } else {
        row->percent = percent;
        row->line = line;
        line_.clear();
      }
      draw_locked();
    } else {
      // Long stages send their progress as it moves; a log keeps one line
      // per stage (and per transcribed piece, whose message counts them).
      std::string& printed = row == nullptr ? printed_ : row->printed;
      if (message == printed) return;
      printed = message;
      if (row == nullptr) {
        std::fprintf(out_, "[%3d%%] %s\n", percent, message.c_str());
      } else {
        std::fprintf(out_, "[%3d%%] %s: %s\n", percent, row->name.c_str(), message.c_str());
      }
    }
    std::fflush(out_);
  }

  // Writes whole lines above the bar, which is drawn again below them.
  void print_above(std::string_view lines) {
    const std::string shown = text::terminal_safe(lines);
    std::lock_guard lock(mutex_);
    const bool drawn = drawn_;
    if (drawn) erase_locked();
    drawn_ = false;
    std::fwrite(shown.data(), 1, shown.size(), out_);
    if (!shown.ends_with('\n')) std::fputc('\n', out_);
    if (drawn) draw_locked();
    std::fflush(out_);
  }

  // Ends the bar's line so that what follows starts on a fresh one.
  void finish() {
    std::lock_guard lock(mutex_);
    if (drawn_) {
      std::fputc('\n', out_);
      std::fflush(out_);
      drawn_ = false;
      drawn_rows_ = 0;
      line_.clear();
    }
  }

 private:
  struct Row {
    std::string path;
    std::string name;
    std::string line;
    std::string printed;
    int percent = 0;
  };

  Row& row_of(const std::string& path) {
    for (auto& row : rows_) {
      if (row.path == path) return row;
    }
    rows_.push_back(Row{path, text::terminal_safe(std::filesystem::path(path).filename().string(), false), {}, {}, 0});
    rows_.back().line = bar_text(0) + "waiting";
    return rows_.back();
  }

  static std::string bar_text(int percent) {
    constexpr int kWidth = 30;
    const int filled = std::clamp(percent, 0, 100) * kWidth / 100;
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(kWidth - filled), '-');
    char head[64];
    std::snprintf(head, sizeof head, "[%s] %3d%% ", bar.c_str(), percent);
    return head;
  }

  // Back to the start of the first row drawn, everything below cleared.
  void erase_locked() {
    if (rows_.empty()) {
      std::fputs("\r\x1b[K", out_);
      return;
    }
    std::fputc('\r', out_);
    if (drawn_rows_ > 1) std::fprintf(out_, "\x1b[%zuA", drawn_rows_ - 1);
    std::fputs("\x1b[J", out_);
  }

  void draw_locked() {
    if (rows_.empty()) {
      // \x1b[K clears what a longer previous message left behind.
      std::fprintf(out_, "\r%s\x1b[K", line_.c_str());
      drawn_ = true;
      drawn_rows_ = 1;
      return;
    }
    if (drawn_) erase_locked();
    std::size_t width = 0;
    for (const auto& row : rows_) width = std::max(width, row.name.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const Row& row = rows_[i];
      std::fprintf(out_, "%s%s%s  %s\x1b[K", i == 0 ? "" : "\n", row.name.c_str(),
                   std::string(width - row.name.size(), ' ').c_str(), row.line.c_str());
    }
    drawn_ = true;
    drawn_rows_ = rows_.size();
  }

  std::FILE* out_;
  bool interactive_;
  bool drawn_ = false;
  std::size_t drawn_rows_ = 0;
  std::string line_;
  std::string printed_;    // the message of the last plain line
  std::vector<Row> rows_;  // a batch's videos
  std::mutex mutex_;
};

}  // namespace voxadeo::cli
