// list_models, download_model, cancel_model_download, remove_model,
// add_model_file and choose_models.

#include "core/commands.hpp"
#include "models/library.hpp"

namespace voxadeo {
namespace {

// Turns a library result into a command's answer: the JSON passes through, while of an error only
// the message text is kept.
Answer answer(Result<Json> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  // The explicit move matters: *result is a part of the parameter, which a plain return would
  // copy.
  return std::move(*result);
}

// For calls that yield no value: success becomes JSON null.
Answer answer(const Status& status) {
  if (!status) return std::unexpected(status.error().message);
  return Json(nullptr);
}

}  // namespace

// The bodies capture nothing; what they need comes with args and ctx on each call.
void register_model_commands(CommandTable& table) {
  table.add({
      .name = "list_models",
      .args = {},
      .body = [](const Args&, CommandContext&) -> Answer { return answer(models::list_models()); },
  });

  // Answers once the model is installed (or the download failed, was
  // cancelled or stopped with the application); progress comes as
  // "model-download-progress" events meanwhile.
  table.add({
      .name = "download_model",
      .args = {{"id", ArgType::String}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        return answer(models::download_model(args.string("id"), ctx.events, ctx.stop));
      },
  });

  table.add({
      .name = "cancel_model_download",
      .args = {{"id", ArgType::String}},
      .body = [](const Args& args, CommandContext&) -> Answer {
        // No error path here: whatever the library returns is the answer itself.
        return Json(models::cancel_model_download(args.string("id")));
      },
  });

  table.add({
      .name = "remove_model",
      .args = {{"id", ArgType::String}},
      .body = [](const Args& args, CommandContext&) -> Answer { return answer(models::remove_model(args.string("id"))); },
  });

  table.add({
      .name = "add_model_file",
      .args = {{"path", ArgType::String}, {"kind", ArgType::String, /*optional=*/true}},
      .body = [](const Args& args, CommandContext&) -> Answer {
        // Stays empty only when the caller gave no "kind". An unrecognised word is refused before
        // the library is called; otherwise a misspelt kind would pass for an omitted one.
        std::optional<models::ModelKind> kind;
        if (auto text = args.optional_string("kind")) {
          kind = models::parse_kind(*text);
          if (!kind) return std::unexpected("Type de modèle inconnu : " + *text + " (speech ou translation)");
        }
        return answer(models::add_model_file(args.string("path"), kind));
      },
  });

  table.add({
      .name = "choose_models",
      .args = {{"speech", ArgType::String, true}, {"translation", ArgType::String, true}},
      .body = [](const Args& args, CommandContext&) -> Answer {
        // An omitted argument arrives as an empty optional, distinct from an empty string.
        if (auto chosen = models::choose_models(args.optional_string("speech"), args.optional_string("translation"));
            !chosen)
          return std::unexpected(chosen.error().message);
        // Listed after the choice, so a failure here is reported although choose_models has
        // already succeeded.
        return answer(models::list_models());
      },
  });
}

}  // namespace voxadeo
