// validate_api_key and get_service_info.

#include "core/commands.hpp"
#include "kairo/client.hpp"

namespace voxadeo {

void register_kairo_commands(CommandTable& table) {
  table.add({
      .name = "validate_api_key",
      .args = {{"apiKey", ArgType::String}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        auto client = KairoClient::create(args.string("apiKey"));
        if (!client) return std::unexpected("Failed to create Groq client: " + client.error().text());
        auto accepted = client->validate_api_key(ctx.stop);
        if (!accepted) return std::unexpected("API key validation failed: " + accepted.error().text());
        return Json(*accepted);
      },
  });
  // Read-only: lets the window name the service it talks to without a copy
  // of the address of its own.
  table.add({
      .name = "get_service_info",
      .args = {},
      .body = [](const Args&, CommandContext&) -> Answer {
        ServiceEndpoint endpoint = configured_service_endpoint();
        Json info = Json::object();
        info["base_url"] = endpoint.base_url;
        info["host"] = endpoint.host;
        info["operator"] = endpoint.operator_domain ? Json(*endpoint.operator_domain) : Json(nullptr);
        return info;
      },
  });
}

}  // namespace voxadeo
