#pragma once
// The models the application offers to download, and the ones a user or a
// packager adds with a models.json file in the configuration folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/installed.hpp"

namespace voxadeo::models {

struct CatalogueEntry {
  std::string id;
  ModelKind kind = ModelKind::speech;
  std::string name;         // French, shown as it is
  std::string description;  // one French line
  std::string file;         // a plain file name inside the models folder
  std::string url;
  std::uint64_t size = 0;   // bytes
  std::string sha256;       // 64 lower-case hexadecimal digits
  std::string licence;
  std::uint64_t memory_mb = 0;
};

[[nodiscard]] std::span<const CatalogueEntry> builtin_catalogue();

// The entries of a models.json text ({"models": [...]}) that have the right
// shape; every other one is skipped with a log line naming `origin`. Text
// that is not JSON at all gives no entry, logged the same way.
[[nodiscard]] std::vector<CatalogueEntry> parse_extension(std::string_view text, std::string_view origin);

// The built-in entries followed by those of models.json in the application's
// configuration folder whose id and file name are not already taken.
[[nodiscard]] std::vector<CatalogueEntry> catalogue();

[[nodiscard]] const CatalogueEntry* find_entry(const std::vector<CatalogueEntry>& entries, std::string_view id);

// The extension file's place: models.json in the configuration folder.
[[nodiscard]] Result<std::filesystem::path> extension_file();

}  // namespace voxadeo::models
