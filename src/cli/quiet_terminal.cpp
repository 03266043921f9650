/*
 * Moves descriptor 2 onto an unlinked scratch file, keeps the terminal reachable through a stream
 * on a duplicate descriptor, and builds the two spdlog sinks used for log lines. start() makes the
 * swap, restore() undoes it, and last_lines() reads the end of the scratch file through a
 * descriptor of its own, so it works before and after restore(). BarLogSink and last_lines() share
 * split_lines(), so both count only non-empty lines.
 */
#include "cli/quiet_terminal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "base/unicode.hpp"

namespace voxadeo::cli {
namespace {

// Enough of the scratch file's end for the lines shown on failure.
constexpr off_t kTailBytes = 64 * 1024;
// Lines of a long log message shown on the terminal.
constexpr std::size_t kMessageLines = 15;

// The loop runs one step past the end so that a last piece without a line break is kept too. Empty
// pieces are dropped: "a\r\nb" gives "a" and "b", with nothing between them.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      if (i > start) lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

class BarLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Only a reference is kept, so the bar must outlive the sink.
  explicit BarLogSink(ProgressBar& bar) : bar_(bar) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string_view text(formatted.data(), formatted.size());
    while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
    std::vector<std::string> lines = split_lines(text);
    // The extra one is the first line: 16 lines are printed whole, while 17 give the first, a note
    // that 1 is not shown, and the last 15.
    if (lines.size() <= kMessageLines + 1) {
      bar_.print_above(text);
      return;
    }
    // The first line says what it is; the end says why it failed.
    std::string shown = lines.front() + "\n  … (" + std::to_string(lines.size() - 1 - kMessageLines) +
                        " lines not shown; --verbose shows everything)\n";
    for (std::size_t i = lines.size() - kMessageLines; i < lines.size(); ++i) shown += lines[i] + "\n";
    bar_.print_above(shown);
  }
  void flush_() override {}

 private:
  ProgressBar& bar_;
};

class TerminalLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string shown = text::terminal_safe(std::string_view(formatted.data(), formatted.size()));
    std::fwrite(shown.data(), 1, shown.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

}  // namespace

spdlog::sink_ptr make_terminal_log_sink() { return std::make_shared<TerminalLogSink>(); }

Result<std::unique_ptr<QuietTerminal>> QuietTerminal::start() {
  std::fflush(stderr);
  // The duplicate gets a number of 3 or more, so it never takes a standard descriptor's place, and
  // close-on-exec keeps it out of child programs.
  UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!saved.valid()) return fail(std::strerror(errno));
  std::FILE* scratch_file = std::tmpfile();
  if (scratch_file == nullptr) return fail(std::strerror(errno));
  UniqueFd scratch(::fcntl(::fileno(scratch_file), F_DUPFD_CLOEXEC, 3));
  std::fclose(scratch_file);  // the unlinked file lives on in `scratch`
  if (!scratch.valid()) return fail(std::strerror(errno));
  // On success the stream owns the descriptor, so `saved` lets go of it below; on failure `saved`
  // still closes it.
  std::FILE* terminal = ::fdopen(saved.get(), "w");
  if (terminal == nullptr) return fail(std::strerror(errno));
  (void)saved.release();
  // Children inherit descriptor 2 itself, so FFmpeg writes into the scratch file.
  if (::dup2(scratch.get(), STDERR_FILENO) < 0) {
    // Kept first, because fclose() may change errno.
    const int error = errno;
    std::fclose(terminal);
    return fail(std::strerror(error));
  }
  return std::unique_ptr<QuietTerminal>(new QuietTerminal(terminal, std::move(scratch)));
}

QuietTerminal::~QuietTerminal() {
  restore();
  std::fclose(terminal_);
}

void QuietTerminal::restore() {
  if (restored_) return;
  // Text still buffered belongs to the scratch file, so it is flushed before descriptor 2 changes
  // its target.
  std::fflush(stderr);
  std::fflush(terminal_);
  ::dup2(::fileno(terminal_), STDERR_FILENO);
  restored_ = true;
}

std::vector<std::string> QuietTerminal::last_lines(std::size_t count) const {
  struct stat st {};
  if (::fstat(scratch_.get(), &st) != 0 || st.st_size == 0) return {};
  // A file of 100 KiB is read from 36 KiB on; one under 64 KiB is read from 0.
  const off_t from = std::max<off_t>(0, st.st_size - kTailBytes);
  std::string text(static_cast<std::size_t>(st.st_size - from), '\0');
  // `scratch_` and descriptor 2 share one file offset, which pread() leaves alone; a seek here
  // would move the place where the next output is written.
  const ssize_t got = ::pread(scratch_.get(), text.data(), text.size(), from);
  if (got <= 0) return {};
  text.resize(static_cast<std::size_t>(got));
  std::vector<std::string> lines = split_lines(text);
  // A line cut by the start of the read is not shown.
  if (from > 0 && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

spdlog::sink_ptr make_bar_log_sink(ProgressBar& bar, spdlog::level::level_enum level) {
  auto sink = std::make_shared<BarLogSink>(bar);
  sink->set_level(level);
  return sink;
}

}  // namespace voxadeo::cli
