/*
 * Finds a command by name, checks its JSON payload and runs its body on a worker, which hands the
 * reply to a callback. The table is filled before it moves into the Dispatcher and is only read
 * afterwards, because workers keep pointers to its specs. invoke() settles the name and the start
 * on the caller's thread, but arguments are checked on the worker, so a bad payload is refused
 * through the callback and not through invoke's return value. call() takes the same path and
 * blocks on a promise.
 */
#include "core/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <future>

#include "base/logging.hpp"

namespace voxadeo {
namespace {

std::string_view type_word(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Bool: return "a boolean";
    case ArgType::Object: return "a map";
    case ArgType::StringList: return "a sequence of strings";
    case ArgType::Number: return "a number";
  }
  return "a value";
}

// Scalars go through dump(), so 12 reads as integer `12` and a string keeps its JSON quotes.
// Arrays and objects are named without their content.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

bool matches(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::String: return value.is_string();
    case ArgType::Bool: return value.is_boolean();
    case ArgType::Object: return value.is_object();
    // Integers and floating point values both pass, and optional_number() converts either to
    // double.
    case ArgType::Number: return value.is_number();
    case ArgType::StringList:
      // An empty array passes, since all_of holds when there is nothing to test.
      return value.is_array() && std::ranges::all_of(value, [](const Json& v) { return v.is_string(); });
  }
  return false;
}

// Every key a command is given ("apiKey", "transcriptionApiKey"), whatever
// later echoes it (an error body, a failed address), stays out of the log.
void hide_keys_from_log(const Json& payload) {
  if (!payload.is_object()) return;
  for (const auto& [name, value] : payload.items()) {
    // Both tests are needed: the comparison is case-sensitive, so "apiKey" does not end with
    // "ApiKey". Nested objects are not searched.
    if (value.is_string() && (name == "apiKey" || name.ends_with("ApiKey"))) {
      logging::hide_secret(value.get<std::string>());
    }
  }
}

}  // namespace

// The plain getters rely on check_arguments() having passed and suit required arguments: at()
// throws on a missing key and get() on a wrong type. A throw inside a body becomes a Failed reply
// in invoke().
std::string Args::string(std::string_view key) const { return object_.at(std::string(key)).get<std::string>(); }

bool Args::boolean(std::string_view key) const { return object_.at(std::string(key)).get<bool>(); }

bool Args::boolean_or(std::string_view key, bool absent) const {
  const auto it = object_.find(std::string(key));
  // This holds for a null payload too, because find() on a JSON value that is not an object
  // answers end().
  return it == object_.end() || it->is_null() ? absent : it->get<bool>();
}

const Json& Args::object(std::string_view key) const { return object_.at(std::string(key)); }

std::vector<std::string> Args::strings(std::string_view key) const {
  return object_.at(std::string(key)).get<std::vector<std::string>>();
}

std::optional<std::string> Args::optional_string(std::string_view key) const {
  if (!object_.is_object()) return std::nullopt;
  auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

const Json* Args::optional_object(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return nullptr;
  // The pointer leads into the payload owned by the worker's closure, so a body must not keep it
  // after it returns.
  return &*it;
}

std::optional<double> Args::optional_number(std::string_view key) const {
  if (!object_.is_object()) return std::nullopt;
  auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return std::nullopt;
  return it->get<double>();
}

void CommandTable::add(CommandSpec command) {
  // The name is copied first because the map key and the stored command each need their own.
  // Adding a name again replaces the earlier command.
  std::string name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

// The map's transparent comparator allows a lookup by string_view without building a string. Map
// nodes do not move, so the pointer lasts as long as the entry does.
const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

std::optional<std::string> check_arguments(const CommandSpec& command, const Json& payload) {
  // Null stands for "no arguments": it passes here, and each declared argument then counts as
  // absent. Keys that the command does not declare are ignored.
  if (!payload.is_object() && !payload.is_null()) {
    return "invalid args for command `" + command.name + "`: expected a JSON object, got " + describe(payload);
  }
  for (const auto& arg : command.args) {
    const std::string prefix = "invalid args `" + arg.name + "` for command `" + command.name + "`: ";
    const bool absent = payload.is_null() || !payload.contains(arg.name);
    // Null equals absence for optional arguments only. A required argument given as null goes on
    // to the type check and is refused with "invalid type: null".
    if (arg.optional && (absent || payload.at(arg.name).is_null())) continue;
    if (absent) {
      return prefix + "command " + command.name + " missing required key " + arg.name;
    }
    const Json& value = payload.at(arg.name);
    if (!matches(arg.type, value)) {
      return prefix + "invalid type: " + describe(value) + ", expected " + std::string(type_word(arg.type));
    }
  }
  return std::nullopt;
}

std::string unknown_command_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

Dispatcher::Dispatcher(CommandTable table, AppState& state, EventSink& events, std::size_t max_running)
    : table_(std::move(table)), state_(state), events_(events), runner_(max_running) {}

// Workers use the table, state and events through `this`, so they must have ended before any
// member is destroyed.
Dispatcher::~Dispatcher() { shutdown(); }

void Dispatcher::shutdown() { runner_.shutdown(); }

std::optional<std::string> Dispatcher::invoke(std::string_view name, Json payload,
                                              std::function<void(Reply)> on_reply) {
  const CommandSpec* command = table_.find(name);
  if (command == nullptr) return unknown_command_text(name);
  // This comes before the spawn so that the keys are registered before the body can log anything.
  hide_keys_from_log(payload);

  // The closure owns the payload and the callback, since invoke() returns while the worker may
  // still need them.
  auto started = runner_.spawn(
      [this, command, payload = std::move(payload), on_reply = std::move(on_reply)](std::stop_token stop) {
        Reply reply;
        if (auto refusal = check_arguments(*command, payload)) {
          reply.kind = Reply::Kind::Refused;
          reply.error = std::move(*refusal);
          on_reply(std::move(reply));
          return;
        }
        CommandContext ctx{state_, events_, stop};
        // A body must never take the worker (or the process) down with it.
        try {
          Answer answer = command->body(Args(payload), ctx);
          if (answer) {
            reply.kind = Reply::Kind::Ok;
            reply.value = std::move(*answer);
          } else {
            reply.kind = Reply::Kind::Failed;
            reply.error = std::move(answer.error());
          }
        } catch (const std::exception& e) {
          logging::core()->error("Command {} failed unexpectedly: {}", command->name, e.what());
          reply.kind = Reply::Kind::Failed;
          reply.error = "Internal error in " + command->name + ": " + e.what();
        }
        on_reply(std::move(reply));
      });
  if (!started) {
    logging::core()->error("Command {} was not started: {}", command->name, started.error().message);
    return "Cannot run " + command->name + ": " + started.error().message;
  }
  return std::nullopt;
}

Reply Dispatcher::call(std::string_view name, Json payload) {
  // std::function needs a copyable callable and a promise can only be moved, hence the shared
  // pointer.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  // After a refusal the callback never runs, so waiting on the future here would not end.
  if (auto refusal = invoke(name, std::move(payload), [promise](Reply r) { promise->set_value(std::move(r)); })) {
    return Reply{Reply::Kind::Refused, {}, std::move(*refusal)};
  }
  return future.get();
}

}  // namespace voxadeo
