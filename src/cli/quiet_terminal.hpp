#pragma once
// `voxadeo-cli translate` on a terminal shows its progress bar and the
// warnings and errors, nothing else. Whatever else reaches standard error
// while it runs (FFmpeg's banner and progress, which FFmpeg writes to the
// standard error it inherits) lands in a scratch file, whose last lines are
// shown when the run fails.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "base/unique_fd.hpp"
#include "cli/progress_bar.hpp"
#include "error/result.hpp"

namespace voxadeo::cli {

class QuietTerminal {
 public:
  // Moves standard error to a scratch file and keeps the terminal aside.
  [[nodiscard]] static Result<std::unique_ptr<QuietTerminal>> start();

  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;
  // Puts standard error back.
  ~QuietTerminal();

  // The terminal, for the bar and the log lines shown.
  [[nodiscard]] std::FILE* terminal() const { return terminal_; }

  // Puts standard error back on the terminal; idempotent.
  void restore();

  // The last `count` non-empty lines of what went to the scratch file (a
  // carriage return also ends a line: FFmpeg redraws its progress with it).
  [[nodiscard]] std::vector<std::string> last_lines(std::size_t count) const;

 private:
  QuietTerminal(std::FILE* terminal, UniqueFd scratch) : terminal_(terminal), scratch_(std::move(scratch)) {}

  std::FILE* terminal_;  // owns a duplicate of the original standard error
  UniqueFd scratch_;
  bool restored_ = false;
};

// A log sink that writes, at `level` and above, through the bar; a message of
// many lines (FFmpeg's output in an error) shows its last lines only.
[[nodiscard]] spdlog::sink_ptr make_bar_log_sink(ProgressBar& bar, spdlog::level::level_enum level);

// Standard error for every log line, each made terminal_safe() first: what a
// server answered may be quoted in a line.
[[nodiscard]] spdlog::sink_ptr make_terminal_log_sink();

}  // namespace voxadeo::cli
