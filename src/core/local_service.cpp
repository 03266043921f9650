/*
 * Gathers what the local engines need to start, and points a copy of the saved settings at them
 * once they run.
 */
#include "core/local_service.hpp"

#include "models/installed.hpp"

namespace voxadeo {

Result<engines::EngineSetup> local_engine_setup() {
  auto programs = engines::find_engine_programs();
  // Programs come first, so when models are missing too, the error names the programs.
  if (!programs) return std::unexpected(programs.error());
  auto models = models::chosen_local_models();
  if (!models) return std::unexpected(models.error());
  return engines::EngineSetup{
      .programs = std::move(*programs), .speech_model = models->speech, .chat_model = models->translation};
}

ServiceSettings settings_for_engines(const ServiceSettings& saved, const engines::Endpoints& endpoints) {
  // Fields not set below keep the user's values.
  ServiceSettings out = saved;
  out.base_url = endpoints.chat_url;
  out.transcription_url = endpoints.speech_url;
  out.text_model = std::string(kLocalChatModel);
  out.audio_model = std::string(kLocalSpeechModel);
  return out;
}

}  // namespace voxadeo
