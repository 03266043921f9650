// validate_api_key.

#include "kairo/client.hpp"
#include "lib/commands.hpp"

namespace voxadeo {

void register_kairo_commands(CommandTable& table) {
  table.add({
      .name = "validate_api_key",
      .args = {{"apiKey", ArgType::String}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        auto client = KairoClient::create(args.string("apiKey"));
        if (!client) return std::unexpected("Failed to create Groq client: " + client.error().text());
        // Validation runs only once a client exists. The two failures carry different prefixes, so
        // the caller can tell them apart; otherwise the accepted value itself becomes the JSON
        // answer.
        auto accepted = client->validate_api_key(ctx.stop);
        if (!accepted) return std::unexpected("API key validation failed: " + accepted.error().text());
        return Json(*accepted);
      },
  });
}

}  // namespace voxadeo
