// voxadeo: the application window. Start-up order: logging, the built-in
// services, the shared state, the command dispatcher, then the window's event
// loop on the main thread until the window closes or a restart is asked for.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "base/platform_dirs.hpp"
#include "config/app_config.hpp"
#include "config/updater_config.hpp"
#include "core/commands.hpp"
#include "core/dispatcher.hpp"
#include "core/startup.hpp"
#include "shell/bridge.hpp"
#include "shell/restart.hpp"
#include "shell/window_shell.hpp"
#include "types/app_state.hpp"

namespace {

using namespace voxadeo;

// Exit status of a start-up that could not build the window or whose event
// loop failed.
constexpr int kExitStartupFailed = 101;

// How long closing may take before the process ends regardless.
constexpr auto kShutdownGrace = std::chrono::seconds(20);

struct LaunchFlags {
  bool automation = false;
};

LaunchFlags parse_flags(const std::vector<std::string>& args) {
  LaunchFlags flags;
  // Everything else on the command line is ignored.
#if VOXADEO_AUTOMATION
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--automation") flags.automation = true;
  }
#else
  (void)args;
#endif
  return flags;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Window tests check a restart without starting a second window: in
// automation mode, the restarted process only records how it was started.
// The program people run (voxadeo) has no automation mode at all; only the
// test build (voxadeo-automation) compiles this in.
bool write_restart_marker_if_asked([[maybe_unused]] const LaunchFlags& flags,
                                   [[maybe_unused]] const std::vector<std::string>& args,
                                   [[maybe_unused]] const std::string& restarted_from) {
#if !VOXADEO_AUTOMATION
  return false;
#else
  const std::string marker = env_or_empty("VOXADEO_TEST_RESTART_MARKER");
  if (!flags.automation || marker.empty() || restarted_from.empty()) return false;
  Json record;
  record["restarted_from"] = restarted_from;
  record["args"] = std::vector<std::string>(args.begin() + 1, args.end());
  std::ofstream(marker) << json_text(record) << '\n';
  return true;
#endif
}

std::filesystem::path cache_dir(const std::filesystem::path& app_data) {
  std::string xdg = env_or_empty("XDG_CACHE_HOME");
  if (!xdg.empty() && xdg.front() == '/') return std::filesystem::path(xdg) / "com.voxadeo.app";
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return std::filesystem::path(home) / ".cache" / "com.voxadeo.app";
  return app_data / "cache";
}

#if VOXADEO_HAVE_BUILTIN_SERVICES
// The update address and key are the build's own. Only the test build, in
// automation mode, may be pointed at a loopback server with a throw-away key
// and that server's certificate.
updater::UpdaterSettings updater_settings([[maybe_unused]] const LaunchFlags& flags) {
  updater::UpdaterSettings settings{
      .manifest_url = config::update_manifest_url(),
      .public_key = std::string(config::kUpdatePublicKey),
      .running_version = std::string(config::kVersion),
      .executable = shell::executable_path(),
  };
#if VOXADEO_AUTOMATION
  if (flags.automation) {
    if (std::string url = env_or_empty("VOXADEO_TEST_UPDATE_URL"); !url.empty()) {
      settings.manifest_url = url;
      settings.public_key = env_or_empty("VOXADEO_TEST_UPDATE_PUBKEY");
      settings.https.ca_file = env_or_empty("VOXADEO_TEST_UPDATE_CA_FILE");
    }
  }
#endif
  return settings;
}
#endif

[[noreturn]] void startup_failed(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
               why.data());
  std::fflush(stderr);
  std::_Exit(kExitStartupFailed);
}

// Ends the process if closing hangs (a worker that ignores its stop request),
// rather than leaving an invisible process behind.
class ShutdownWatchdog {
 public:
  ShutdownWatchdog()
      : thread_([this](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, stop, kShutdownGrace, [&] { return stop.stop_requested(); })) {
            logging::core()->error("Closing took longer than {} s; ending the process",
                                   std::chrono::seconds(kShutdownGrace).count());
            std::_Exit(1);
          }
        }) {}

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const LaunchFlags flags = parse_flags(args);
  const std::string restarted_from = env_or_empty(shell::kRestartedFromEnv);
  ::unsetenv(shell::kRestartedFromEnv);
  // The window never uses a key from the environment; what it starts (the
  // file manager, a browser, its own restart) must not inherit one either.
  ::unsetenv("VOXADEO_API_KEY");
  if (write_restart_marker_if_asked(flags, args, restarted_from)) return 0;
  shell::remember_executable();

  logging::init();
  logging::write_to_app_log("voxadeo");
  start_core();
  if (!restarted_from.empty()) logging::core()->info("Restarted by process {}", restarted_from);

  auto app_data = platform::app_data_dir();
  if (!app_data) startup_failed("error while building the application context", app_data.error().message);

  shell::BuiltinServices* services = nullptr;
#if VOXADEO_HAVE_BUILTIN_SERVICES
  std::unique_ptr<shell::BuiltinServices> owned_services;
  auto state_dir = platform::app_state_dir();
  if (!state_dir) startup_failed("error while building the application context", state_dir.error().message);
  if (auto created = shell::BuiltinServices::create(*app_data, *state_dir)) {
    owned_services = std::move(*created);
    services = owned_services.get();
    services->set_updater(updater::Updater::create(updater_settings(flags)));
  } else {
    logging::core()->error("The built-in services are unavailable: {}", created.error().message);
  }
#endif

  AppState state;
  shell::UiEventSink events;
  Dispatcher dispatcher(build_command_table(), state, events);

  shell::ShellOptions options;
  options.automation = flags.automation;
#if VOXADEO_DEV_SERVER
  options.dev_server = true;
#endif
#if VOXADEO_AUTOMATION
  if (flags.automation) {
    if (std::string dir = env_or_empty("VOXADEO_TEST_ASSETS_DIR"); !dir.empty()) options.assets_dir = dir;
  }
#endif
  options.data_dir = *app_data / "webview";
  options.cache_dir = cache_dir(*app_data);

  auto window = shell::WindowShell::create(options, dispatcher, events, services);
  if (!window) {
    dispatcher.shutdown();
    startup_failed("error while building the application context", window.error().message);
  }
  auto exit = (*window)->run();

  {
    ShutdownWatchdog watchdog;
    events.detach();
    dispatcher.shutdown();
    window->reset();
  }
  if (!exit) startup_failed("error while running the application", exit.error().message);

  if (*exit == shell::ShellExit::RestartRequested) {
    logging::core()->info("Restarting");
    const Error failed = shell::restart_process(args);
    logging::core()->error("{}", failed.message);
    return 1;
  }
  logging::core()->info("Window closed; exiting");
  return 0;
}

}  // namespace

// What nothing handled (memory exhausted, a logger that cannot open) ends the
// application as a failed start with its message, not as an abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    startup_failed("error while running the application", error.what());
  } catch (...) {
    startup_failed("error while running the application", "unexpected failure");
  }
}
