#pragma once
// The application window as the rest of the program sees it. One backend per
// platform implements it, chosen at compile time (GTK + WebKitGTK on Linux).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "error/result.hpp"
#include "shell/bridge.hpp"

#if VOXADEO_HAVE_BUILTIN_SERVICES
#include "shell/services/builtin_services.hpp"
#else
namespace voxadeo::shell {
class BuiltinServices;
}
#endif

namespace voxadeo::shell {

struct ShellOptions {
  // Development builds only: load the Vite server instead of the embedded
  // front end.
  bool dev_server = false;
  // The test build (voxadeo-automation) only: let WebKitWebDriver drive the
  // window. Ignored by the program people run, which has no such mode.
  bool automation = false;
  // Serve the front end from this folder instead of the embedded assets
  // (window tests, automation mode of the test build only).
  std::optional<std::filesystem::path> assets_dir;
  // Where the web view keeps its storage (localStorage) and its cache.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

enum class ShellExit { WindowClosed, RestartRequested };

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // Builds the window and its web view, hidden, with the bridge wired to
  // `dispatcher`, the core's events to the page through `events`, and the
  // built-in services (`services` may be null: their calls then fail).
  [[nodiscard]] static Result<std::unique_ptr<WindowShell>> create(const ShellOptions& options, Dispatcher& dispatcher,
                                                                   UiEventSink& events, BuiltinServices* services);

  // Shows the window, loads the page and runs the event loop on the calling
  // thread until the window closes or the page asks for a restart.
  [[nodiscard]] virtual Result<ShellExit> run() = 0;
};

}  // namespace voxadeo::shell
