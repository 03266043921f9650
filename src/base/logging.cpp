#include "base/logging.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/log_redaction.hpp"
#include "base/platform_dirs.hpp"

namespace voxadeo::logging {
namespace {

// The one sink every logger holds: hides the secrets, then hands the line to
// the terminal's sink and to the file's.
class RedactingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RedactingSink() : terminal_(std::make_shared<spdlog::sinks::stderr_sink_mt>()) {}

  void set_terminal(spdlog::sink_ptr terminal) {
    std::lock_guard lock(mutex_);
    terminal_ = terminal ? std::move(terminal) : std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  void set_file(spdlog::sink_ptr file) {
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
  }
  void hide(std::string secret) {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(secrets_, secret) == secrets_.end()) secrets_.push_back(std::move(secret));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string text = redact(std::string_view(msg.payload.data(), msg.payload.size()), secrets_);
    spdlog::details::log_msg hidden = msg;
    hidden.payload = spdlog::string_view_t(text.data(), text.size());
    for (const auto& out : {terminal_, file_}) {
      if (out && out->should_log(hidden.level)) out->log(hidden);
    }
    // A log read after a crash must hold its last lines.
    if (file_) file_->flush();
  }
  void flush_() override {
    if (terminal_) terminal_->flush();
    if (file_) file_->flush();
  }

 private:
  spdlog::sink_ptr terminal_;
  spdlog::sink_ptr file_;
  std::vector<std::string> secrets_;
};

struct LoggingState {
  std::mutex mutex;
  std::shared_ptr<RedactingSink> sink;
  std::map<std::string, spdlog::level::level_enum, std::less<>> per_target;
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

LoggingState& state() {
  static LoggingState s;
  return s;
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

struct Directives {
  std::map<std::string, spdlog::level::level_enum, std::less<>> per_target;
  spdlog::level::level_enum default_level = spdlog::level::info;
};

// SPDLOG_LEVEL holds comma-separated directives, "level" or "target=level",
// read as spdlog's own loader reads them: a bare level is every target's
// default, a target's own directive wins over it. Unknown level names are
// skipped.
Directives parse_env_directives() {
  Directives out;
  const char* env = std::getenv("SPDLOG_LEVEL");
  if (env == nullptr) return out;
  std::string_view rest(env);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const auto eq = item.find('=');
    const std::string name = eq == std::string_view::npos ? std::string() : trim_ascii(item.substr(0, eq));
    const std::string level_text = trim_ascii(eq == std::string_view::npos ? item : item.substr(eq + 1));
    const auto level = spdlog::level::from_str(level_text);
    if (level == spdlog::level::off && level_text != "off") continue;
    if (eq == std::string_view::npos) {
      out.default_level = level;
    } else if (!name.empty()) {
      out.per_target[name] = level;
    }
  }
  return out;
}

void read_directives(LoggingState& s) {
  auto directives = parse_env_directives();
  s.per_target = std::move(directives.per_target);
  s.default_level = directives.default_level;
}

spdlog::level::level_enum level_for(const LoggingState& s, std::string_view target) {
  if (auto it = s.per_target.find(target); it != s.per_target.end()) return it->second;
  return s.default_level;
}

}  // namespace

void init() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.sink) s.sink = std::make_shared<RedactingSink>();
  read_directives(s);
  spdlog::set_level(s.default_level);
  for (auto& [name, logger] : s.loggers) logger->set_level(level_for(s, name));
}

void set_sink(spdlog::sink_ptr sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.sink) s.sink = std::make_shared<RedactingSink>();
  s.sink->set_terminal(std::move(sink));
}

Status write_to_file(const LogFileOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.folder, ec);
  if (ec) return fail("Cannot create the log folder " + options.folder.string() + ": " + ec.message());
  // Paths of a person's videos are in there: theirs to read only.
  ::chmod(options.folder.c_str(), S_IRWXU);
  spdlog::file_event_handlers owner_only;
  owner_only.after_open = [](const spdlog::filename_t&, std::FILE* file) { ::fchmod(::fileno(file), 0600); };
  spdlog::sink_ptr file;
  try {
    file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (options.folder / (options.name + ".log")).string(), options.max_bytes, options.max_files, false, owner_only);
  } catch (const spdlog::spdlog_ex& e) {
    return fail(std::string("Cannot write the log file: ") + e.what());
  }
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.sink) s.sink = std::make_shared<RedactingSink>();
  s.sink->set_file(std::move(file));
  return {};
}

void write_to_app_log(std::string_view program) {
  auto folder = platform::app_log_dir();
  auto written = folder ? write_to_file({.folder = *folder, .name = std::string(program)})
                        : Status(std::unexpected(folder.error()));
  if (!written) get(kCoreTarget)->warn("The log goes to standard error only: {}", written.error().message);
}

void hide_secret(std::string_view secret) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.sink) s.sink = std::make_shared<RedactingSink>();
  s.sink->hide(std::string(secret));
  // A key is often given with the line end of the file or terminal it came from.
  const auto first = secret.find_first_not_of(" \t\r\n");
  const auto last = secret.find_last_not_of(" \t\r\n");
  if (first != std::string_view::npos) s.sink->hide(std::string(secret.substr(first, last - first + 1)));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  if (!s.sink) {
    s.sink = std::make_shared<RedactingSink>();
    read_directives(s);
  }
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  logger->set_level(level_for(s, target));
  s.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace voxadeo::logging
