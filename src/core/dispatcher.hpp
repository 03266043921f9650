#pragma once
// The command surface: a table of named commands, each with its declared
// arguments and a body, and a dispatcher that runs every body on a worker
// thread of its own so that no caller (least of all the window's main loop)
// runs or waits behind a command.

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.hpp"
#include "core/task_runner.hpp"
#include "types/app_state.hpp"

namespace voxadeo {

using Json = nlohmann::ordered_json;

// A command answers its JSON result or exactly one failure string.
using Answer = std::expected<Json, std::string>;

enum class ArgType { String, Bool, Object, StringList, Number };

struct ArgSpec {
  std::string name;
  ArgType type;
  // An optional argument may be absent or null.
  bool optional = false;
};

// Arguments after decoding: every declared key is present with its type,
// optional ones when given.
class Args {
 public:
  explicit Args(const Json& object) : object_(object) {}
  [[nodiscard]] std::string string(std::string_view key) const;
  [[nodiscard]] bool boolean(std::string_view key) const;
  // An optional boolean, `absent` when left out or null.
  [[nodiscard]] bool boolean_or(std::string_view key, bool absent) const;
  [[nodiscard]] const Json& object(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> strings(std::string_view key) const;
  // An optional string argument; nothing when absent or null.
  [[nodiscard]] std::optional<std::string> optional_string(std::string_view key) const;
  // An optional object; null when absent or null.
  [[nodiscard]] const Json* optional_object(std::string_view key) const;
  // An optional number; nothing when absent or null.
  [[nodiscard]] std::optional<double> optional_number(std::string_view key) const;

 private:
  const Json& object_;
};

struct CommandContext {
  AppState& state;
  EventSink& events;
  std::stop_token stop;
};

using CommandBody = std::function<Answer(const Args&, CommandContext&)>;

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;
  CommandBody body;
};

class CommandTable {
 public:
  void add(CommandSpec command);
  [[nodiscard]] const CommandSpec* find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

// Checks the payload against the declared arguments. On refusal, answers the
// text that names the argument and the command.
[[nodiscard]] std::optional<std::string> check_arguments(const CommandSpec& command, const Json& payload);

// json's noexcept default constructor holds a throw for a value type it is
// never given: not an exception that can escape.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Reply {
  enum class Kind { Ok, Failed, Refused };
  Kind kind = Kind::Refused;
  Json value;         // the result when Ok
  std::string error;  // the failure or refusal text otherwise
};

class Dispatcher {
 public:
  // At most `max_running` commands run at once; more are refused.
  Dispatcher(CommandTable table, AppState& state, EventSink& events, std::size_t max_running = kMaxRunningTasks);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher();

  // Starts the command on a worker and returns at once; `on_reply` is called
  // on that worker. An unknown name, or a command that cannot start now (too
  // many running, no thread to be had), starts nothing: the refusal text
  // comes back here and `on_reply` is never called. Never throws.
  [[nodiscard]] std::optional<std::string> invoke(std::string_view name, Json payload,
                                                  std::function<void(Reply)> on_reply);

  // invoke() and wait for the reply. Never call this from a UI thread.
  [[nodiscard]] Reply call(std::string_view name, Json payload);

  [[nodiscard]] const CommandTable& table() const { return table_; }

  // Asks running commands to stop and waits for all of them.
  void shutdown();

 private:
  CommandTable table_;
  AppState& state_;
  EventSink& events_;
  TaskRunner runner_;
};

// The table of every command the core serves.
[[nodiscard]] CommandTable build_command_table();

[[nodiscard]] std::string unknown_command_text(std::string_view name);

}  // namespace voxadeo
