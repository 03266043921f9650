// get_api_key, set_api_key and delete_api_key. Each call opens the system's
// credential store afresh; the key is never cached and never logged. The key
// is the chosen chat server's, or with "server": "transcription" the
// transcription server's, with "server": "builtin" the built-in service's
// (where a key of earlier versions belongs); each server (host and port)
// keeps a key of its own.

#include "core/api_key_store.hpp"
#include "core/commands.hpp"
#include "core/service_settings.hpp"

namespace voxadeo {
namespace {

const ArgSpec kServerArg{"server", ArgType::String, true};

// The credential-store account of the server the call names.
Result<std::string> key_account(const Args& args) {
  const std::string server = args.optional_string("server").value_or("chat");
  const ServiceSettings settings = effective_service_settings();
  if (server == "chat") return api_key_account(settings.base_url);
  if (server == "transcription") return api_key_account(settings.transcription_base_url());
  if (server == "builtin") return std::string(kApiKeyAccount);
  return fail("Serveur inconnu : « " + server + " » (attendu : « chat », « transcription » ou « builtin »).");
}

}  // namespace

void register_key_commands(CommandTable& table) {
  table.add({
      .name = "get_api_key",
      .args = {kServerArg},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        auto account = key_account(args);
        if (!account) return std::unexpected(account.error().message);
        auto key = read_stored_api_key(ctx.stop, *account);
        if (!key) return std::unexpected(key.error().message);
        return *key ? Json(**key) : Json(nullptr);
      },
  });

  table.add({
      .name = "set_api_key",
      .args = {{"apiKey", ArgType::String}, kServerArg},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        auto account = key_account(args);
        if (!account) return std::unexpected(account.error().message);
        auto store = system_credential_store(ctx.stop);
        if (auto ok = store_api_key(*store, args.string("apiKey"), *account); !ok) {
          return std::unexpected(ok.error().message);
        }
        return Json(nullptr);
      },
  });

  table.add({
      .name = "delete_api_key",
      .args = {kServerArg},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        auto account = key_account(args);
        if (!account) return std::unexpected(account.error().message);
        auto store = system_credential_store(ctx.stop);
        if (auto ok = delete_api_key(*store, *account); !ok) return std::unexpected(ok.error().message);
        return Json(nullptr);
      },
  });
}

}  // namespace voxadeo
