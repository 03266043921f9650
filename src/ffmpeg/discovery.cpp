/*
 * Locates an ffmpeg executable by running candidates and reading the filter list they print.
 * discover() asks the configured local path first and falls back to find_in_path(), which walks
 * the fixed candidates and then PATH. On both routes a candidate must exist and then pass
 * check_capabilities(); the first to pass wins, and is_system records which route found it.
 * Nothing is cached here, so each search starts the candidate processes again.
 */
#include "ffmpeg/discovery.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "base/logging.hpp"
#include "base/platform_dirs.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"

namespace voxadeo::ffmpeg {
namespace {

namespace fs = std::filesystem;

// The space on each side keeps a longer name that merely contains the word from matching.
constexpr std::string_view kSubtitlesFilter = " subtitles ";

// "Its metadata can be read": a dangling link or an unreadable folder counts
// as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

const DiscoveryOptions& default_discovery() {
  // Built once, on the first call, so the returned reference stays valid. The local path is stored
  // as a function, not a value: the configuration folder is looked up at each search.
  static const DiscoveryOptions options{
#ifdef __APPLE__
      .fixed_candidates = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"},
#else
      .fixed_candidates = {"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"},
#endif
      .local_path = get_ffmpeg_path,
  };
  return options;
}

Result<fs::path> get_ffmpeg_path() {
  auto config = platform::config_dir();
  if (!config) return fail("Failed to get config directory");
  return *config / "Voxadeo" / "bin" / "ffmpeg";
}

fs::path runnable(const fs::path& path) {
  // "ffmpeg" becomes "./ffmpeg", while "bin/ffmpeg" and "/usr/bin/ffmpeg" already hold a slash and
  // pass unchanged.
  if (path.native().find('/') == std::string::npos) return fs::path(".") / path;
  return path;
}

bool check_capabilities(const fs::path& candidate, std::stop_token stop) {
  auto log = logging::ffmpeg();
  log->info("🔍 Checking FFmpeg capabilities for {}", text::debug_quoted(candidate.native()));
  auto run = Process::run(
      {
          .program = runnable(candidate),
          .args = {"-filters"},
          .stdin_mode = InputMode::Null,
          .stdout_mode = OutputMode::Capture,
          .stderr_mode = OutputMode::Capture,
      },
      stop);
  if (!run) {
    log->warn("❌ Failed to run FFmpeg check: {}", run.error().message);
    return false;
  }
  // The exit status is not looked at: the filter list is what matters.
  if (text::to_utf8_lossy(run->out).find(kSubtitlesFilter) != std::string::npos) {
    log->info("✅ FFmpeg has subtitle support");
    return true;
  }
  log->warn("❌ FFmpeg missing subtitle filter (libass)");
  return false;
}

std::optional<fs::path> find_in_path(const DiscoveryOptions& options, std::stop_token stop) {
  auto log = logging::ffmpeg();
  for (const auto& candidate : options.fixed_candidates) {
    // Testing for existence first avoids starting a process, and logging a warning, for each
    // location that is simply absent.
    if (entry_exists(candidate) && check_capabilities(candidate, stop)) {
      log->info("✅ Valid system FFmpeg found in explicit path: {}", text::debug_quoted(candidate.native()));
      return candidate;
    }
  }

  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) return std::nullopt;
  const std::string_view value(path_env);
  std::size_t begin = 0;
  for (;;) {
    const std::size_t colon = value.find(':', begin);
    // With "/a::/b" the passes give "/a", then an empty element (begin and colon both 3) whose
    // candidate is plain "ffmpeg", then "/b", where npos as the length takes the rest. A PATH that
    // is set but empty still gives one pass, with the empty element.
    const std::string_view dir = value.substr(begin, colon == std::string_view::npos ? colon : colon - begin);
    const fs::path candidate = fs::path(dir) / "ffmpeg";
    if (entry_exists(candidate) && check_capabilities(candidate, stop)) {
      log->info("✅ Valid system FFmpeg found in PATH: {}", text::debug_quoted(candidate.native()));
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    begin = colon + 1;
  }
  return std::nullopt;
}

std::optional<FFmpegManager> discover(const DiscoveryOptions& options, std::stop_token stop) {
  if (options.local_path) {
    // A missing configuration folder is no error here: the test on `local` guards both
    // dereferences, and the search moves on to the system.
    if (auto local = options.local_path(); local && entry_exists(*local) && check_capabilities(*local, stop)) {
      return FFmpegManager{.path = *local, .is_system = false};
    }
  }
  if (auto system = find_in_path(options, stop)) {
    return FFmpegManager{.path = *system, .is_system = true};
  }
  return std::nullopt;
}

}  // namespace voxadeo::ffmpeg
