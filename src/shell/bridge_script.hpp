#pragma once
// The page's side of the bridge, injected before any script of the page runs.
// The page gets window.__VOXADEO__ with invoke, listen and unlisten; answers
// arrive as JSON text from the native side and failures reject with the
// failure string itself.

#include <string_view>

namespace voxadeo::shell {

// The name of the script message handler the native side registers.
inline constexpr std::string_view kMessageHandlerName = "voxadeo";

inline constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  if (window.__VOXADEO__) return;
  const channel = window.webkit.messageHandlers.voxadeo;
  const handlers = new Map();
  let nextId = 1;

  async function invoke(cmd, args) {
    const text = await channel.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }));
    const answer = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
    return answer.ok;
  }

  async function unlisten(event, id) {
    handlers.delete(id);
    await invoke("shell:event.unlisten", { event, eventId: id });
  }

  async function listen(event, handler) {
    const id = nextId++;
    handlers.set(id, { event, handler });
    try {
      await invoke("shell:event.listen", { event, handler: id });
    } catch (e) {
      handlers.delete(id);
      throw e;
    }
    return () => { void unlisten(event, id); };
  }

  function deliver(message) {
    for (const id of message.ids) {
      const entry = handlers.get(id);
      if (!entry || entry.event !== message.event) continue;
      try {
        entry.handler({ event: message.event, id, payload: message.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__VOXADEO__", {
    value: Object.freeze({ invoke, listen, unlisten, __deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace voxadeo::shell
