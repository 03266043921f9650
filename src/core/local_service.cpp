#include "core/local_service.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/platform_dirs.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;

struct ChosenModels {
  fs::path speech;
  fs::path translation;
};

nlohmann::json read_json(const fs::path& path) {
  std::ifstream file(path);
  if (!file) return nullptr;
  return nlohmann::json::parse(file, nullptr, false);
}

// The user's own model files chosen in the model lists.
Result<ChosenModels> chosen_models() {
  auto data = platform::app_data_dir();
  if (!data) return std::unexpected(data.error());
  const fs::path folder = *data / "models";
  const auto chosen = read_json(folder / "chosen.json");
  const auto own = read_json(folder / "own-files.json");
  const auto path_of = [&](const char* kind) -> std::optional<fs::path> {
    if (!chosen.is_object() || !chosen.contains(kind) || !chosen[kind].is_string()) return std::nullopt;
    const std::string id = chosen[kind];
    if (!own.is_object() || !own.contains("files") || !own["files"].is_array()) return std::nullopt;
    for (const auto& file : own["files"]) {
      if (file.is_object() && file.value("id", "") == id && file.value("kind", "") == kind) {
        fs::path path = file.value("path", "");
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) return path;
      }
    }
    return std::nullopt;
  };
  const auto speech = path_of("speech");
  const auto translation = path_of("translation");
  if (!speech && !translation) return fail("Aucun modèle choisi : choisissez un modèle de transcription et un modèle de traduction.");
  if (!speech) return fail("Aucun modèle de transcription choisi.");
  if (!translation) return fail("Aucun modèle de traduction choisi.");
  return ChosenModels{*speech, *translation};
}

}  // namespace

Result<engines::EngineSetup> local_engine_setup() {
  auto programs = engines::find_engine_programs();
  if (!programs) return std::unexpected(programs.error());
  auto models = chosen_models();
  if (!models) return std::unexpected(models.error());
  return engines::EngineSetup{
      .programs = std::move(*programs), .speech_model = models->speech, .chat_model = models->translation};
}

ServiceSettings settings_for_engines(const ServiceSettings& saved, const engines::Endpoints& endpoints) {
  ServiceSettings out = saved;
  out.base_url = endpoints.chat_url;
  out.transcription_url = endpoints.speech_url;
  out.text_model = std::string(kLocalChatModel);
  out.audio_model = std::string(kLocalSpeechModel);
  return out;
}

}  // namespace voxadeo
