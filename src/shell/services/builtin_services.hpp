#pragma once
// The shell's built-in services behind the page's "shell:<service>.<operation>"
// calls: the persisted key-value store, file and message dialogs, the opener,
// the process restart and the application's information.
//
// Operations and their arguments (JSON object `args`; the reply is the JSON
// result or one failure string):
//
//   app|version, app|name, app|identifier        {}  -> "1.4.0", "Voxadeo", "com.voxadeo.app"
//   app|shell_version                            {}  -> the web engine's version, "2.50.6"
//   app|bundle_type                              {}  -> null (no installer package marks this build)
//   app|supports_multiple_windows                {}  -> true
//   app|register_listener, app|remove_listener   {...} -> null (no application events on the desktop)
//
//   store|load       {path, defaults?: object, createNew?: bool} -> rid (number);
//                    the options may also come as {path, options: {defaults, createNew}};
//                    the same path answers the same rid while it is open; a
//                    missing file gives an empty store (or the defaults)
//   store|get_store  {path}              -> rid, or null when not loaded
//   The others take the store as {rid} or {path} (a path not yet loaded is
//   loaded with no options):
//   store|set        {rid|path, key, value} -> null
//   store|get        {rid|path, key}        -> the value, or null when absent
//   store|has        {rid|path, key}        -> bool
//   store|delete     {rid|path, key}        -> bool (whether the key was there)
//   store|clear, store|reset                -> null (reset returns to the defaults)
//   store|keys -> [text], store|values -> [value], store|entries -> [[key, value]],
//   store|length -> number
//   store|reload     -> null (re-reads the file; on failure the content stays)
//   store|save       -> null (writes the file atomically)
//   Store paths are relative to the application data folder ("settings.json").
//   resources|close  {rid} -> null (forgets a store without saving it)
//
//   dialog|open      {options?: {...}} or the options themselves:
//                    {title?, defaultPath?, filters?: [{name, extensions: ["mp4", ...]}],
//                     multiple?: bool, directory?: bool, canCreateDirectories?: bool}
//                    -> a path, an array of paths when multiple, or null when cancelled.
//                    Folders chosen here may then be opened by opener|open_path.
//   dialog|save      {title?, defaultPath?, filters?, canCreateDirectories?} -> a path or null
//   dialog|message   {message, title?, kind?: "info"|"warning"|"error",
//                     buttons?: "Ok"|"OkCancel"|"YesNo", okLabel?, cancelLabel?}
//                    -> true when answered OK or Yes, false otherwise
//
//   opener|open_path           {path, with?: null} -> null
//   opener|reveal_item_in_dir  {path} or {paths: [...]} -> null (opens the folder holding each)
//                    Only for a folder picked through dialog|open, in this
//                    launch or an earlier one (remembered in the state
//                    folder, which the page cannot write); anything else
//                    fails, whatever "settings.json" holds.
//   opener|open_url            {url, with?: null}  -> null; only "mailto:*",
//                    "tel:*", "http://*" and "https://*" addresses.
//
//   process|restart  {} -> null, then the host restarts the application.
//   updater|check    {} -> null when no newer version is published, else
//                    {available: true, version, currentVersion, date, body, rid}
//   updater|download_and_install  {rid} -> null once the new version is
//                    installed (downloaded, its signature verified, swapped in)
//   updater|download, updater|install  -> not offered: one step or none.
//   Both run on a worker thread and answer on the UI thread. A build without
//   an update address answers "Les mises à jour ne sont pas configurées dans
//   cette version."; an installation the package manager owns answers
//   "Installée par le gestionnaire de paquets : mettez-la à jour avec lui.".
//   Every other granted operation fails with "<service>.<operation> is not
//   available in this build"; an operation outside the permission manifest
//   fails with config::refusal_text().

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "shell/services/opener.hpp"
#include "updater/updater.hpp"

typedef struct _GtkWindow GtkWindow;

namespace voxadeo::shell {

using Json = nlohmann::ordered_json;
using BuiltinReply = std::function<void(std::expected<Json, std::string>)>;

// The store file the page keeps its settings in.
inline constexpr std::string_view kSettingsStore = "settings.json";

// What the services need from the window.
class BuiltinHost {
 public:
  virtual ~BuiltinHost() = default;
  // The parent of dialogs; may be null.
  virtual GtkWindow* parent_window() = 0;
  // Quit the loop, clean up and start the program again.
  virtual void request_restart() = 0;
};

class BuiltinServices {
 public:
  // `app_data_dir`: where "settings.json" lives (platform::app_data_dir()).
  // `state_dir`: the native side's own folder (platform::app_state_dir()),
  // outside `app_data_dir`: it remembers the folders picked in the dialog.
  [[nodiscard]] static Result<std::unique_ptr<BuiltinServices>> create(std::filesystem::path app_data_dir,
                                                                       const std::filesystem::path& state_dir);
  // With the opener's launcher replaced (tests).
  [[nodiscard]] static Result<std::unique_ptr<BuiltinServices>> create(std::filesystem::path app_data_dir,
                                                                       const std::filesystem::path& state_dir,
                                                                       std::unique_ptr<Launcher> launcher);

  BuiltinServices(const BuiltinServices&) = delete;
  BuiltinServices& operator=(const BuiltinServices&) = delete;
  ~BuiltinServices();

  // The updater the page's updater calls use, or the failure they answer
  // (by default: no update address in this build). On the UI thread, before
  // the first call.
  void set_updater(Result<std::unique_ptr<updater::Updater>> updater);

  // On the UI thread. `reply` is called exactly once, on the UI thread,
  // possibly later (dialogs). A dialog still open when the services go away
  // still answers.
  void call(std::string_view service, std::string_view operation, const Json& args, BuiltinHost& host,
            BuiltinReply reply);

 private:
  struct State;
  explicit BuiltinServices(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace voxadeo::shell
