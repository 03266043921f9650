// get_service_settings, set_service_settings and list_service_models: the
// window's settings dialog chooses the servers and models with these.

#include "base/unicode.hpp"
#include "core/commands.hpp"
#include "core/local_service.hpp"
#include "core/service_settings.hpp"
#include "engines/local_engines.hpp"
#include "kairo/http_client.hpp"
#include "kairo/model_list.hpp"

namespace voxadeo {
namespace {

Answer model_list_answer(const std::string& url, const std::string& key, std::stop_token stop) {
  auto checked = checked_service_url(url, ServiceField::ServerUrl);
  if (!checked) return std::unexpected(checked.error().message);
  auto listing = kairo::list_models(*checked, key, std::move(stop));
  if (!listing) return std::unexpected("Serveur injoignable : " + listing.error().text());
  Json out = Json::object();
  switch (listing->outcome) {
    case kairo::ModelListing::Outcome::Listed: out["models"] = listing->names; return out;
    // Not a failure: a transcription server may have no list.
    case kairo::ModelListing::Outcome::NoList: out["models"] = nullptr; return out;
    case kairo::ModelListing::Outcome::Refused:
      return std::unexpected("Clé API refusée par le serveur (" + kairo::status_text(listing->status) + ").");
    case kairo::ModelListing::Outcome::Unreadable:
      return std::unexpected(
          std::string("Réponse inattendue du serveur : ce n'est pas une liste de modèles compatible OpenAI."));
    case kairo::ModelListing::Outcome::Failed: break;
  }
  return std::unexpected("Le serveur a répondu " + kairo::status_text(listing->status) + ".");
}

}  // namespace

void register_service_commands(CommandTable& table) {
  // What the file holds, defaults filled in: what the dialog edits. The
  // environment's overrides are get_service_info's business.
  table.add({
      .name = "get_service_settings",
      .args = {},
      .body = [](const Args&, CommandContext&) -> Answer { return saved_service_settings().to_json(); },
  });

  table.add({
      .name = "set_service_settings",
      .args = {{"settings", ArgType::Object}},
      .body = [](const Args& args, CommandContext&) -> Answer {
        auto settings = service_settings_from_json(args.object("settings"));
        if (!settings) return std::unexpected(settings.error().message);
        auto path = service_settings_path();
        if (!path) return std::unexpected("Impossible d'enregistrer les réglages du service : " + path.error().message);
        if (auto saved = save_service_settings(*path, *settings); !saved) {
          return std::unexpected("Impossible d'enregistrer les réglages du service : " + saved.error().message);
        }
        // Another choice needs the engines no more (a run holding them
        // keeps them until it ends).
        if (!settings->runs_on_this_computer()) engines::shared_engines().stop();
        return settings->to_json();
      },
  });

  // What "Sur cet ordinateur" still lacks, whatever the saved choice: the
  // dialog says it under that choice. {"missing": French reason | null}
  table.add({
      .name = "get_local_engines_state",
      .args = {},
      .body = [](const Args&, CommandContext&) -> Answer {
        auto setup = local_engine_setup();
        return Json{{"missing", setup ? Json(nullptr) : Json(setup.error().message)}};
      },
  });

  table.add({
      .name = "list_service_models",
      .args = {{"url", ArgType::String}, {"apiKey", ArgType::String, true}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        const std::string key(text::trim_white_space(args.optional_string("apiKey").value_or("")));
        return model_list_answer(args.string("url"), key, ctx.stop);
      },
  });
}

}  // namespace voxadeo
