/*
 * Answers the page's service calls. call() checks the permission, routes by service name to a
 * State method or a dialog, and turns a result or a thrown failure into the reply. Store, app,
 * resources and opener calls are answered before call() returns, while dialogs and started updater
 * work take the reply with them and answer from a callback. Updater workers hold at most a weak
 * reference to State and hand their results to the UI thread, so State has no lock. An install
 * needs the rid that an earlier check answered.
 */
#include "shell/services/builtin_services.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "base/platform_dirs.hpp"
#include "base/unicode.hpp"
#include "config/app_config.hpp"
#include "config/permissions.hpp"
#include "shell/services/file_dialogs.hpp"
#include "shell/services/key_value_store.hpp"

namespace voxadeo::shell {
namespace {

using Answer = std::expected<Json, std::string>;

std::shared_ptr<spdlog::logger> shell_log() { return logging::get("voxadeo_lib::shell"); }

// Thrown inside this file only: call() turns it into the failure string.
struct CallFailure {
  // Not derived from std::exception, so call() needs a handler of its own for it. The page sees
  // the text behind the operation's name, as in "store.get: Missing argument ...".
  std::string text;
};

// Does not return, so callers read the value right after their type test without an else branch.
[[noreturn]] void invalid_argument(std::string_view name, std::string_view expected) {
  throw CallFailure{"Invalid argument `" + std::string(name) + "`: expected " + std::string(expected)};
}

// An absent name, an explicit null and arguments that are no object all give nullptr, so a page
// may send {"title": null} to get the default. The pointer leads into args and is good only as
// long as args is.
const Json* find_arg(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(name));
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

// An empty string counts as given; only an absent or null argument is missing.
std::string required_text(const Json& args, std::string_view name) {
  const Json* value = find_arg(args, name);
  if (value == nullptr) throw CallFailure{"Missing argument `" + std::string(name) + "`"};
  if (!value->is_string()) invalid_argument(name, "a string");
  return value->get<std::string>();
}

// A value of the wrong type fails the call instead of counting as absent, so a mistake in the page
// is not hidden by a default.
std::optional<std::string> optional_text(const Json& args, std::string_view name) {
  const Json* value = find_arg(args, name);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) invalid_argument(name, "a string");
  return value->get<std::string>();
}

bool optional_bool(const Json& args, std::string_view name, bool fallback) {
  const Json* value = find_arg(args, name);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) invalid_argument(name, "true or false");
  return value->get<bool>();
}

// Numbers from a parsed page message are unsigned; numbers built in code may not be.
StoreRegistry::Rid rid_arg(const Json& value) {
  // The type is tested first, so 2.5 and "3" fail before any conversion. An unsigned number too
  // large for int64 turns negative when converted and is caught by the test against zero:
  // 18446744073709551615 becomes -1.
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
      value.get<std::int64_t>() > std::numeric_limits<StoreRegistry::Rid>::max()) {
    invalid_argument("rid", "a resource id");
  }
  return static_cast<StoreRegistry::Rid>(value.get<std::int64_t>());
}

// A filter without a name gets "" and one without extensions an empty list, but a single entry of
// the wrong type fails the whole call. Extensions are passed on exactly as the page wrote them.
std::vector<FileFilter> filters_arg(const Json& args) {
  std::vector<FileFilter> out;
  const Json* value = find_arg(args, "filters");
  if (value == nullptr) return out;
  if (!value->is_array()) invalid_argument("filters", "an array of {name, extensions}");
  for (const Json& item : *value) {
    if (!item.is_object()) invalid_argument("filters", "an array of {name, extensions}");
    FileFilter filter{.name = optional_text(item, "name").value_or(""), .extensions = {}};
    const Json* extensions = find_arg(item, "extensions");
    if (extensions != nullptr) {
      if (!extensions->is_array()) invalid_argument("extensions", "an array of strings");
      for (const Json& extension : *extensions) {
        if (!extension.is_string()) invalid_argument("extensions", "an array of strings");
        filter.extensions.push_back(extension.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Dialog options may come flat or nested as {options: {...}}; both forms are taken.
const Json& dialog_options(const Json& args) {
  // An "options" that is not an object is ignored and the flat form is read. Either way the result
  // refers into args, not to a copy.
  if (const Json* options = find_arg(args, "options"); options != nullptr && options->is_object()) return *options;
  return args;
}

// An empty text means no path, so a page may send "" for a default folder it does not know.
std::optional<std::filesystem::path> optional_path(const Json& args, std::string_view name) {
  auto text = optional_text(args, name);
  if (!text || text->empty()) return std::nullopt;
  return std::filesystem::path(*text);
}

// No path means the dialog was cancelled and gives null. With multiple set, a single choice is
// still an array: ["/v/a.mp4"], not "/v/a.mp4".
Json paths_answer(const std::vector<std::filesystem::path>& paths, bool multiple) {
  if (paths.empty()) return nullptr;
  if (!multiple) return paths.front().string();
  Json out = Json::array();
  for (const auto& path : paths) out.push_back(path.string());
  return out;
}

// Asks the library at run time, so the answer is the engine actually loaded, not the one whose
// headers were compiled in.
std::string shell_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

using FolderPicked = std::function<void(const std::filesystem::path&)>;

// Takes `reply` only once the arguments have been read, so that call() still
// answers a bad argument.
void show_dialog(std::string_view operation, const Json& options, GtkWindow* parent, FolderPicked picked,
                 BuiltinReply& reply) {
  // An operation that is neither open nor save falls through to the message dialog, so the
  // permission check in call() decides which names get this far.
  if (operation == "open") {
    OpenDialogOptions open{
        .title = optional_text(options, "title").value_or(""),
        .default_path = optional_path(options, "defaultPath"),
        .filters = filters_arg(options),
        .multiple = optional_bool(options, "multiple", false),
        .directory = optional_bool(options, "directory", false),
        .can_create_directories = optional_bool(options, "canCreateDirectories", false),
    };
    // Copied out because the callback may run after the local options are gone.
    const bool multiple = open.multiple;
    const bool directory = open.directory;
    show_open_dialog(parent, open,
                     [picked = std::move(picked), multiple, directory,
                      reply = std::move(reply)](const std::vector<std::filesystem::path>& chosen) {
                       // Only chosen folders are noted for the opener, not chosen files. This
                       // comes before the reply, so the page can ask to open the folder as soon as
                       // it has the path.
                       if (directory) {
                         for (const auto& folder : chosen) picked(folder);
                       }
                       reply(paths_answer(chosen, multiple));
                     });
    return;
  }
  if (operation == "save") {
    // Unlike the open dialog, saving allows new folders unless the page says otherwise. The chosen
    // path is not noted for the opener.
    SaveDialogOptions save{
        .title = optional_text(options, "title").value_or(""),
        .default_path = optional_path(options, "defaultPath"),
        .filters = filters_arg(options),
        .can_create_directories = optional_bool(options, "canCreateDirectories", true),
    };
    show_save_dialog(parent, save, [reply = std::move(reply)](const std::vector<std::filesystem::path>& chosen) {
      reply(paths_answer(chosen, false));
    });
    return;
  }
  // message
  MessageDialogOptions message{
      .message = required_text(options, "message"),
      .title = optional_text(options, "title").value_or(""),
  };
  // The texts must match exactly, including case: "ok" is refused where "Ok" is taken. An unknown
  // text throws while the reply is still with call(), which then answers the failure.
  const std::string kind = optional_text(options, "kind").value_or("info");
  if (kind == "info")
    message.kind = MessageKind::Info;
  else if (kind == "warning")
    message.kind = MessageKind::Warning;
  else if (kind == "error")
    message.kind = MessageKind::Error;
  else
    invalid_argument("kind", "\"info\", \"warning\" or \"error\"");
  const std::string buttons = optional_text(options, "buttons").value_or("Ok");
  if (buttons == "Ok")
    message.buttons = MessageButtons::Ok;
  else if (buttons == "OkCancel")
    message.buttons = MessageButtons::OkCancel;
  else if (buttons == "YesNo")
    message.buttons = MessageButtons::YesNo;
  else
    invalid_argument("buttons", "\"Ok\", \"OkCancel\" or \"YesNo\"");
  message.ok_label = optional_text(options, "okLabel");
  message.cancel_label = optional_text(options, "cancelLabel");
  show_message_dialog(parent, message, [reply = std::move(reply)](bool confirmed) { reply(Json(confirmed)); });
}

}  // namespace

// What the calls share. It is owned through a shared_ptr so that callbacks which may outlive the
// services can hold a weak_ptr and find out whether it is still there. Members are destroyed in
// reverse order, so their order here matters.
struct BuiltinServices::State {
  State(std::filesystem::path app_data_dir, const std::filesystem::path& state_dir,
        std::unique_ptr<Launcher> system_launcher)
      : stores(std::move(app_data_dir)),
        // The settings dialog opens the log folder for a person to send the log.
        opener(state_dir / kPickedFoldersFile, {state_dir / platform::kLogFolder}),
        launcher(std::move(system_launcher)) {}

  StoreRegistry stores;
  OpenerPolicy opener;
  std::unique_ptr<Launcher> launcher;
  // Null until set_updater() brings one; until then updater calls answer the text below. Shared,
  // because each worker keeps its own reference while it runs.
  std::shared_ptr<updater::Updater> updater;
  std::string updater_unavailable{updater::kUpdatesNotConfigured};
  // Releases a check answered, by the rid the page names them with.
  std::map<std::int64_t, updater::Release> releases;
  // Starts at 1, as 0 is the rid answered when this state is already gone. These numbers are
  // separate from the store rids, and resources.close does not look at them.
  std::int64_t next_release_rid = 1;
  // Destroyed first: a worker still running is stopped and joined before
  // anything it could report to goes away.
  std::vector<std::jthread> workers;

  // Asks all workers to stop before the first join. Left to the jthread destructors alone, each
  // worker would be told to stop only when its own turn came, and the waits would add up.
  ~State() {
    for (auto& worker : workers) worker.request_stop();
  }

  Answer app(std::string_view operation);
  void update(const std::shared_ptr<State>& self, std::string_view operation, const Json& args, BuiltinReply& reply);
  Answer store(std::string_view operation, const Json& args);
  Answer resources(std::string_view operation, const Json& args);
  Answer open(std::string_view operation, const Json& args);
  KeyValueStore& target_store(const Json& args);
};

Answer BuiltinServices::State::app(std::string_view operation) {
  if (operation == "version") return Json(config::kVersion);
  if (operation == "name") return Json(config::kProductName);
  if (operation == "identifier") return Json(config::kBundleIdentifier);
  if (operation == "shell_version") return Json(shell_version());
  if (operation == "bundle_type") return Json(nullptr);
  if (operation == "supports_multiple_windows") return Json(true);
  return Json(nullptr);  // register_listener, remove_listener
}

// A rid wins over a path when both are given. A path that is not open yet is loaded here with no
// options, so a page that needs defaults must call load first.
KeyValueStore& BuiltinServices::State::target_store(const Json& args) {
  if (const Json* rid = find_arg(args, "rid"); rid != nullptr) {
    KeyValueStore* store = stores.get(rid_arg(*rid));
    if (store == nullptr) throw CallFailure{"Store not found: resource id " + rid->dump()};
    return *store;
  }
  if (find_arg(args, "path") == nullptr) throw CallFailure{"Missing argument `rid`"};
  auto rid = stores.load(required_text(args, "path"));
  if (!rid) throw CallFailure{rid.error().message};
  // The rid comes straight from a successful load(), so the lookup is not tested for null.
  return *stores.get(*rid);
}

Answer BuiltinServices::State::store(std::string_view operation, const Json& args) {
  if (operation == "load") {
    // The options come beside the path or nested under "options".
    const Json* nested = find_arg(args, "options");
    // One place is read, never a mix: with {path, createNew: true, options: {}} the nested object
    // is used and createNew stays false. The path itself is read from the outer arguments.
    const Json& given = nested != nullptr && nested->is_object() ? *nested : args;
    StoreOptions options;
    if (const Json* defaults = find_arg(given, "defaults"); defaults != nullptr) {
      if (!defaults->is_object()) invalid_argument("defaults", "an object");
      options.defaults = *defaults;
    }
    options.create_new = optional_bool(given, "createNew", false);
    auto rid = stores.load(required_text(args, "path"), options);
    if (!rid) return std::unexpected(rid.error().message);
    return Json(*rid);
  }
  if (operation == "get_store") {
    auto rid = stores.find(required_text(args, "path"));
    return rid ? Json(*rid) : Json(nullptr);
  }

  // load and get_store are handled above because target_store() opens a path by itself: load would
  // lose its options, and get_store could not answer null for a store that is not open.
  KeyValueStore& store = target_store(args);
  if (operation == "set") {
    // find_arg() hides an explicit null, so a missing value and a null both store null under the
    // key.
    const Json* value = find_arg(args, "value");
    store.set(required_text(args, "key"), value != nullptr ? *value : Json(nullptr));
    return Json(nullptr);
  }
  // An absent key and a stored null both answer null; the page needs has to tell them apart.
  if (operation == "get") return store.get(required_text(args, "key")).value_or(Json(nullptr));
  if (operation == "has") return Json(store.has(required_text(args, "key")));
  if (operation == "delete") return Json(store.erase(required_text(args, "key")));
  if (operation == "clear") {
    store.clear();
    return Json(nullptr);
  }
  if (operation == "reset") {
    store.reset();
    return Json(nullptr);
  }
  if (operation == "keys") return Json(store.keys());
  if (operation == "values") return store.values();
  if (operation == "entries") return store.entries();
  if (operation == "length") return Json(store.length());
  if (operation == "reload") {
    if (auto reloaded = store.reload(); !reloaded) return std::unexpected(reloaded.error().message);
    return Json(nullptr);
  }
  if (operation == "save") {
    if (auto saved = store.save(); !saved) {
      shell_log()->error("Failed to save a store: {}", saved.error().message);
      return std::unexpected(saved.error().message);
    }
    return Json(nullptr);
  }
  return std::unexpected("store." + std::string(operation) + " is not available in this build");
}

Answer BuiltinServices::State::resources(std::string_view operation, const Json& args) {
  if (operation != "close")
    return std::unexpected("resources." + std::string(operation) + " is not available in this build");
  const Json* rid = find_arg(args, "rid");
  if (rid == nullptr) throw CallFailure{"Missing argument `rid`"};
  // False from the registry means that it has no such rid, and the page gets that as a failure.
  if (!stores.close(rid_arg(*rid))) return std::unexpected("Resource not found: " + rid->dump());
  return Json(nullptr);
}

Answer BuiltinServices::State::open(std::string_view operation, const Json& args) {
  // {with: null} passes, because find_arg() treats null as absent.
  if (find_arg(args, "with") != nullptr) throw CallFailure{"Opening with a chosen application is not supported"};
  if (operation == "open_url") {
    const std::string url = required_text(args, "url");
    if (!url_allowed(url)) {
      shell_log()->warn("Refused to open the address {}", text::debug_quoted(url));
      return std::unexpected("Not allowed to open url " + url);
    }
    if (auto opened = launcher->open_uri(url); !opened) return std::unexpected(opened.error().message);
    return Json(nullptr);
  }
  if (operation == "open_path" || operation == "reveal_item_in_dir") {
    std::vector<std::string> requested;
    // An array counts only for reveal_item_in_dir, where it wins over "path"; open_path needs
    // "path" even when "paths" is there.
    if (const Json* paths = find_arg(args, "paths"); paths != nullptr && operation == "reveal_item_in_dir") {
      if (!paths->is_array() || paths->empty()) invalid_argument("paths", "an array of strings");
      for (const Json& path : *paths) {
        if (!path.is_string()) invalid_argument("paths", "an array of strings");
        requested.push_back(path.get<std::string>());
      }
    } else {
      requested.push_back(required_text(args, "path"));
    }
    // Every path is checked before anything is opened.
    std::vector<std::string> uris;
    for (const std::string& path : requested) {
      // The address is built from the path that check_path() answers, not from the page's text, so
      // what was checked is what gets opened.
      auto folder = opener.check_path(path);
      if (!folder) {
        shell_log()->warn("Refused to open {}", text::debug_quoted(path));
        return std::unexpected(folder.error().message);
      }
      // Without a file manager interface of our own, revealing an item opens
      // the folder that holds it.
      auto uri = file_uri(operation == "open_path" ? *folder : folder->parent_path());
      if (!uri) return std::unexpected(uri.error().message);
      // Each folder is opened once, in the order asked: if /v/a.mp4 and /v/b.mp4 pass the check
      // unchanged, both give /v and one window is requested.
      if (std::ranges::find(uris, *uri) == uris.end()) uris.push_back(std::move(*uri));
    }
    for (const std::string& uri : uris) {
      // The first failure ends the loop; folders already handed to the launcher stay open.
      if (auto opened = launcher->open_uri(uri); !opened) return std::unexpected(opened.error().message);
    }
    return Json(nullptr);
  }
  return std::unexpected("opener." + std::string(operation) + " is not available in this build");
}

namespace {

// Runs `done` on the UI thread (the default main context).
void on_ui_thread(std::function<void()> done) {
  // GLib takes a plain function pointer and a data pointer, so the callable moves to the heap. The
  // destroy callback passed last deletes it, so nothing else may.
  auto* heap = new std::function<void()>(std::move(done));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Runs once. A source that stayed installed would call the function again and send a
        // second reply.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Nothing thrown may leave an updater worker: it becomes the call's failure.
template <class Work>
auto guarded(Work work) -> decltype(work()) {
  // An exception that leaves a thread's function ends the whole program. The work must return a
  // std::expected that holds an Error, so that the failure has the same type as a normal result.
  try {
    return work();
  } catch (const std::exception& e) {
    shell_log()->error("The updater failed unexpectedly: {}", e.what());
    return std::unexpected(Error{std::string("Erreur inattendue : ") + e.what()});
  }
}

// An empty date or empty notes become null, so the page has one test for "not given". The rid is
// what the page must send back to install this release.
Json release_answer(const updater::Release& release, std::string_view running, std::int64_t rid) {
  Json out;
  out["available"] = true;
  out["version"] = release.version.text();
  out["currentVersion"] = running;
  out["date"] = release.pub_date.empty() ? Json(nullptr) : Json(release.pub_date);
  out["body"] = release.notes.empty() ? Json(nullptr) : Json(release.notes);
  out["rid"] = rid;
  return out;
}

}  // namespace

// The network and the swap happen on a worker; the answer comes back to the
// UI thread, which alone touches the state.
void BuiltinServices::State::update(const std::shared_ptr<State>& self, std::string_view operation, const Json& args,
                                    BuiltinReply& reply) {
  // The reply comes in by reference and is moved only when a worker starts. Anything thrown before
  // that leaves it with call(), which answers the failure.
  if (!updater) {
    reply(std::unexpected(updater_unavailable));
    return;
  }
  if (operation != "check" && operation != "download_and_install") {
    reply(std::unexpected("updater." + std::string(operation) + " is not available in this build"));
    return;
  }
  // Weak on purpose: a worker with a strong reference could be the last owner, destroy State on
  // its own thread and so try to join itself.
  std::weak_ptr<State> weak = self;
  if (operation == "check") {
    // The copied updater pointer keeps the updater alive for the callback below, which may run
    // after State is gone.
    workers.emplace_back([weak, updater = updater, reply = std::move(reply)](std::stop_token stop) mutable {
      auto found = guarded([&] { return updater->check(stop); });
      on_ui_thread([weak, found = std::move(found), reply = std::move(reply), updater]() mutable {
        if (!found) return reply(std::unexpected(found.error().message));
        // Three outcomes: a failure, an empty result when nothing newer exists (null for the
        // page), or a release, which gets a rid.
        if (!*found) return reply(Json(nullptr));
        std::int64_t rid = 0;
        // If the services are gone, the page is still answered, with rid 0, but the release is not
        // kept.
        if (auto state = weak.lock()) {
          rid = state->next_release_rid++;
          state->releases.emplace(rid, **found);
        }
        reply(release_answer(**found, updater->running_version().text(), rid));
      });
    });
    return;
  }
  const Json* rid = find_arg(args, "rid");
  if (rid == nullptr) throw CallFailure{"Missing argument `rid`"};
  if (!rid->is_number_integer()) invalid_argument("rid", "the rid of a checked update");
  // Only releases found by an earlier check are here, so the page cannot name a version of its
  // own. Entries stay after use, so the same rid can be tried again when an install fails.
  auto found = releases.find(rid->get<std::int64_t>());
  if (found == releases.end()) throw CallFailure{"No checked update has the rid " + rid->dump()};
  // The release is copied because the map belongs to the UI thread. No reference to State is
  // needed, as an install changes nothing in it.
  workers.emplace_back(
      [release = found->second, updater = updater, reply = std::move(reply)](std::stop_token stop) mutable {
        auto installed = guarded([&] { return updater->download_and_install(release, stop); });
        on_ui_thread([installed = std::move(installed), reply = std::move(reply)]() mutable {
          if (!installed) return reply(std::unexpected(installed.error().message));
          reply(Json(nullptr));
        });
      });
}

BuiltinServices::BuiltinServices(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Callbacks hold only weak references, so this normally destroys State and waits for running
// workers to end. Answers already queued for the UI thread do not depend on State and still go
// out.
BuiltinServices::~BuiltinServices() = default;

// A failure drops any earlier updater and keeps its message as the answer to later calls. Workers
// already running go on with their own reference.
void BuiltinServices::set_updater(Result<std::unique_ptr<updater::Updater>> made) {
  if (made) {
    state_->updater = std::move(*made);
  } else {
    state_->updater.reset();
    state_->updater_unavailable = made.error().message;
  }
}

Result<std::unique_ptr<BuiltinServices>> BuiltinServices::create(std::filesystem::path app_data_dir,
                                                                 const std::filesystem::path& state_dir) {
  return create(std::move(app_data_dir), state_dir, make_system_launcher());
}

// All checks come before State is built, so a failure here leaves nothing behind.
Result<std::unique_ptr<BuiltinServices>> BuiltinServices::create(std::filesystem::path app_data_dir,
                                                                 const std::filesystem::path& state_dir,
                                                                 std::unique_ptr<Launcher> launcher) {
  if (app_data_dir.empty() || !app_data_dir.is_absolute()) {
    return fail("The application data folder must be an absolute path: \"" + app_data_dir.string() + "\"");
  }
  if (state_dir.empty() || !state_dir.is_absolute()) {
    return fail("The state folder must be an absolute path: \"" + state_dir.string() + "\"");
  }
  // The page's store may write anywhere inside the data folder, so what it
  // must not change cannot live there.
  const auto relative = state_dir.lexically_normal().lexically_relative(app_data_dir.lexically_normal());
  // Compares the text of the paths, so neither folder needs to exist yet. With data in /d/app, the
  // state folder /d/state gives "../state" and passes; /d/app/state gives "state" and /d/app
  // itself gives ".", and both are refused.
  if (!relative.empty() && *relative.begin() != "..") {
    return fail("The state folder must not lie inside the application data folder");
  }
  if (!launcher) return fail("The opener needs a launcher");
  auto state = std::make_shared<State>(std::move(app_data_dir), state_dir, std::move(launcher));
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<BuiltinServices>(new BuiltinServices(std::move(state)));
}

void BuiltinServices::call(std::string_view service, std::string_view operation, const Json& args, BuiltinHost& host,
                           BuiltinReply reply) {
  // Comes before any argument is read or any state is touched, so a refused call has no effect
  // beyond its failure reply.
  if (!config::is_granted(config::kGrantedWindow, service, operation)) {
    reply(std::unexpected(config::refusal_text(service, operation)));
    return;
  }
  const std::string name = std::string(service) + "." + std::string(operation);
  // Each path that goes on past the handlers below must fill this, since it is dereferenced at the
  // end; the other branches return.
  std::optional<Answer> answer;
  try {
    if (service == "app") {
      answer = state_->app(operation);
    } else if (service == "store") {
      answer = state_->store(operation, args);
    } else if (service == "resources") {
      answer = state_->resources(operation, args);
    } else if (service == "opener") {
      answer = state_->open(operation, args);
    } else if (service == "updater") {
      // Answers later, from the worker.
      state_->update(state_, operation, args, reply);
      // By now update() has replied or has handed the reply to a worker, so answering again would
      // break the rule of one reply per call.
      return;
    } else if (service == "process") {
      // Answer first: the restart tears the page down.
      reply(Json(nullptr));
      host.request_restart();
      return;
    } else if (service == "dialog") {
      // Answers later, when the user has closed the dialog.
      std::weak_ptr<State> weak = state_;
      // The dialog may still be open when the services are destroyed. The choice is then not
      // noted, but the page still gets its answer.
      FolderPicked remember = [weak](const std::filesystem::path& folder) {
        auto state = weak.lock();
        if (!state) return;
        // Failing to write the list is only logged: the user did choose the folder, so the page
        // still gets its path.
        if (auto saved = state->opener.allow_picked_folder(folder); !saved) {
          shell_log()->warn("The picked folder is allowed for this launch only: {}", saved.error().message);
        }
      };
      show_dialog(operation, dialog_options(args), host.parent_window(), std::move(remember), reply);
      return;
    } else {
      // Reached when the manifest grants a service that has no branch above.
      answer = std::unexpected(name + " is not available in this build");
    }
  } catch (const CallFailure& failure) {
    // A wrong argument is the page's mistake and goes back without a log entry; other exceptions
    // are unexpected and are logged as well.
    answer = std::unexpected(name + ": " + failure.text);
  } catch (const std::exception& error) {
    shell_log()->error("{} failed: {}", name, error.what());
    answer = std::unexpected(name + " failed: " + error.what());
  }
  if (reply) reply(std::move(*answer));
}

}  // namespace voxadeo::shell
