// voxadeo-cli burn: subtitles a person already has, burned into the video
// and/or added as its track, without the service.

#include "cli/burn.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "cli/help_flag.hpp"
#include "cli/progress_bar.hpp"
#include "cli/quiet_terminal.hpp"
#include "cli/stop_on_signals.hpp"
#include "core/subtitle_burn.hpp"
#include "ffmpeg/burn_in_style.hpp"
#include "ffmpeg/status.hpp"

namespace voxadeo::cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kFailureTailLines = 15;

constexpr std::string_view kBurnHelp =
    R"(Usage: voxadeo-cli burn VIDEO SUBTITLES.srt --out DIR [--track] [--no-burn]
                           [--style WORDS] [--verbose]

Burns the cues of SUBTITLES.srt (a SubRip file you already have, edited or
not) into a copy of VIDEO, in the folder DIR. Nothing is transcribed or
translated, and no key is needed. The outputs are named as those of
`translate`: NAME_YYYYMMDD_HHMMSS_fr.mp4 (and NAME_..._fr_piste.mp4 for the
track).

  --out DIR        destination folder (created if missing)
  --track          also a copy of the video with the cues as a subtitle track
  --no-burn        only the track (with --track)
  --style WORDS    the burned subtitles' look, words separated by commas:
                   small|medium|large, bottom|top, outline|box
                   (default: medium,bottom,outline)
  --verbose        every log line and FFmpeg's own output on standard error
  -h, --help       this text

A SubRip file that does not read is refused before anything is made, with
the line where it breaks. The last line of standard output is the JSON
answer with the paths written.
Exit status: 0 done, 1 failed, 2 usage error, 130 or 143 cancelled by Ctrl+C
or SIGTERM (the files of the run are removed).
)";

// Once parse() returns it, the three paths are absolute and at least one of `burn` and `track` is
// true.
struct BurnArgs {
  std::string video;
  std::string subtitles;
  std::string out;
  bool track = false;
  bool burn = true;
  bool verbose = false;
  BurnInStyle style;
};

// Gives nothing on a usage error and puts the reason in `problem`, for run_burn() to print. Only
// the words are checked here, not whether the files exist.
std::optional<BurnArgs> parse(int argc, char** argv, std::string& problem) {
  BurnArgs args;
  std::vector<std::string> files;
  // argv[0] is the program and argv[1] the command, so the arguments start at 2.
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--track") {
      args.track = true;
    } else if (a == "--no-burn") {
      args.burn = false;
    } else if (a == "--verbose") {
      args.verbose = true;
    } else if (a == "--out" || a == "--style") {
      if (i + 1 >= argc) {
        problem = a == "--out" ? "--out needs a folder" : "--style needs words such as large,top,box";
        return std::nullopt;
      }
      // Moves past the value as well, so that the next turn does not take it for a file.
      const std::string_view value = argv[++i];
      if (a == "--out") {
        args.out = value;
        continue;
      }
      auto style = parse_burn_in_style(value);
      if (!style) {
        problem = "--style: " + style.error().message;
        return std::nullopt;
      }
      args.style = *style;
    } else if (a.starts_with("--")) {
      problem = "unknown option " + std::string(a);
      return std::nullopt;
    } else {
      files.emplace_back(a);
    }
  }
  // Counted after the loop, so options may stand before, between or after the two files.
  if (files.size() != 2 || args.out.empty()) {
    problem = "usage: voxadeo-cli burn VIDEO SUBTITLES.srt --out DIR [--track] [--no-burn] [--style WORDS] [--verbose]";
    return std::nullopt;
  }
  if (!args.burn && !args.track) {
    problem = "--no-burn leaves nothing to make: add --track";
    return std::nullopt;
  }
  args.video = files[0];
  args.subtitles = files[1];
  // Relative paths are resolved against the current directory, then normalised as text, without
  // following links: in /work, "clips/../a.mp4" becomes "/work/a.mp4".
  for (std::string* path : {&args.video, &args.subtitles, &args.out}) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(*path, ec);
    if (ec) {
      problem = "cannot resolve " + *path + ": " + ec.message();
      return std::nullopt;
    }
    *path = absolute.lexically_normal().string();
  }
  return args;
}

}  // namespace

int run_burn(int argc, char** argv) {
  // Comes before parsing, so help is given even when the other arguments are incomplete.
  if (asks_for_help(argc, argv)) {
    std::cout << kBurnHelp;
    return kExitOk;
  }
  // Stays in scope to the end: its token serves both the FFmpeg check and the burn, and first() is
  // still asked after a cancellation.
  StopOnSignals signals;
  const std::stop_token stop = signals.token();
  std::string problem;
  const auto args = parse(argc, argv, problem);
  if (!args) {
    std::cerr << "voxadeo-cli: " << problem << '\n';
    return kExitUsage;
  }

  // Standard error is tested because the bar belongs there; sending the JSON on standard output to
  // a file does not turn the bar off.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::unique_ptr<QuietTerminal> quiet;
  if (terminal && !args->verbose) {
    // A failed start is not fatal: `quiet` stays null, the bar uses stderr and the log sink is
    // left alone.
    if (auto started = QuietTerminal::start()) quiet = std::move(*started);
  }
  // Declared after `quiet` and therefore destroyed before it, while the stream it may draw on is
  // still there.
  ProgressBar bar(quiet ? quiet->terminal() : stderr, terminal);
  if (quiet) logging::set_sink(make_bar_log_sink(bar, spdlog::level::warn));
  // Ends the bar, then takes away the log sink built on it, then restores the terminal. Every path
  // below calls this before it prints or returns, so messages do not land in the middle of the
  // bar.
  const auto back_to_stderr = [&] {
    bar.finish();
    if (!quiet) return;
    logging::set_sink(nullptr);
    quiet->restore();
  };

  AppState state;
  const bool have_ffmpeg = ffmpeg_status(state, ffmpeg::default_discovery(), stop).installed;
  // Asked before the result is used, because a check cut short by a stop could otherwise be
  // reported as FFmpeg not being installed.
  if (stop.stop_requested()) {
    back_to_stderr();
    return cancelled(signals.first());
  }
  if (!have_ffmpeg) {
    back_to_stderr();
    std::cerr << "voxadeo-cli: FFmpeg not installed (install it with your package manager, e.g. apt install ffmpeg)\n";
    return kExitFailed;
  }

  BurnEnv env{state, bar};
  // The burned copy and the track are independent choices; parse() has already refused a request
  // for neither.
  const BurnSubtitlesRequest request{.video_path = args->video,
                                     .subtitles_path = args->subtitles,
                                     .output_dir = args->out,
                                     .burn_in = args->burn,
                                     .subtitle_track = args->track,
                                     .style = args->style};
  auto result = burn_existing_subtitles(request, env, stop);
  back_to_stderr();
  if (!result) {
    // A cancellation comes back as an error with a fixed value. It is told apart here so that the
    // exit status reflects the signal instead of being 1.
    if (result.error() == kProcessingCancelled) return cancelled(signals.first());
    std::cerr << "voxadeo-cli: " << result.error() << '\n';
    // Exists only on a terminal without --verbose, so the last 15 lines are asked for only in that
    // case. The object is still usable after restore().
    if (quiet) {
      if (auto lines = quiet->last_lines(kFailureTailLines); !lines.empty()) {
        std::cerr << "Last lines of FFmpeg's output (--verbose shows everything):\n";
        for (const auto& line : lines) std::cerr << "  " << line << '\n';
      }
    }
    return kExitFailed;
  }
  // Errors go to standard error, so a script can read the answer from standard output alone.
  std::cout << json_text(result->to_json()) << '\n';
  return kExitOk;
}

}  // namespace voxadeo::cli
