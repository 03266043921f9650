#pragma once
// The persisted key-value store the page keeps its settings in: JSON values
// under text keys, held in memory and written to disk only on save.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"

namespace voxadeo::shell {

using Json = nlohmann::ordered_json;

struct StoreOptions {
  Json defaults = Json::object();  // the content of a new store, and what reset() returns to
  bool create_new = false;         // start from the defaults even when the file exists
};

class KeyValueStore {
 public:
  // A missing file gives the defaults; a file that is not a JSON object fails.
  [[nodiscard]] static Result<KeyValueStore> open(std::filesystem::path path, StoreOptions options = {});

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  void set(std::string key, Json value);
  // Nothing when the key is absent.
  [[nodiscard]] std::optional<Json> get(std::string_view key) const;
  [[nodiscard]] bool has(std::string_view key) const;
  // Whether the key was there.
  bool erase(std::string_view key);
  void clear();
  // Back to the defaults given when the store was opened.
  void reset();

  [[nodiscard]] std::vector<std::string> keys() const;
  [[nodiscard]] Json values() const;   // array, in key order
  [[nodiscard]] Json entries() const;  // array of [key, value] pairs
  [[nodiscard]] std::size_t length() const { return data_.size(); }

  // Replaces the content with the file's; a missing file gives the defaults.
  // On failure the content is left as it was.
  [[nodiscard]] Status reload();
  // Replaces the file atomically: a crash during the save leaves the previous
  // file or the new one.
  [[nodiscard]] Status save() const;

 private:
  KeyValueStore(std::filesystem::path path, Json defaults)
      : path_(std::move(path)), defaults_(std::move(defaults)), data_(defaults_) {}

  std::filesystem::path path_;
  Json defaults_;
  Json data_;
};

// The stores opened by the page, each known by a resource id, and by its path
// relative to the application data folder.
class StoreRegistry {
 public:
  using Rid = std::uint32_t;

  explicit StoreRegistry(std::filesystem::path base_dir) : base_dir_(std::move(base_dir)) {}

  // The same path gives the same id while the store is open; options apply
  // only when the store is first opened.
  [[nodiscard]] Result<Rid> load(std::string_view path, const StoreOptions& options = {});
  [[nodiscard]] std::optional<Rid> find(std::string_view path) const;
  [[nodiscard]] KeyValueStore* get(Rid rid);
  [[nodiscard]] const KeyValueStore* get_loaded(std::string_view path) const;
  // Forgets the store without saving it; whether it was open.
  bool close(Rid rid);

  // Store paths stay inside the application data folder: relative, without
  // "..", naming a file.
  [[nodiscard]] Result<std::filesystem::path> resolve(std::string_view path) const;

  [[nodiscard]] const std::filesystem::path& base_dir() const { return base_dir_; }

 private:
  std::filesystem::path base_dir_;
  std::map<Rid, std::unique_ptr<KeyValueStore>> stores_;
  Rid next_rid_ = 1;
};

}  // namespace voxadeo::shell
