/*
 * Keeps the state of the models folder in two small JSON documents, one for the user's own files
 * and one for the two chosen models, and sorts model files by name and by leading bytes. Both
 * readers go through read_json, which tells a missing file (an empty result) from one that can't
 * be parsed (an error), and both writers replace the whole document. Nothing is cached or locked
 * here, so a caller changing one entry has to read, edit and write back the full value.
 */
#include "models/model_files.hpp"

#include <array>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/platform_dirs.hpp"

namespace voxadeo::models {
namespace {

using Json = nlohmann::ordered_json;

// whisper.cpp's loader reads a little-endian uint32 and wants 0x67676d6c;
// llama.cpp's wants the four characters "GGUF".
constexpr std::array<unsigned char, 4> kGgmlMagic{0x6c, 0x6d, 0x67, 0x67};
constexpr std::array<unsigned char, 4> kGgufMagic{'G', 'G', 'U', 'F'};

// Nothing when the file does not exist.
Result<std::optional<Json>> read_json(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::optional<Json>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Impossible de lire " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, a syntax error gives a discarded value. Valid JSON of another shape, such
  // as [] or 3, is refused too, as the callers look up keys on the result.
  Json value = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return fail("Fichier illisible : " + path.string());
  return std::optional<Json>(std::move(value));
}

}  // namespace

Result<std::filesystem::path> models_dir() {
  auto data = platform::app_data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / "models";
}

bool is_catalogue_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  // A download under one of these names would clash with the folder's own records or be taken for
  // a partial file.
  if (name == kOwnFilesName || name == kChosenName || name.ends_with(kPartSuffix)) return false;
  return !name.starts_with('.');
}

Result<std::vector<OwnFile>> read_own_files(const std::filesystem::path& dir) {
  const auto path = dir / kOwnFilesName;
  auto document = read_json(path);
  if (!document) return std::unexpected(document.error());
  std::vector<OwnFile> files;
  if (!*document) return files;
  // operator[] on this non-const object adds a null when the key is absent, so {} fails the array
  // test and is an error, unlike a missing file.
  const Json& list = (**document)["files"];
  if (!list.is_array()) return fail("Fichier illisible : " + path.string());
  for (const Json& item : list) {
    // The tests run left to right, so the kind is parsed only once it is known to be a string. A
    // bad entry is skipped and the rest of the list still loads.
    if (!item.is_object() || !item.value("id", Json()).is_string() || !item.value("path", Json()).is_string() ||
        !item.value("kind", Json()).is_string() || !parse_kind(item["kind"].get<std::string>()))
      continue;
    std::filesystem::path file(item["path"].get<std::string>());
    if (!file.is_absolute()) continue;
    files.push_back({.id = item["id"].get<std::string>(),
                     .kind = *parse_kind(item["kind"].get<std::string>()),
                     .path = std::move(file),
                     .name = item.value("name", Json("")).is_string() ? item["name"].get<std::string>() : ""});
  }
  return files;
}

Status write_own_files(const std::filesystem::path& dir, const std::vector<OwnFile>& files) {
  Json list = Json::array();
  for (const OwnFile& file : files) {
    list.push_back({{"id", file.id}, {"kind", kind_name(file.kind)}, {"path", file.path.string()}, {"name", file.name}});
  }
  return write_file_atomically(dir / kOwnFilesName, json_text(Json{{"files", std::move(list)}}));
}

Result<ChosenModels> read_chosen(const std::filesystem::path& dir) {
  auto document = read_json(dir / kChosenName);
  if (!document) return std::unexpected(document.error());
  ChosenModels chosen;
  if (!*document) return chosen;
  for (ModelKind kind : {ModelKind::speech, ModelKind::translation}) {
    const auto it = (*document)->find(kind_name(kind));
    // A null, a number or "" counts as no choice for that kind, without failing the read.
    if (it != (*document)->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      chosen.of(kind) = it->get<std::string>();
  }
  return chosen;
}

Status write_chosen(const std::filesystem::path& dir, const ChosenModels& chosen) {
  Json document = Json::object();
  for (ModelKind kind : {ModelKind::speech, ModelKind::translation}) {
    // An unset kind gets no key at all, which read_chosen takes as nothing chosen.
    if (chosen.of(kind)) document[std::string(kind_name(kind))] = *chosen.of(kind);
  }
  return write_file_atomically(dir / kChosenName, json_text(document));
}

std::optional<ModelKind> kind_from_magic(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 4> head{};
  // Fails when the file can't be opened or holds fewer than four bytes, so head is compared only
  // when full.
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return std::nullopt;
  if (head == kGgmlMagic) return ModelKind::speech;
  if (head == kGgufMagic) return ModelKind::translation;
  return std::nullopt;
}

std::string_view kind_in_french(ModelKind kind) {
  return kind == ModelKind::speech ? "de reconnaissance vocale" : "de traduction";
}

}  // namespace voxadeo::models
