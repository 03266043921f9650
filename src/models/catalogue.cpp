#include "models/catalogue.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "base/platform_dirs.hpp"
#include "models/model_files.hpp"

namespace voxadeo::models {
namespace {

// whisper.cpp's ggml files, all at one revision of the model repository so
// that a file replaced upstream cannot be served under an old digest.
std::string whisper_url(std::string_view file) {
  return std::string("https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/")
      .append(file);
}

// Memory figures for whisper.cpp are the "Memory usage" table of its README
// (tiny 273 MB, base 388 MB, small 852 MB, medium 2.1 GB); large-v3-turbo is
// not in it: the encoder of large with four decoder layers, estimated from
// its file size plus the buffers the smaller ones need.
const std::array<CatalogueEntry, 6> kBuiltin{{
    // SHA-256 and size: the Hugging Face LFS object of ggml-tiny.bin, the same
    // pair in several independent public model catalogues.
    {.id = "whisper-tiny",
     .kind = ModelKind::speech,
     .name = "Whisper tiny",
     .description = "Le plus léger et le plus rapide, pour un ordinateur lent ; le moins précis.",
     .file = "ggml-tiny.bin",
     .url = whisper_url("ggml-tiny.bin"),
     .size = 77'691'713,
     .sha256 = "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21",
     .licence = "MIT",
     .memory_mb = 273},
    // Hugging Face LFS object of ggml-base.bin, confirmed by public catalogues
    // pinned at the same revision.
    {.id = "whisper-base",
     .kind = ModelKind::speech,
     .name = "Whisper base",
     .description = "Rapide et léger, correct sur une parole claire.",
     .file = "ggml-base.bin",
     .url = whisper_url("ggml-base.bin"),
     .size = 147'951'465,
     .sha256 = "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe",
     .licence = "MIT",
     .memory_mb = 388},
    // Hugging Face LFS object of ggml-small.bin, confirmed by public catalogues
    // pinned at the same revision.
    {.id = "whisper-small",
     .kind = ModelKind::speech,
     .name = "Whisper small",
     .description = "Le bon compromis entre vitesse et précision.",
     .file = "ggml-small.bin",
     .url = whisper_url("ggml-small.bin"),
     .size = 487'601'967,
     .sha256 = "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b",
     .licence = "MIT",
     .memory_mb = 852},
    // Hugging Face LFS object of ggml-medium.bin, confirmed by public
    // catalogues that pin it with the same size.
    {.id = "whisper-medium",
     .kind = ModelKind::speech,
     .name = "Whisper medium",
     .description = "Plus précis, mais lent sans carte graphique.",
     .file = "ggml-medium.bin",
     .url = whisper_url("ggml-medium.bin"),
     .size = 1'533'763'059,
     .sha256 = "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208",
     .licence = "MIT",
     .memory_mb = 2100},
    // Hugging Face LFS object of ggml-large-v3-turbo.bin, confirmed by public
    // catalogues pinned at the same revision.
    {.id = "whisper-large-v3-turbo",
     .kind = ModelKind::speech,
     .name = "Whisper large-v3-turbo",
     .description = "Le plus précis, presque aussi rapide que medium ; demande de la mémoire.",
     .file = "ggml-large-v3-turbo.bin",
     .url = whisper_url("ggml-large-v3-turbo.bin"),
     .size = 1'624'555'275,
     .sha256 = "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69",
     .licence = "MIT",
     .memory_mb = 2300},
    // Qwen's own GGUF repository at a fixed revision; the size and SHA-256 of
    // its LFS object are quoted alike by independent public catalogues. The
    // memory is the file plus the context the translation prompts need.
    {.id = "qwen2.5-1.5b-instruct",
     .kind = ModelKind::translation,
     .name = "Qwen2.5 1.5B Instruct",
     .description = "Petit modèle de conversation multilingue (4 bits), pour traduire sans service en ligne.",
     .file = "qwen2.5-1.5b-instruct-q4_k_m.gguf",
     .url = "https://huggingface.co/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/"
            "91cad51170dc346986eccefdc2dd33a9da36ead9/qwen2.5-1.5b-instruct-q4_k_m.gguf",
     .size = 1'117'320'736,
     .sha256 = "6a1a2eb6d15622bf3c96857206351ba97e1af16c30d7a74ee38970e434e9407e",
     .licence = "Apache-2.0",
     .memory_mb = 2000},
}};

bool is_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

bool is_sha256(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Why an entry of models.json is unusable, or nothing when it is fine.
std::optional<std::string> entry_problem(const nlohmann::json& item, CatalogueEntry& out) {
  if (!item.is_object()) return "not an object";
  const auto text = [&](const char* key, std::string& to) -> bool {
    auto it = item.find(key);
    if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return false;
    to = it->get<std::string>();
    return true;
  };
  const auto count = [&](const char* key, std::uint64_t& to) -> bool {
    auto it = item.find(key);
    if (it == item.end() || !it->is_number_unsigned()) return false;
    to = it->get<std::uint64_t>();
    return true;
  };
  std::string kind;
  if (!text("id", out.id) || !is_id(out.id)) return "\"id\" must be letters, digits, '.', '-' or '_'";
  if (!text("kind", kind) || !parse_kind(kind)) return "\"kind\" must be \"speech\" or \"translation\"";
  out.kind = *parse_kind(kind);
  if (!text("name", out.name)) return "\"name\" is missing";
  if (!text("description", out.description)) return "\"description\" is missing";
  // The file name decides where the download is written: nothing that could
  // leave the models folder or take the place of its own files.
  if (!text("file", out.file) || !is_catalogue_file_name(out.file)) return "\"file\" must be a plain file name";
  if (!text("url", out.url) || !(out.url.starts_with("https://") || out.url.starts_with("http://")))
    return "\"url\" must be an http(s) address";
  if (!count("size", out.size) || out.size == 0) return "\"size\" must be a positive whole number of bytes";
  if (!text("sha256", out.sha256) || !is_sha256(out.sha256 = lower(out.sha256)))
    return "\"sha256\" must be 64 hexadecimal digits";
  if (!text("licence", out.licence)) return "\"licence\" is missing";
  if (!count("memoryMb", out.memory_mb)) return "\"memoryMb\" must be a whole number";
  return std::nullopt;
}

}  // namespace

std::string_view kind_name(ModelKind kind) { return kind == ModelKind::speech ? "speech" : "translation"; }

std::optional<ModelKind> parse_kind(std::string_view text) {
  if (text == "speech") return ModelKind::speech;
  if (text == "translation") return ModelKind::translation;
  return std::nullopt;
}

std::span<const CatalogueEntry> builtin_catalogue() { return kBuiltin; }

std::vector<CatalogueEntry> parse_extension(std::string_view text, std::string_view origin) {
  const auto log = logging::core();
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object() || !document.contains("models") ||
      !document["models"].is_array()) {
    log->warn("{}: ignored, expected {{\"models\": [...]}}", origin);
    return {};
  }
  std::vector<CatalogueEntry> entries;
  std::size_t index = 0;
  for (const auto& item : document["models"]) {
    CatalogueEntry entry;
    if (auto problem = entry_problem(item, entry)) {
      log->warn("{}: model {} skipped: {}", origin, index, *problem);
    } else {
      entries.push_back(std::move(entry));
    }
    ++index;
  }
  return entries;
}

Result<std::filesystem::path> extension_file() {
  auto dir = platform::app_config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "models.json";
}

std::vector<CatalogueEntry> catalogue() {
  std::vector<CatalogueEntry> entries(kBuiltin.begin(), kBuiltin.end());
  auto path = extension_file();
  if (!path) return entries;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return entries;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string origin = path->string();
  for (auto& extra : parse_extension(text.str(), origin)) {
    const bool taken = std::ranges::any_of(
        entries, [&](const CatalogueEntry& e) { return e.id == extra.id || e.file == extra.file; });
    if (taken) {
      logging::core()->warn("{}: model \"{}\" skipped: its id or file name is already in the catalogue", origin,
                            extra.id);
      continue;
    }
    entries.push_back(std::move(extra));
  }
  return entries;
}

const CatalogueEntry* find_entry(const std::vector<CatalogueEntry>& entries, std::string_view id) {
  auto it = std::ranges::find(entries, id, &CatalogueEntry::id);
  return it == entries.end() ? nullptr : &*it;
}

}  // namespace voxadeo::models
