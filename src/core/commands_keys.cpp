// get_api_key, set_api_key and delete_api_key. Each call opens the system's
// credential store afresh; the key is never cached and never logged.

#include "core/api_key_store.hpp"
#include "core/commands.hpp"

namespace voxadeo {

void register_key_commands(CommandTable& table) {
  table.add({
      .name = "get_api_key",
      .args = {},
      .body = [](const Args&, CommandContext& ctx) -> Answer {
        auto key = read_stored_api_key(ctx.stop);
        if (!key) return std::unexpected(key.error().message);
        return *key ? Json(**key) : Json(nullptr);
      },
  });

  table.add({
      .name = "set_api_key",
      .args = {{"apiKey", ArgType::String}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        auto store = system_credential_store(ctx.stop);
        if (auto ok = store_api_key(*store, args.string("apiKey")); !ok) return std::unexpected(ok.error().message);
        return Json(nullptr);
      },
  });

  table.add({
      .name = "delete_api_key",
      .args = {},
      .body = [](const Args&, CommandContext& ctx) -> Answer {
        auto store = system_credential_store(ctx.stop);
        if (auto ok = delete_api_key(*store); !ok) return std::unexpected(ok.error().message);
        return Json(nullptr);
      },
  });
}

}  // namespace voxadeo
