/*
 * Holds JSON objects in memory under text keys and moves them to and from disk on request. Edits
 * change only the memory copy; reload() reads the file and save() writes it. StoreRegistry turns a
 * relative path into a full one below its base folder, and that full path decides whether a store
 * is already open. Callers then reach the store by a numeric id.
 */
#include "shell/services/key_value_store.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "shell/services/atomic_file.hpp"

namespace voxadeo::shell {
namespace {

// Nothing when the file does not exist.
Result<std::optional<Json>> read_store_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // exists() also answers false when the check itself fails. Without this test an unreachable
    // store would pass for a missing one and be given the defaults.
    if (ec) return fail("Failed to read store " + path.string() + ": " + ec.message());
    return std::optional<Json>{};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Failed to read store " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("Failed to read store " + path.string());
  // With exceptions off, bad input comes back as a discarded value. An empty file takes this way
  // too and fails as invalid JSON.
  Json parsed = Json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) return fail("Failed to parse store " + path.string() + ": not valid JSON");
  if (!parsed.is_object()) return fail("Failed to parse store " + path.string() + ": not a JSON object");
  return std::optional<Json>(std::move(parsed));
}

}  // namespace

Result<KeyValueStore> KeyValueStore::open(std::filesystem::path path, StoreOptions options) {
  // set() indexes by key, which throws on an array or a number, so the content has to be an object
  // from the start.
  if (!options.defaults.is_object()) return fail("Store defaults must be a JSON object");
  KeyValueStore store(std::move(path), std::move(options.defaults));
  // With create_new the constructor's copy of the defaults stands, and an existing file stays
  // untouched until save().
  if (!options.create_new) {
    if (auto loaded = store.reload(); !loaded) return std::unexpected(loaded.error());
  }
  return store;
}

// The JSON type keeps insertion order: a new key goes last, a replaced one keeps its place.
// keys(), values() and entries() follow that order.
void KeyValueStore::set(std::string key, Json value) { data_[std::move(key)] = std::move(value); }

std::optional<Json> KeyValueStore::get(std::string_view key) const {
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  // A copy, so later changes to the store do not reach it. A key stored with JSON null gives a
  // null value, not nullopt.
  return *it;
}

bool KeyValueStore::has(std::string_view key) const { return data_.contains(key); }

bool KeyValueStore::erase(std::string_view key) {
  auto it = data_.find(key);
  if (it == data_.end()) return false;
  data_.erase(it);
  return true;
}

// Drops the defaults too; reset() brings those back.
void KeyValueStore::clear() { data_ = Json::object(); }

void KeyValueStore::reset() { data_ = defaults_; }

std::vector<std::string> KeyValueStore::keys() const {
  std::vector<std::string> out;
  out.reserve(data_.size());
  for (const auto& [key, value] : data_.items()) out.push_back(key);
  return out;
}

Json KeyValueStore::values() const {
  Json out = Json::array();
  for (const auto& [key, value] : data_.items()) out.push_back(value);
  return out;
}

// {"a": 1, "b": 2} gives [["a", 1], ["b", 2]].
Json KeyValueStore::entries() const {
  Json out = Json::array();
  for (const auto& [key, value] : data_.items()) out.push_back(Json::array({key, value}));
  return out;
}

Status KeyValueStore::reload() {
  auto loaded = read_store_file(path_);
  if (!loaded) return std::unexpected(loaded.error());
  auto& stored = *loaded;
  // Reached only after a successful read, so a failure above leaves data_ alone. An empty optional
  // here means the file is missing.
  data_ = stored ? std::move(*stored) : defaults_;
  return {};
}

Status KeyValueStore::save() const {
  // Text that is not valid UTF-8 gets replacement characters; by default dump() would throw on it.
  const std::string text = data_.dump(2, ' ', false, Json::error_handler_t::replace);
  return write_file_atomically(path_, text);
}

Result<std::filesystem::path> StoreRegistry::resolve(std::string_view path) const {
  const std::filesystem::path relative(path);
  const auto refuse = [&] {
    return fail("Invalid store path \"" + std::string(path) +
                "\": it must name a file inside the application data folder");
  };
  if (path.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    return refuse();
  for (const auto& part : relative) {
    // Refused even where the result would stay inside: "a/../b.json" fails, though it amounts to
    // "b.json".
    if (part == ".." || part == ".") return refuse();
  }
  // A path ending in a slash, such as "settings/", names no file.
  if (!relative.has_filename()) return refuse();
  // Normalising gives "a//b.json" and "a/b.json" the same full path, so load() and find() see one
  // store.
  return base_dir_ / relative.lexically_normal();
}

Result<StoreRegistry::Rid> StoreRegistry::load(std::string_view path, const StoreOptions& options) {
  auto full = resolve(path);
  if (!full) return std::unexpected(full.error());
  for (const auto& [rid, store] : stores_) {
    if (store->path() == *full) return rid;
  }
  auto store = KeyValueStore::open(*full, options);
  if (!store) return std::unexpected(store.error());
  // Taken only after a successful open. close() does not hand an id back for reuse.
  const Rid rid = next_rid_++;
  stores_.emplace(rid, std::make_unique<KeyValueStore>(std::move(*store)));
  return rid;
}

// A refused path and a store that is not open give the same empty answer.
std::optional<StoreRegistry::Rid> StoreRegistry::find(std::string_view path) const {
  auto full = resolve(path);
  if (!full) return std::nullopt;
  for (const auto& [rid, store] : stores_) {
    if (store->path() == *full) return rid;
  }
  return std::nullopt;
}

// The pointer is borrowed and stays valid until close() is called for this id.
KeyValueStore* StoreRegistry::get(Rid rid) {
  auto it = stores_.find(rid);
  return it == stores_.end() ? nullptr : it->second.get();
}

const KeyValueStore* StoreRegistry::get_loaded(std::string_view path) const {
  auto rid = find(path);
  if (!rid) return nullptr;
  return stores_.at(*rid).get();
}

bool StoreRegistry::close(Rid rid) { return stores_.erase(rid) > 0; }

}  // namespace voxadeo::shell
