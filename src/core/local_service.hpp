#pragma once
// "Sur cet ordinateur": what the engines of this computer need (their
// programs and the two chosen models), and the servers a run then talks to.

#include <string>

#include "core/service_settings.hpp"
#include "engines/local_engines.hpp"
#include "error/result.hpp"

namespace voxadeo {

// The programs and the chosen models; the failure is the French reason
// naming what is missing (the engines, or a model of either kind).
[[nodiscard]] Result<engines::EngineSetup> local_engine_setup();

// The settings a run uses against started engines: their addresses, the
// user's upload limit.
[[nodiscard]] ServiceSettings settings_for_engines(const ServiceSettings& saved, const engines::Endpoints& endpoints);

// The model name the chat engine answers to (it ignores the field).
inline constexpr std::string_view kLocalChatModel = "local";
inline constexpr std::string_view kLocalSpeechModel = "local";

}  // namespace voxadeo
