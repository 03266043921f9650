/*
 * Decides which built-in shell operations the page may call and words the refusal for the rest.
 * Each service has a fixed array of operation names, and a manifest table pairs the service name
 * with a view of its array. A call is checked by window label first, then by service, then by
 * operation, and whatever falls through is denied. Everything is compile-time constant data, so
 * there is no state to set up and no order of calls to keep.
 */
#pragma once
// The permission manifest: which built-in shell operations the page of the
// window "main" may call. The application's own commands need no grant.
// Anything not listed here is refused, quitting among them.

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

namespace voxadeo::config {

// One manifest row. Both members are views that own nothing, so they must point at storage that
// outlives the row, as the namespace-scope arrays and literals here do.
struct ServiceGrant {
  std::string_view service;
  std::span<const std::string_view> operations;
};

namespace grants {

inline constexpr std::string_view kApp[] = {
    "version",         "name",
    "identifier",      "shell_version",
    "bundle_type",     "register_listener",
    "remove_listener", "supports_multiple_windows",
};

inline constexpr std::string_view kEvent[] = {"listen", "unlisten", "emit", "emit_to"};

// Read-only queries plus the one internal maximise toggle: nothing that moves,
// resizes, retitles, creates or closes a window.
inline constexpr std::string_view kWindow[] = {
    "get_all_windows",
    "title",
    "theme",
    "scale_factor",
    "inner_position",
    "outer_position",
    "inner_size",
    "outer_size",
    "is_fullscreen",
    "is_minimized",
    "is_maximized",
    "is_focused",
    "is_decorated",
    "is_resizable",
    "is_maximizable",
    "is_minimizable",
    "is_closable",
    "is_visible",
    "is_enabled",
    "is_always_on_top",
    "current_monitor",
    "primary_monitor",
    "available_monitors",
    "monitor_from_point",
    "cursor_position",
    "activity_name",
    "scene_identifier",
    "internal_toggle_maximize",
};

inline constexpr std::string_view kWebview[] = {
    "get_all_webviews",
    "webview_position",
    "webview_size",
    "internal_toggle_devtools",
};

inline constexpr std::string_view kImage[] = {"new", "from_bytes", "from_path", "rgba", "size"};

// Names count only within their own service: "is_enabled" appears here and under window, and
// dropping one leaves the other granted.
inline constexpr std::string_view kMenu[] = {
    "new",
    "create_default",
    "append",
    "prepend",
    "insert",
    "remove",
    "remove_at",
    "items",
    "get",
    "popup",
    "text",
    "set_text",
    "is_enabled",
    "set_enabled",
    "is_checked",
    "set_checked",
    "set_accelerator",
    "set_icon",
    "set_as_app_menu",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_as_help_menu_for_nsapp",
};

inline constexpr std::string_view kTray[] = {
    "new",         "get_by_id", "remove_by_id", "set_icon",          "set_icon_as_template",        "set_menu",
    "set_tooltip", "set_title", "set_visible",  "set_temp_dir_path", "set_show_menu_on_left_click",
};

inline constexpr std::string_view kPath[] = {
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute",
};

inline constexpr std::string_view kResources[] = {"close"};

// "message" also serves questions and confirmations.
inline constexpr std::string_view kDialog[] = {"open", "save", "message"};

// A grant here covers the operation name alone. is_granted never sees the URL, so matching it
// against kOpenerUrlScope is a separate step for the caller.
inline constexpr std::string_view kOpener[] = {"open_url", "reveal_item_in_dir", "open_path"};

inline constexpr std::string_view kProcess[] = {"restart"};

inline constexpr std::string_view kStore[] = {
    "load",  "get_store", "get",    "set",     "has",    "delete", "clear",
    "reset", "keys",      "values", "entries", "length", "reload", "save",
};

inline constexpr std::string_view kUpdater[] = {"check", "download", "install", "download_and_install"};

}  // namespace grants

// The one window the grants apply to.
inline constexpr std::string_view kGrantedWindow = "main";

// The size is written out: a fifteenth row needs 15 here or it will not compile, while a removed
// row would leave an empty one that grants nothing.
inline constexpr std::array<ServiceGrant, 14> kPermissionManifest{{
    {"app", grants::kApp},
    {"event", grants::kEvent},
    {"window", grants::kWindow},
    {"webview", grants::kWebview},
    {"image", grants::kImage},
    {"menu", grants::kMenu},
    {"tray", grants::kTray},
    {"path", grants::kPath},
    {"resources", grants::kResources},
    {"dialog", grants::kDialog},
    {"opener", grants::kOpener},
    {"process", grants::kProcess},
    {"store", grants::kStore},
    {"updater", grants::kUpdater},
}};

// URLs the opener may hand to the system; "*" matches any run of characters.
inline constexpr std::array<std::string_view, 4> kOpenerUrlScope{"mailto:*", "tel:*", "http://*", "https://*"};

// Matching is exact and case-sensitive, with no wildcards. For ("main", "process", "exit") the
// label passes, the process row is found, its only entry is "restart", and the answer is false.
[[nodiscard]] constexpr bool is_granted(std::string_view window_label, std::string_view service,
                                        std::string_view operation) {
  if (window_label != kGrantedWindow) return false;
  for (const ServiceGrant& grant : kPermissionManifest) {
    if (grant.service != service) continue;
    // The first row with the service name settles the answer, so a second row for the same service
    // would never be read; new operations belong in the existing array.
    return std::ranges::find(grant.operations, operation) != grant.operations.end();
  }
  return false;
}

// The failure string a refused call rejects with.
[[nodiscard]] inline std::string refusal_text(std::string_view service, std::string_view operation) {
  std::string permission;
  permission.reserve(operation.size());
  // Only the permission name gets hyphens; the operation keeps its underscores. For "window" and
  // "set_title" the text starts with "window.set_title" and ends with "window:allow-set-title".
  for (char c : operation) permission.push_back(c == '_' ? '-' : c);
  std::string text;
  text.append(service).append(".").append(operation);
  text.append(" not allowed. Permissions associated with this command: ");
  text.append(service).append(":allow-").append(permission);
  return text;
}

}  // namespace voxadeo::config
