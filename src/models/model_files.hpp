#pragma once
// The models folder (the application data folder's models/): catalogue
// downloads by their file name, the list of the user's own files and the
// choice of the two models in use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "models/installed.hpp"

namespace voxadeo::models {

inline constexpr std::string_view kOwnFilesName = "own-files.json";
inline constexpr std::string_view kChosenName = "chosen.json";
inline constexpr std::string_view kPartSuffix = ".part";

// The application data folder's models/.
[[nodiscard]] Result<std::filesystem::path> models_dir();

// A name a catalogue download may have: a single path part, not one of the
// folder's own files and not a partial download's name.
[[nodiscard]] bool is_catalogue_file_name(std::string_view name);

// A model file of the user's, used where it is.
struct OwnFile {
  std::string id;
  ModelKind kind = ModelKind::speech;
  std::filesystem::path path;  // absolute
  std::string name;
};

// A missing list is an empty one; an unreadable one is an error.
[[nodiscard]] Result<std::vector<OwnFile>> read_own_files(const std::filesystem::path& dir);
[[nodiscard]] Status write_own_files(const std::filesystem::path& dir, const std::vector<OwnFile>& files);

struct ChosenModels {
  std::optional<std::string> speech;
  std::optional<std::string> translation;

  [[nodiscard]] std::optional<std::string>& of(ModelKind kind) {
    return kind == ModelKind::speech ? speech : translation;
  }
  [[nodiscard]] const std::optional<std::string>& of(ModelKind kind) const {
    return kind == ModelKind::speech ? speech : translation;
  }
};

// Nothing chosen when the file is missing.
[[nodiscard]] Result<ChosenModels> read_chosen(const std::filesystem::path& dir);
[[nodiscard]] Status write_chosen(const std::filesystem::path& dir, const ChosenModels& chosen);

// What the first bytes of a file say it holds: whisper.cpp's ggml file for
// speech, GGUF for translation; nothing for anything else.
[[nodiscard]] std::optional<ModelKind> kind_from_magic(const std::filesystem::path& file);

// "de reconnaissance vocale" / "de traduction", after "modèle".
[[nodiscard]] std::string_view kind_in_french(ModelKind kind);

}  // namespace voxadeo::models
