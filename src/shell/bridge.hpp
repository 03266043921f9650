#pragma once
// The command bridge between the page and the native side, independent of the
// window toolkit: decodes the page's calls, routes core commands to the
// dispatcher (on its workers) and built-in operations through the permission
// manifest, keeps the page's event listeners and builds the scripts that
// deliver events. Every text that crosses is written by the JSON writer.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.hpp"
#include "core/dispatcher.hpp"

namespace voxadeo::shell {

using Json = nlohmann::ordered_json;
using BridgeAnswer = std::expected<Json, std::string>;
using BridgeReply = std::function<void(BridgeAnswer)>;

// The label of the one window; the permission manifest is written for it.
inline constexpr std::string_view kMainWindowLabel = "main";

// What the bridge needs from the window; each backend implements it.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // Queues `task` for the UI thread; callable from any thread, never runs it
  // inline.
  virtual void post_to_ui(std::function<void()> task) = 0;
  // Runs `script` in the page. UI thread only.
  virtual void run_script(const std::string& script) = 0;
};

// Serves a granted built-in operation other than the event ones; calls
// `reply` exactly once, on the UI thread, possibly later.
using BuiltinHandler =
    std::function<void(std::string_view service, std::string_view operation, const Json& args, BridgeReply reply)>;

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  [[nodiscard]] static std::shared_ptr<Bridge> create(Dispatcher& dispatcher, BridgeHost& host, BuiltinHandler builtin);

  // One call from the page: `message` is the JSON text {"cmd": NAME, "args":
  // {...}}. UI thread; `reply` is called exactly once, on the UI thread.
  void handle(std::string_view message, BridgeReply reply);

  // Hands an event to every listener the page registered for it. UI thread.
  void deliver(std::string_view event, const Json& payload);

  // The page went away (reload, navigation): its listeners went with it.
  void forget_listeners();

  // Number of listeners registered for `event`; for tests and diagnostics.
  [[nodiscard]] std::size_t listener_count(std::string_view event) const;

  // The text the page's script receives for an answer: {"ok": VALUE} or
  // {"error": "TEXT"}.
  [[nodiscard]] static std::string answer_text(const BridgeAnswer& answer);

  // The script that hands one event to the listeners `ids`.
  [[nodiscard]] static std::string delivery_script(std::string_view event, const Json& payload,
                                                   const std::vector<std::uint64_t>& ids);

  // Event names the page may use: letters, digits and - / : _.
  [[nodiscard]] static bool is_valid_event_name(std::string_view name);

 private:
  Bridge(Dispatcher& dispatcher, BridgeHost& host, BuiltinHandler builtin)
      : dispatcher_(dispatcher), host_(host), builtin_(std::move(builtin)) {}

  void call_builtin(std::string_view command, const Json& args, BridgeReply reply);
  BridgeAnswer call_event(std::string_view operation, const Json& args);

  Dispatcher& dispatcher_;
  BridgeHost& host_;
  BuiltinHandler builtin_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

// The core's event sink while a window is open: every event is handed to the
// bridge on the UI thread. Events emitted before attach() or after detach()
// have no page to reach and are dropped.
class UiEventSink final : public EventSink {
 public:
  void attach(std::weak_ptr<Bridge> bridge, BridgeHost& host);
  void detach();
  void emit(std::string_view event, const Json& payload) override;

 private:
  std::mutex mutex_;
  std::weak_ptr<Bridge> bridge_;
  BridgeHost* host_ = nullptr;
};

}  // namespace voxadeo::shell
