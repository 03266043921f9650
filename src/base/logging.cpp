#include "base/logging.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>

namespace voxadeo::logging {
namespace {

struct LoggingState {
  std::mutex mutex;
  spdlog::sink_ptr sink;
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
  if (!s.sink) s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  read_directives(s);
  spdlog::set_level(s.default_level);
  for (auto& [name, logger] : s.loggers) logger->set_level(level_for(s, name));
}

void set_sink(spdlog::sink_ptr sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!sink) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  s.sink = sink;
  for (auto& [name, logger] : s.loggers) logger->sinks() = {sink};
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  if (!s.sink) {
    s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    read_directives(s);
  }
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  logger->set_level(level_for(s, target));
  s.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace voxadeo::logging
