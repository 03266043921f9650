// validate_api_key and get_service_info.

#include "config/service_config.hpp"
#include "core/commands.hpp"
#include "core/local_service.hpp"
#include "core/service_settings.hpp"
#include "kairo/client.hpp"
#include "kairo/service_url.hpp"

namespace voxadeo {

void register_kairo_commands(CommandTable& table) {
  table.add({
      .name = "validate_api_key",
      .args = {{"apiKey", ArgType::String}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        const ServiceSettings settings = effective_service_settings();
        auto client = KairoClient::create(args.string("apiKey"), KairoOptions{.base_url = settings.base_url});
        if (!client) return std::unexpected("Failed to create Groq client: " + client.error().text());
        auto accepted = client->validate_api_key(ctx.stop);
        if (!accepted) return std::unexpected("API key validation failed: " + accepted.error().text());
        return Json(*accepted);
      },
  });
  // Read-only: lets the window name the servers it talks to without a copy
  // of their addresses of its own. What the core really uses, environment
  // included.
  table.add({
      .name = "get_service_info",
      .args = {},
      .body = [](const Args&, CommandContext&) -> Answer {
        const ServiceSettings settings = effective_service_settings();
        Json info = Json::object();
        info["base_url"] = settings.base_url;
        info["host"] = kairo::url_host(settings.base_url);
        info["operator"] =
            settings.base_url == config::kServiceBaseUrl ? Json(config::kServiceOperatorDomain) : Json(nullptr);
        info["transcription_base_url"] = settings.transcription_base_url();
        info["transcription_host"] = kairo::url_host(settings.transcription_base_url());
        info["text_model"] = settings.text_model;
        info["audio_model"] = settings.audio_model;
        info["key_required"] =
            !settings.runs_on_this_computer() && !kairo::is_loopback_host(kairo::url_host(settings.base_url));
        info["this_computer"] = settings.runs_on_this_computer();
        // What a run "Sur cet ordinateur" still lacks, in French; null when
        // nothing (or when the choice is another).
        Json missing = nullptr;
        if (settings.runs_on_this_computer()) {
          if (auto setup = local_engine_setup(); !setup) missing = setup.error().message;
        }
        info["local_missing"] = std::move(missing);
        return info;
      },
  });
}

}  // namespace voxadeo
