/*
 * Combines the catalogue, the user's own files and the chosen models into one list, and carries
 * out the downloads, removals, additions and choices made on it. Every operation but a cancel
 * starts from load_known, which takes a fresh snapshot from disk; edits change that snapshot, then
 * write the part concerned back. Edits hold edits_mutex from before the load until after the
 * write. Downloads do not take it: they are tracked by id in RunningDownloads, which refuses a
 * second one and lets another thread cancel.
 */
#include "models/library.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "models/catalogue.hpp"
#include "models/model_files.hpp"

namespace voxadeo::models {
namespace {

using Json = nlohmann::ordered_json;

// Edits of own-files.json and chosen.json are read-change-write steps.
std::mutex& edits_mutex() {
  // Take this lock before load_known: two edits that loaded the same state would otherwise each
  // write their own version, and the first change would be lost. It covers the threads of this
  // process, not other processes.
  static std::mutex mutex;
  return mutex;
}

std::string quoted(const std::string& name) { return "« " + name + " »"; }

// The downloads running in this process, so that a cancel can reach them.
class RunningDownloads {
 public:
  // Stands for one entry in running_ and removes it when destroyed, so every way out of a
  // download, errors and exceptions included, frees the id and wakes a waiting cancel. It cannot
  // be copied, as a copy would remove the entry a second time.
  class Ticket {
   public:
    Ticket(RunningDownloads& owner, std::string id, std::shared_ptr<std::stop_source> source)
        : owner_(owner), id_(std::move(id)), source_(std::move(source)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { owner_.finish(id_); }
    [[nodiscard]] std::stop_token token() const { return source_->get_token(); }

   private:
    RunningDownloads& owner_;
    std::string id_;
    std::shared_ptr<std::stop_source> source_;
  };

  // The test and the insertion share one lock, so of two simultaneous calls for an id just one
  // gets a ticket; the other gets null. The map and the ticket share ownership of the stop source.
  std::unique_ptr<Ticket> begin(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (running_.contains(id)) return nullptr;
    auto source = std::make_shared<std::stop_source>();
    running_.emplace(id, source);
    return std::make_unique<Ticket>(*this, id, std::move(source));
  }

  bool running(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return running_.contains(id);
  }

  bool cancel(const std::string& id) {
    std::unique_lock lock(mutex_);
    auto it = running_.find(id);
    if (it == running_.end()) return false;
    // request_stop runs the registered callbacks on this thread while mutex_ is held, so a
    // callback that called back into this class would deadlock. The wait below releases the mutex,
    // which lets finish() remove the entry.
    it->second->request_stop();
    // A download notices within a fraction of a second; the bound only
    // covers a disk that hangs.
    ended_.wait_for(lock, std::chrono::seconds(10), [&] { return !running_.contains(id); });
    // True means that the download was running and was asked to stop, even if the wait ran out
    // before it ended.
    return true;
  }

 private:
  // `id` refers to the ticket's own string rather than to the map's key, so it stays valid through
  // the erase.
  void finish(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      running_.erase(id);
    }
    ended_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, std::shared_ptr<std::stop_source>, std::less<>> running_;
};

RunningDownloads& running_downloads() {
  static RunningDownloads downloads;
  return downloads;
}

// A missing or unreadable file gives 0, the same as an empty one; is_installed asks file_size
// itself because it has to tell them apart.
std::uint64_t size_of(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// Compares the size alone, which is quick enough for every listing. The digest was checked when
// the download gave the file its name.
bool is_installed(const CatalogueEntry& entry, const std::filesystem::path& dir) {
  std::error_code error;
  const auto size = std::filesystem::file_size(dir / entry.file, error);
  return !error && size == entry.size;
}

// The kind is read from the file again each time, so a path that now holds something of another
// kind counts as missing.
bool own_file_present(const OwnFile& file) {
  std::error_code error;
  return std::filesystem::is_regular_file(file.path, error) && kind_from_magic(file.path) == file.kind;
}

// The state is the first that fits of installed, downloading, partial and absent. With 400 bytes
// in the .part of a 1000-byte model and no download in this process, it is "partial" with
// partialBytes 400. A download run by another process also shows as "partial", since
// running_downloads() knows this process alone.
Json catalogue_json(const CatalogueEntry& entry, const std::filesystem::path& dir, const ChosenModels& chosen) {
  std::string state = "absent";
  std::uint64_t partial = 0;
  if (is_installed(entry, dir)) {
    state = "installed";
  } else {
    partial = std::min(size_of(dir / (entry.file + std::string(kPartSuffix))), entry.size);
    if (running_downloads().running(entry.id)) {
      state = "downloading";
    } else if (partial > 0) {
      state = "partial";
    }
  }
  return Json{{"id", entry.id},
              {"kind", kind_name(entry.kind)},
              {"source", "catalogue"},
              {"name", entry.name},
              {"description", entry.description},
              {"file", entry.file},
              {"size", entry.size},
              {"memoryMb", entry.memory_mb},
              {"licence", entry.licence},
              {"state", state},
              {"partialBytes", partial},
              {"inUse", state == "installed" && chosen.of(entry.kind) == entry.id}};
}

// Has the same keys as catalogue_json, so that one reader handles both sources; what is not known
// about a user's file is null. A lost file stays in the list as "missing".
Json own_file_json(const OwnFile& file, const ChosenModels& chosen) {
  const bool present = own_file_present(file);
  return Json{{"id", file.id},
              {"kind", kind_name(file.kind)},
              {"source", "file"},
              {"name", file.name},
              {"description", file.path.string()},
              {"path", file.path.string()},
              {"size", size_of(file.path)},
              {"memoryMb", nullptr},
              {"licence", nullptr},
              {"state", present ? "installed" : "missing"},
              {"partialBytes", 0},
              {"inUse", present && chosen.of(file.kind) == file.id}};
}

// The id of a user's file: the same file always gets the same one.
std::string own_file_id(const std::filesystem::path& path) {
  // The digest covers the path, not the contents: a file edited in place keeps its id, and one
  // moved elsewhere gets a new one.
  const std::string text = path.string();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id = "fichier-";
  // Six bytes give 12 digits, so an id is "fichier-" and 12 hexadecimal digits, 20 characters in
  // all.
  for (unsigned int i = 0; i < 6; ++i) {
    id.push_back(kDigits[digest[i] >> 4]);
    id.push_back(kDigits[digest[i] & 0xf]);
  }
  return id;
}

struct Known {
  std::filesystem::path dir;
  std::vector<CatalogueEntry> entries;
  std::vector<OwnFile> own;
  ChosenModels chosen;
};

// Fails as a whole if the folder, the own files or the choices cannot be read. It takes no lock
// itself, which is left to the callers that write.
Result<Known> load_known() {
  auto dir = models_dir();
  if (!dir) return std::unexpected(dir.error());
  auto own = read_own_files(*dir);
  if (!own) return std::unexpected(own.error());
  auto chosen = read_chosen(*dir);
  if (!chosen) return std::unexpected(chosen.error());
  return Known{*dir, catalogue(), std::move(*own), std::move(*chosen)};
}

// The pointer leads into `files` and is no longer valid once that vector is changed.
const OwnFile* find_own(const std::vector<OwnFile>& files, std::string_view id) {
  auto it = std::ranges::find(files, id, &OwnFile::id);
  return it == files.end() ? nullptr : &*it;
}

std::string unknown_model(const std::string& id) { return "Modèle inconnu : " + id; }

// Why the chosen model of `kind` cannot be used, or its path.
Result<std::filesystem::path> resolve_choice(const Known& known, ModelKind kind) {
  const auto& id = known.chosen.of(kind);
  const std::string what = "modèle " + std::string(kind_in_french(kind));
  if (!id) return fail("Aucun " + what + " n'est choisi.");
  // The catalogue is looked at before the user's files. An entry of the wrong kind is passed over
  // as if absent, so a speech model's id chosen for translation ends in the last error below.
  if (const CatalogueEntry* entry = find_entry(known.entries, *id); entry != nullptr && entry->kind == kind) {
    if (!is_installed(*entry, known.dir))
      return fail("Le " + what + " " + quoted(entry->name) + " n'est pas téléchargé.");
    return known.dir / entry->file;
  }
  if (const OwnFile* own = find_own(known.own, *id); own != nullptr && own->kind == kind) {
    if (!own_file_present(*own)) return fail("Le " + what + " " + own->path.string() + " est introuvable.");
    return own->path;
  }
  return fail("Le " + what + " choisi (" + *id + ") n'existe plus.");
}

}  // namespace

Result<LocalModels> chosen_local_models() {
  auto known = load_known();
  if (!known) return std::unexpected(known.error());
  // Both choices are resolved before either error is returned, so that one message can name
  // everything that is missing.
  auto speech = resolve_choice(*known, ModelKind::speech);
  auto translation = resolve_choice(*known, ModelKind::translation);
  if (speech && translation) return LocalModels{*speech, *translation};
  std::string reason;
  for (const auto* result : {&speech, &translation}) {
    if (*result) continue;
    if (!reason.empty()) reason += " ";
    reason += result->error().message;
  }
  return fail(reason);
}

Result<Json> list_models() {
  auto known = load_known();
  if (!known) return std::unexpected(known.error());
  Json models = Json::array();
  for (const auto& entry : known->entries) models.push_back(catalogue_json(entry, known->dir, known->chosen));
  for (const auto& own : known->own) models.push_back(own_file_json(own, known->chosen));
  Json chosen = Json::object();
  for (ModelKind kind : {ModelKind::speech, ModelKind::translation}) {
    const auto& id = known->chosen.of(kind);
    // Both kinds have a key, with null where nothing is chosen.
    chosen[std::string(kind_name(kind))] = id ? Json(*id) : Json(nullptr);
  }
  return Json{{"models", std::move(models)}, {"chosen", std::move(chosen)}};
}

Result<Json> download_model(const std::string& id, EventSink& events, std::stop_token stop,
                            const DownloadOptions& options) {
  auto known = load_known();
  if (!known) return std::unexpected(known.error());
  const CatalogueEntry* entry = find_entry(known->entries, id);
  if (entry == nullptr) return fail(unknown_model(id));
  auto ticket = running_downloads().begin(id);
  if (!ticket) return fail(quoted(entry->name) + " est déjà en cours de téléchargement");
  const std::stop_token own_stop = ticket->token();
  // download_model_file takes a single token, so this source joins the two ways to stop: the
  // caller's token and cancel_model_download. If one is already stopped, its callback runs at
  // once. The callbacks are declared after `both` and so are destroyed first, which keeps them
  // from using it once it is gone.
  std::stop_source both;
  std::stop_callback from_caller(stop, [&] { both.request_stop(); });
  std::stop_callback from_cancel(own_stop, [&] { both.request_stop(); });
  const ProgressHandler progress = [&](const DownloadProgress& p) {
    events.emit(kDownloadProgressEvent,
                Json{{"id", id},
                     {"received", p.received},
                     {"total", p.total},
                     {"bytesPerSecond", p.bytes_per_second},
                     {"secondsLeft", p.seconds_left ? Json(*p.seconds_left) : Json(nullptr)}});
  };
  if (auto done = download_model_file(*entry, known->dir, options, progress, both.get_token()); !done)
    return std::unexpected(done.error());
  // The ticket still counts as running here, but catalogue_json tests for an installed file first
  // and so gives "installed".
  return catalogue_json(*entry, known->dir, known->chosen);
}

bool cancel_model_download(const std::string& id) { return running_downloads().cancel(id); }

Status remove_model(const std::string& id) {
  std::lock_guard lock(edits_mutex());
  auto known = load_known();
  if (!known) return std::unexpected(known.error());
  std::optional<ModelKind> kind;
  if (const CatalogueEntry* entry = find_entry(known->entries, id)) {
    // Refused while running, because the download would go on writing to a .part whose name had
    // been removed.
    if (running_downloads().running(id))
      return fail(quoted(entry->name) + " est en cours de téléchargement : annulez-le d'abord.");
    std::error_code error;
    // A file that does not exist is not an error for remove, so a model that was only partly
    // downloaded gets past this step and loses its .part below.
    std::filesystem::remove(known->dir / entry->file, error);
    if (error) return fail("Impossible de supprimer " + (known->dir / entry->file).string() + " : " + error.message());
    std::filesystem::remove(known->dir / (entry->file + std::string(kPartSuffix)), error);
    kind = entry->kind;
  } else if (const OwnFile* own = find_own(known->own, id)) {
    // Copied before the erase, which leaves `own` pointing at a removed or shifted element.
    kind = own->kind;
    // Only the list forgets it: the file is the user's.
    std::erase_if(known->own, [&](const OwnFile& f) { return f.id == id; });
    if (auto saved = write_own_files(known->dir, known->own); !saved) return saved;
  } else {
    return fail(unknown_model(id));
  }
  // An unset choice equals no id. Clearing the choice keeps chosen.json from naming a model that
  // has just been removed.
  if (known->chosen.of(*kind) == id) {
    known->chosen.of(*kind).reset();
    return write_chosen(known->dir, known->chosen);
  }
  return {};
}

Result<Json> add_model_file(const std::filesystem::path& file, std::optional<ModelKind> kind) {
  std::error_code error;
  // Links and relative parts are resolved, so one file reached by two routes gets one path and
  // therefore one id.
  const auto path = std::filesystem::canonical(std::filesystem::absolute(file, error), error);
  if (error || !std::filesystem::is_regular_file(path, error)) return fail("Fichier introuvable : " + file.string());
  const auto found = kind_from_magic(path);
  // Without a requested kind, the file's own kind is used. If it has none, `wanted` falls back to
  // speech, which differs from the empty `found` and leads to the last message below. A
  // whisper.cpp file added as a translation model gets the GGUF message.
  const ModelKind wanted = kind.value_or(found.value_or(ModelKind::speech));
  if (found != wanted) {
    if (wanted == ModelKind::speech && kind)
      return fail("Ce fichier n'est pas un modèle de reconnaissance vocale whisper.cpp (format ggml) : " +
                  path.string());
    if (kind) return fail("Ce fichier n'est pas un modèle de traduction au format GGUF : " + path.string());
    return fail("Ce fichier n'est ni un modèle whisper.cpp (ggml) ni un modèle GGUF : " + path.string());
  }
  std::lock_guard lock(edits_mutex());
  auto known = load_known();
  if (!known) return std::unexpected(known.error());
  OwnFile own{.id = own_file_id(path), .kind = wanted, .path = path, .name = path.filename().string()};
  // Adding a file again replaces its entry and moves it to the end of the list; the id is
  // unchanged, so a choice that names it still holds.
  std::erase_if(known->own, [&](const OwnFile& f) { return f.id == own.id; });
  known->own.push_back(own);
  if (auto saved = write_own_files(known->dir, known->own); !saved) return std::unexpected(saved.error());
  return own_file_json(own, known->chosen);
}

// An empty argument leaves that kind's choice as it was. Both ids are checked against the snapshot
// before the single write at the end, so if one is refused, neither choice is saved.
Status choose_models(const std::optional<std::string>& speech, const std::optional<std::string>& translation) {
  std::lock_guard lock(edits_mutex());
  auto known = load_known();
  if (!known) return std::unexpected(known.error());
  for (ModelKind kind : {ModelKind::speech, ModelKind::translation}) {
    const auto& id = kind == ModelKind::speech ? speech : translation;
    if (!id) continue;
    const std::string what = "modèle " + std::string(kind_in_french(kind));
    const CatalogueEntry* entry = find_entry(known->entries, *id);
    const OwnFile* own = find_own(known->own, *id);
    if ((entry == nullptr || entry->kind != kind) && (own == nullptr || own->kind != kind))
      return fail(*id + " n'est pas un " + what + " connu.");
    if (entry != nullptr && !is_installed(*entry, known->dir))
      return fail("Le " + what + " " + quoted(entry->name) + " n'est pas encore téléchargé.");
    if (own != nullptr && !own_file_present(*own))
      return fail("Le " + what + " " + own->path.string() + " est introuvable.");
    known->chosen.of(kind) = *id;
  }
  return write_chosen(known->dir, known->chosen);
}

}  // namespace voxadeo::models
