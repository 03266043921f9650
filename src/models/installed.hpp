#pragma once
// Where the engines find their models: the one speech model and the one
// translation model the user chose to run on this computer.

#include <filesystem>
#include <optional>
#include <string_view>

#include "error/result.hpp"

namespace voxadeo::models {

enum class ModelKind { speech, translation };

// "speech" / "translation", the words the files and commands use.
[[nodiscard]] std::string_view kind_name(ModelKind kind);
[[nodiscard]] std::optional<ModelKind> parse_kind(std::string_view text);

struct LocalModels {
  std::filesystem::path speech;
  std::filesystem::path translation;
};

// The two models "Sur cet ordinateur" uses: each chosen and present (a catalogue
// download complete and verified, or the user's own file still on disk).
// Else an error whose message is the French reason naming what is missing.
[[nodiscard]] Result<LocalModels> chosen_local_models();

}  // namespace voxadeo::models
