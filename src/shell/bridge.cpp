/*
 * Carries calls from the page to native code and events back to it. handle() parses a call and
 * sends it either to the dispatcher, whose answer is posted back to the UI thread, or through the
 * permission check to the event operations here or the window's handler. Listening pages leave ids
 * in listeners_, and deliver() turns an event into a script naming those ids. listeners_ has no
 * lock and belongs to the UI thread; UiEventSink has its own mutex and reaches the bridge by
 * posting a task.
 */
#include "shell/bridge.hpp"

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "config/permissions.hpp"

namespace voxadeo::shell {
namespace {

// Built-in operations are called as "shell:<service>.<operation>".
constexpr std::string_view kBuiltinPrefix = "shell:";

std::string describe_type(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_string()) return "a string";
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  return "a " + std::string(value.type_name());
}

}  // namespace

// The constructor is private, which rules out make_shared. The bridge must be owned by a
// shared_ptr, since handle() relies on weak_from_this().
std::shared_ptr<Bridge> Bridge::create(Dispatcher& dispatcher, BridgeHost& host, BuiltinHandler builtin) {
  return std::shared_ptr<Bridge>(new Bridge(dispatcher, host, std::move(builtin)));
}

std::string Bridge::answer_text(const BridgeAnswer& answer) {
  Json out;
  if (answer) {
    out["ok"] = *answer;
  } else {
    out["error"] = answer.error();
  }
  return json_text(out);
}

std::string Bridge::delivery_script(std::string_view event, const Json& payload,
                                    const std::vector<std::uint64_t>& ids) {
  Json message;
  message["event"] = std::string(event);
  message["payload"] = payload;
  message["ids"] = ids;
  // JSON text is a JavaScript expression; nothing else goes into the script.
  return "window.__VOXADEO__&&window.__VOXADEO__.__deliver(" + json_text(message) + ");";
}

bool Bridge::is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void Bridge::handle(std::string_view message, BridgeReply reply) {
  // Text that doesn't parse gives a discarded value, which is not an object, so it gets the same
  // refusal as a call without "cmd".
  Json call = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    reply(std::unexpected(std::string("invalid call: expected {\"cmd\": NAME, \"args\": {...}}")));
    return;
  }
  const std::string command = call["cmd"].get<std::string>();
  Json args = call.contains("args") ? call["args"] : Json::object();

  if (command.starts_with(kBuiltinPrefix)) {
    call_builtin(command, args, std::move(reply));
    return;
  }

  // Core commands run on the dispatcher's workers; the answer comes back to
  // the UI thread. The bridge may be gone by then (window closed).
  std::weak_ptr<Bridge> weak = weak_from_this();
  // Captured by reference and used on a worker before the bridge is checked, so the host must
  // outlive every pending command, even when the bridge doesn't.
  BridgeHost& host = host_;
  // Shared because both the completion callback and the refusal path below need the reply, and
  // std::function takes only copyable callables.
  auto shared_reply = std::make_shared<BridgeReply>(std::move(reply));
  auto refusal = dispatcher_.invoke(command, std::move(args), [weak, &host, shared_reply](Reply r) {
    BridgeAnswer answer = r.kind == Reply::Kind::Ok ? BridgeAnswer(std::move(r.value))
                                                    : BridgeAnswer(std::unexpected(std::move(r.error)));
    host.post_to_ui([weak, shared_reply, answer = std::move(answer)]() mutable {
      if (weak.expired()) return;
      (*shared_reply)(std::move(answer));
    });
  });
  // A refusal is answered at once, on the calling thread. Replying once depends on the dispatcher
  // not also running the callback in that case.
  if (refusal) (*shared_reply)(std::unexpected(std::move(*refusal)));
}

void Bridge::call_builtin(std::string_view command, const Json& args, BridgeReply reply) {
  std::string_view name = command.substr(kBuiltinPrefix.size());
  auto bar = name.find('.');
  // Both sides of the first dot must be non-empty: "shell:event.listen" splits into "event" and
  // "listen", while "shell:.listen" and "shell:event." are unknown commands.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) {
    reply(std::unexpected(unknown_command_text(command)));
    return;
  }
  std::string_view service = name.substr(0, bar);
  std::string_view operation = name.substr(bar + 1);
  // The manifest is consulted before anything else, on every call.
  if (!config::is_granted(kMainWindowLabel, service, operation)) {
    logging::core()->warn("Refused {}.{} from the page", service, operation);
    reply(std::unexpected(config::refusal_text(service, operation)));
    return;
  }
  // Event operations stay inside the bridge because they work on listeners_; they have passed the
  // same grant check as the others.
  if (service == "event") {
    reply(call_event(operation, args));
    return;
  }
  builtin_(service, operation, args, std::move(reply));
}

BridgeAnswer Bridge::call_event(std::string_view operation, const Json& args) {
  if (!args.is_object()) {
    return std::unexpected("invalid args for shell:event." + std::string(operation) + ": expected an object, got " +
                           describe_type(args));
  }
  auto event_name = [&]() -> std::expected<std::string, std::string> {
    auto it = args.find("event");
    if (it == args.end() || !it->is_string() || !is_valid_event_name(it->get_ref<const std::string&>())) {
      return std::unexpected(std::string(
          "invalid args `event`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    }
    return it->get<std::string>();
  };
  auto id_arg = [&](const char* key) -> std::expected<std::uint64_t, std::string> {
    auto it = args.find(key);
    // The JSON parser stores non-negative integers as unsigned, so 7 passes while -1, 1.5 and "7"
    // are refused.
    if (it == args.end() || !it->is_number_unsigned()) {
      return std::unexpected("invalid args `" + std::string(key) + "`: expected a listener id");
    }
    return it->get<std::uint64_t>();
  };

  // Every event operation needs a valid name, so this error comes before the one for an unknown
  // operation.
  auto event = event_name();
  if (!event) return std::unexpected(event.error());

  if (operation == "listen") {
    auto id = id_arg("handler");
    if (!id) return std::unexpected(id.error());
    // The page picks the id, and the set makes registering the same one twice harmless.
    listeners_[*event].insert(*id);
    return Json(*id);
  }
  if (operation == "unlisten") {
    auto id = id_arg("eventId");
    if (!id) return std::unexpected(id.error());
    if (auto it = listeners_.find(*event); it != listeners_.end()) {
      it->second.erase(*id);
      // Dropping the empty set keeps names without listeners out of the map. Removing an unknown
      // id or event still succeeds.
      if (it->second.empty()) listeners_.erase(it);
    }
    return Json(nullptr);
  }
  if (operation == "emit" || operation == "emit_to") {
    // One window: emitting to a target and to everyone reach the same page.
    deliver(*event, args.contains("payload") ? args["payload"] : Json(nullptr));
    return Json(nullptr);
  }
  return std::unexpected("unknown operation event." + std::string(operation));
}

void Bridge::deliver(std::string_view event, const Json& payload) {
  auto it = listeners_.find(event);
  if (it == listeners_.end() || it->second.empty()) return;
  std::vector<std::uint64_t> ids(it->second.begin(), it->second.end());
  host_.run_script(delivery_script(event, payload, ids));
}

// The page script numbers its handlers from 1 on each load, so ids kept from the old page could
// match handlers of the new one.
void Bridge::forget_listeners() { listeners_.clear(); }

std::size_t Bridge::listener_count(std::string_view event) const {
  auto it = listeners_.find(event);
  return it == listeners_.end() ? 0 : it->second.size();
}

void UiEventSink::attach(std::weak_ptr<Bridge> bridge, BridgeHost& host) {
  std::lock_guard lock(mutex_);
  bridge_ = std::move(bridge);
  host_ = &host;
}

void UiEventSink::detach() {
  std::lock_guard lock(mutex_);
  bridge_.reset();
  host_ = nullptr;
}

void UiEventSink::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  if (host_ == nullptr) return;
  // The task runs later, so it owns copies of the name and payload and holds the bridge weakly.
  // Posting under the lock keeps detach() from returning while host_ is in use; it can't deadlock
  // on this mutex through the task, as post_to_ui never runs it inline.
  host_->post_to_ui([bridge = bridge_, name = std::string(event), payload]() {
    if (auto b = bridge.lock()) b->deliver(name, payload);
  });
}

}  // namespace voxadeo::shell
