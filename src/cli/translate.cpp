// voxadeo-cli translate: process_video for people who live in a terminal.

#include "cli/translate.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "cli/help_flag.hpp"
#include "cli/key_file.hpp"
#include "cli/progress_bar.hpp"
#include "cli/quiet_terminal.hpp"
#include "cli/skip_done.hpp"
#include "cli/stop_on_signals.hpp"
#include "core/api_key_store.hpp"
#include "core/batch.hpp"
#include "core/pipeline.hpp"
#include "core/service_settings.hpp"
#include "ffmpeg/burn_in_style.hpp"
#include "ffmpeg/status.hpp"
#include "kairo/service_url.hpp"

namespace voxadeo::cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// Also answered for a folder that cannot be read or holds no video, because both are found before
// any work starts.
constexpr int kExitUsage = 2;

constexpr std::string_view kTranslateHelp =
    R"(Usage: voxadeo-cli translate VIDEO --out DIR [--srt] [--vtt] [--burn] [--track] [--verbose]
                                [--style WORDS] [--base-url URL] [--transcription-url URL]
                                [--audio-model NAME] [--text-model NAME] [--local]
                                [--api-key-file FILE] [--skip-done] [--grouped]
       voxadeo-cli translate VIDEO VIDEO... --out DIR [options]
       voxadeo-cli translate FOLDER --out DIR [options]

Makes French subtitles for the English speech of each VIDEO in the folder DIR.
A folder in place of a video stands for its videos (.mp4, .mov, .mkv, .avi),
in name order. Several videos are one batch: their FFmpeg work runs one job
at a time while the others wait on the service.

  --out DIR                  destination folder (created if missing)
  --srt                      a SubRip file (the default when no output is chosen)
  --vtt                      a WebVTT file
  --burn                     an MP4 copy of the video with the subtitles burned in
  --track                    a copy of the video with a French subtitle track
  --style WORDS              the burned subtitles' look, words separated by commas:
                             small|medium|large, bottom|top, outline|box
                             (default: medium,bottom,outline)
  --verbose                  every log line and FFmpeg's own output on standard error
  --base-url URL             the chat server (translation), e.g. http://127.0.0.1:8080/v1
  --transcription-url URL    the transcription server, when not the chat server
  --audio-model NAME         the transcription model
  --text-model NAME          the chat model
  --local                    on this computer: the application starts its own
                             speech and translation engines with the models
                             chosen in the settings (no key, no network)
  --api-key-file FILE        the API key from FILE (only its owner may read it,
                             as chmod 600 makes it), or from standard input with -
  --skip-done                leave out the videos a finished run with the same
                             outputs translated into DIR (recorded there in
                             .voxadeo-done.json); they are listed as "skipped"
  --grouped                  translate in groups of subtitles, one request per
                             group: far fewer requests, for free tiers and slow
                             servers (when a group's answer is unusable, its
                             subtitles are asked one by one)
  -h, --help                 this text

The servers and models are the saved settings, replaced by the environment
(VOXADEO_API_BASE_URL, VOXADEO_TRANSCRIPTION_URL, VOXADEO_AUDIO_MODEL,
VOXADEO_TEXT_MODEL), replaced by these flags; a saved choice of "Sur cet
ordinateur" runs on this computer as --local does. The API key comes from
--api-key-file, else from VOXADEO_API_KEY, else from the credential store
(none is needed for a server on this machine); a transcription server
elsewhere takes VOXADEO_TRANSCRIPTION_API_KEY or its own stored key. The last
line of standard output is the JSON answer with the paths written; for a
batch (and with --skip-done), {"videos": [...], "succeeded", "failed",
"cancelled"}, each video with its paths or its error, and "skipped" with
--skip-done.
Exit status: 0 done, 1 the run failed (a batch: 0 when every video is done,
1 when any failed), 2 usage error, 130 or 143 cancelled by Ctrl+C or SIGTERM
(the files of the runs in progress are removed; finished videos keep theirs).
)";

// After a successful parse(), `videos` and `out` are not empty, their paths are absolute and
// normalized, and at least one of the four outputs is chosen. The code below relies on this, for
// instance when it takes videos.front().
struct TranslateArgs {
  std::vector<std::string> videos;  // as typed; folders not yet expanded
  std::string out;
  bool srt = false;
  bool vtt = false;
  bool burn = false;
  bool track = false;
  bool verbose = false;
  BurnInStyle style;
  bool skip_done = false;
  // Stays as typed, unlike the other paths, so that "-" for standard input is not turned into a
  // file name.
  std::optional<std::string> api_key_file;
  ServiceOverrides service;
};

// Lines of FFmpeg's own output shown when a run fails on a terminal.
constexpr std::size_t kFailureTailLines = 15;

// Starts at 2 to pass over the program name and the subcommand. An option with a value takes the
// next word by advancing `i`, and a repeated one keeps its last value. Whatever does not start
// with two dashes is a video. On failure the result is empty and `problem` holds the text to
// print.
std::optional<TranslateArgs> parse(int argc, char** argv, std::string& problem) {
  TranslateArgs args;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--srt") {
      args.srt = true;
    } else if (a == "--vtt") {
      args.vtt = true;
    } else if (a == "--burn") {
      args.burn = true;
    } else if (a == "--track") {
      args.track = true;
    } else if (a == "--verbose") {
      args.verbose = true;
    } else if (a == "--local") {
      args.service.mode = ServiceMode::this_computer;
    } else if (a == "--skip-done") {
      args.skip_done = true;
    } else if (a == "--api-key-file") {
      if (i + 1 >= argc) {
        problem = "--api-key-file needs a file (or - for standard input)";
        return std::nullopt;
      }
      args.api_key_file = argv[++i];
    } else if (a == "--grouped") {
      args.service.grouped_requests = true;
    } else if (a == "--out") {
      if (i + 1 >= argc) {
        problem = "--out needs a folder";
        return std::nullopt;
      }
      args.out = argv[++i];
    } else if (a == "--style") {
      if (i + 1 >= argc) {
        problem = "--style needs words such as large,top,box";
        return std::nullopt;
      }
      auto style = parse_burn_in_style(argv[++i]);
      if (!style) {
        problem = "--style: " + style.error().message;
        return std::nullopt;
      }
      args.style = *style;
    } else if (a == "--base-url" || a == "--transcription-url" || a == "--audio-model" || a == "--text-model") {
      if (i + 1 >= argc) {
        // The two address options end in "url" and the two model options do not, which is enough
        // to choose the wording.
        problem = std::string(a) + (a.ends_with("url") ? " needs an address" : " needs a model name");
        return std::nullopt;
      }
      const std::string_view value = argv[++i];
      auto checked = a == "--base-url"            ? checked_service_url(value, ServiceField::ChatUrl)
                     : a == "--transcription-url" ? checked_service_url(value, ServiceField::TranscriptionUrl)
                     : a == "--audio-model"       ? checked_model_name(value, ServiceField::AudioModel)
                                                  : checked_model_name(value, ServiceField::TextModel);
      if (!checked) {
        problem = std::string(a) + ": " + checked.error().message;
        return std::nullopt;
      }
      // A reference to the chosen member, so the assignment below lands in `args`. The chain must
      // pair options and members exactly as the check above does, or a value checked for one field
      // would be stored in another.
      auto& slot = a == "--base-url"            ? args.service.base_url
                   : a == "--transcription-url" ? args.service.transcription_url
                   : a == "--audio-model"       ? args.service.audio_model
                                                : args.service.text_model;
      slot = std::move(*checked);
    } else if (a.starts_with("--")) {
      problem = "unknown option " + std::string(a);
      return std::nullopt;
    } else {
      args.videos.emplace_back(a);
    }
  }
  // Tested after the loop, so the order of the flags does not matter. Model names are still
  // accepted with --local; only the two addresses conflict with it.
  if (args.service.mode && (args.service.base_url || args.service.transcription_url)) {
    problem = "--local runs on this computer: it takes no server address";
    return std::nullopt;
  }
  if (args.videos.empty() || args.out.empty()) {
    problem =
        "usage: voxadeo-cli translate VIDEO... --out DIR [--srt] [--vtt] [--burn] [--track] [--verbose] [--local] "
        "[--style WORDS] [--base-url URL] [--transcription-url URL] [--audio-model NAME] [--text-model NAME] "
        "[--api-key-file FILE] [--skip-done] [--grouped]";
    return std::nullopt;
  }
  // The default is set here rather than later, so that the run and the record of finished outputs
  // see the same choice: no output flag and a plain --srt are the same request.
  if (!args.srt && !args.vtt && !args.burn && !args.track) args.srt = true;
  // The core takes absolute paths only: what the user typed is read from
  // the current folder here, once.
  std::vector<std::string*> paths{&args.out};
  // These pointers stay valid because `args.videos` no longer grows after this point.
  for (auto& video : args.videos) paths.push_back(&video);
  for (std::string* path : paths) {
    std::error_code ec;
    // The path need not exist. From /home/u/work, "../clips/./a.mp4" becomes
    // "/home/u/clips/a.mp4"; the ".." is removed as text, without following symbolic links.
    const std::filesystem::path absolute = std::filesystem::absolute(*path, ec);
    if (ec) {
      problem = "cannot resolve " + *path + ": " + ec.message();
      return std::nullopt;
    }
    *path = absolute.lexically_normal().string();
  }
  return args;
}

bool is_video_name(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  // std::tolower() is undefined for negative values, which a plain char holds for bytes above 127
  // where char is signed; hence the cast. With this, "CLIP.MP4" counts as a video.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".mp4" || ext == ".mov" || ext == ".mkv" || ext == ".avi";
}

// The videos named, each folder replaced by its videos in name order (not
// those of its subfolders). Whether each is a video the core accepts is the
// core's to say, per video.
std::optional<std::vector<std::string>> expand_folders(const std::vector<std::string>& named, std::string& problem) {
  std::vector<std::string> videos;
  for (const auto& path : named) {
    std::error_code ec;
    // A path that does not exist is no directory either, so it passes through unchanged and fails
    // later as a video of its own, not as a usage error for the whole command.
    if (!std::filesystem::is_directory(path, ec)) {
      videos.push_back(path);
      continue;
    }
    std::vector<std::string> found;
    // When the folder cannot be opened, the iterator starts at its end: the loop does nothing and
    // `ec` is tested after it.
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      std::error_code file_ec;
      // The separate error code means an entry whose type cannot be read is passed over without
      // failing the folder.
      if (entry.is_regular_file(file_ec) && is_video_name(entry.path())) found.push_back(entry.path().string());
    }
    if (ec) {
      problem = "cannot read " + path + ": " + ec.message();
      return std::nullopt;
    }
    // A folder without videos stops the whole command, even when other arguments do name videos.
    if (found.empty()) {
      problem = "no video in " + path;
      return std::nullopt;
    }
    // Directory order is unspecified. The comparison is by character codes, so "10.mp4" comes
    // before "2.mp4" and "B.mp4" before "a.mp4".
    std::ranges::sort(found);
    // Each folder is sorted on its own and added in its argument's place, so the order typed is
    // kept between arguments. A file named twice, directly and through its folder, appears twice.
    videos.insert(videos.end(), found.begin(), found.end());
  }
  return videos;
}

// "3 videos: 2 done, 1 failed", then each failure with its reason.
std::string batch_summary(const nlohmann::ordered_json& answer) {
  // Counts every item listed, skipped ones included: 2 done, 1 failed and 1 skipped read "4
  // videos: 2 done, 1 failed, 1 skipped".
  const std::size_t count = answer["videos"].size();
  std::string text = std::to_string(count) + (count == 1 ? " video: " : " videos: ") +
                     std::to_string(answer["succeeded"].get<std::size_t>()) + " done, " +
                     std::to_string(answer["failed"].get<std::size_t>()) + " failed";
  if (const auto cancelled = answer["cancelled"].get<std::size_t>(); cancelled > 0) {
    text += ", " + std::to_string(cancelled) + " cancelled";
  }
  // Unlike the cancelled count, this one is printed even when it is 0, as long as the answer
  // carries it.
  if (answer.contains("skipped")) text += ", " + std::to_string(answer["skipped"].get<std::size_t>()) + " skipped";
  text += '\n';
  for (const auto& item : answer["videos"]) {
    // Only failed items get a line, and each must hold an "error" text.
    if (item["status"] != "failed") continue;
    text += "  " + std::filesystem::path(item["videoPath"].get<std::string>()).filename().string() + ": " +
            item["error"].get<std::string>() + '\n';
  }
  return text;
}

// A key file, then VOXADEO_API_KEY, win over the credential store, so scripts,
// CI and servers need no keyring. A server on this machine may need no key.
std::expected<std::string, std::string> api_key(const std::optional<std::string>& key_file,
                                                const std::optional<std::string>& from_env,
                                                const ServiceSettings& settings, std::stop_token stop) {
  // The engines of this computer make a key of their own at each start.
  if (settings.runs_on_this_computer()) return std::string();
  // A key file that cannot be read ends the search with its error; the environment and the store
  // are not tried in its place.
  if (key_file) {
    auto key = read_key_file(*key_file);
    if (!key) return std::unexpected(key.error().message);
    logging::hide_secret(*key);
    return *key;
  }
  // A variable set to nothing counts as not set, and the search goes on to the store.
  if (from_env && !from_env->empty()) return *from_env;
  // Looks at the chat server's host alone; where the transcription server runs makes no difference
  // here.
  const bool key_optional = kairo::is_loopback_host(kairo::url_host(settings.base_url));
  auto stored = read_stored_api_key(std::move(stop), api_key_account(settings.base_url));
  // The store has three outcomes: an error when it cannot be read, an empty optional when it holds
  // no key, and the key. The first two are failures only if the chat server is on another machine;
  // on this one an empty key is returned.
  if (!stored) {
    if (key_optional) return std::string();
    // Typical of a server or a container without a desktop session.
    return std::unexpected(stored.error().message +
                           " (without a credential store, give the key with --api-key-file or in VOXADEO_API_KEY)");
  }
  if (!*stored) {
    if (key_optional) return std::string();
    return std::unexpected(
        std::string("No API key: store one in the application's settings, give --api-key-file or set VOXADEO_API_KEY"));
  }
  return stored->value_or(std::string());
}

}  // namespace

int run_translate(int argc, char** argv, const EnvKeys& env_keys) {
  // Answered before the signals are blocked and the arguments are parsed, so help works whatever
  // else is on the line.
  if (asks_for_help(argc, argv)) {
    std::cout << kTranslateHelp;
    return kExitOk;
  }
  // Declared before the terminal, the bar and the state, so it is destroyed after them and a
  // signal that arrives during their teardown is still swallowed.
  StopOnSignals signals;
  const std::stop_token stop = signals.token();

  std::string problem;
  const auto args = parse(argc, argv, problem);
  if (!args) {
    std::cerr << "voxadeo-cli: " << problem << '\n';
    return kExitUsage;
  }
  // One video named as such is a single run, as it always was; several, or
  // a folder, are a batch.
  std::error_code dir_ec;
  // --skip-done answers as a batch does, whatever was named: it lists what it skipped.
  const bool batch =
      args->skip_done || args->videos.size() > 1 || std::filesystem::is_directory(args->videos.front(), dir_ec);
  const auto videos = expand_folders(args->videos, problem);
  if (!videos) {
    std::cerr << "voxadeo-cli: " << problem << '\n';
    return kExitUsage;
  }

  const ServiceSettings settings = effective_service_settings(args->service);
  auto key = api_key(args->api_key_file, env_keys.api_key, settings, stop);
  // Tested before the key's own error, so Ctrl+C while the key is being fetched ends as a
  // cancellation and not as a failure. first() is already set by then, because the signal thread
  // stores it before it requests the stop.
  if (stop.stop_requested()) return cancelled(signals.first());
  if (!key) {
    std::cerr << "voxadeo-cli: " << key.error() << '\n';
    return kExitFailed;
  }

  // On a terminal: the bar, warnings and errors; FFmpeg's output and the
  // info lines only with --verbose. Pipes and files get every line, as before.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  // Declared before the bar, which may write to this object's terminal stream: destruction runs in
  // reverse, so the stream is closed only after the bar is gone.
  std::unique_ptr<QuietTerminal> quiet;
  if (terminal && !args->verbose) {
    // A failed start is not fatal: `quiet` stays null and the run goes on with standard error
    // where it was, as with --verbose.
    if (auto started = QuietTerminal::start()) quiet = std::move(*started);
  }
  // A log line may quote what a server answered; a pipe often ends on a
  // terminal too (tail -f), so every line goes through the same filter.
  if (!quiet) logging::set_sink(make_terminal_log_sink());
  // A batch's rows are redrawn in place, which every log line passing by
  // (--verbose) would tear apart: plain lines then.
  ProgressBar bar(quiet ? quiet->terminal() : stderr, terminal && !(batch && !quiet));
  // Has to wait for the bar, since the sink holds a reference to it. Between the two, no sink of
  // this function is set in the quiet case.
  if (quiet) logging::set_sink(make_bar_log_sink(bar, spdlog::level::warn));
  // Each way out from here on must call this before it writes to std::cerr; in the quiet case the
  // text would otherwise land in the scratch file. The bar is finished first, while its terminal
  // is still set aside, and the sink is changed before the function returns because it refers to
  // the local bar.
  const auto back_to_stderr = [&] {
    bar.finish();
    logging::set_sink(nullptr);
    if (quiet) quiet->restore();
  };

  AppState state;
  // Fills the FFmpeg slot the way the window's first status query does.
  const bool have_ffmpeg = ffmpeg_status(state, ffmpeg::default_discovery(), stop).installed;
  // Comes before the test for FFmpeg, so that a query cut short by a signal is not reported as
  // FFmpeg missing.
  if (stop.stop_requested()) {
    back_to_stderr();
    return cancelled(signals.first());
  }
  if (!have_ffmpeg) {
    back_to_stderr();
    std::cerr << "voxadeo-cli: FFmpeg not installed (install it with your package manager, e.g. apt install ffmpeg)\n";
    return kExitFailed;
  }

  // The key was taken for these settings' chat server, and the run uses no other.
  ServiceChoice choice{
      .settings = settings, .transcription_api_key = std::nullopt, .api_key_server = settings.base_url};
  // As with the chat key, an empty variable counts as not set.
  if (env_keys.transcription_api_key && !env_keys.transcription_api_key->empty()) {
    choice.transcription_api_key = env_keys.transcription_api_key;
  }
  if (batch) {
    std::optional<SkipDonePlan> plan;
    if (args->skip_done) {
      // Made before the batch starts, because the keys describe each video as it was before its
      // run. The outputs are part of the key: a video done with --srt alone is looked up under
      // another text when --vtt is added.
      plan = plan_skip_done(*videos, args->out, done_outputs_text(args->srt, args->vtt, args->burn, args->track));
    }
    // Refers to the plan's list or to the full one without copying, so neither may change while
    // the batch runs.
    const std::vector<std::string>& to_translate = plan ? plan->to_translate : *videos;
    bar.set_videos(to_translate);
    BatchEnv env{state, bar, real_batch_runners(std::move(choice))};
    const BatchOptions options{args->out, *key, args->srt, args->vtt, args->burn, args->track, args->style};
    // With every video skipped the batch is not run at all; the empty answer has the same fields,
    // so the code below reads both alike.
    auto answer = to_translate.empty() ? std::expected<nlohmann::ordered_json, std::string>(empty_batch_answer())
                                       : process_batch(to_translate, options, env, stop);
    back_to_stderr();
    if (!answer) {
      std::cerr << "voxadeo-cli: " << text::terminal_safe(answer.error()) << '\n';
      return kExitFailed;
    }
    // Gets the full list of videos, so the skipped ones return to their places. It runs before the
    // test for a stop, so a cancelled batch still records the videos it finished.
    if (plan) answer = finish_skip_done(*plan, *videos, args->out, *answer);
    // Each failed video's line holds what its server answered.
    std::cerr << text::terminal_safe(batch_summary(*answer)) << std::flush;
    // Printed for a cancelled batch as well, so the caller learns which videos are done before the
    // exit status says 130 or 143.
    std::cout << json_text(*answer) << '\n' << std::flush;
    if (stop.stop_requested()) return cancelled(signals.first());
    // Only failures count against the run: a batch whose videos were all skipped exits with 0.
    // Cancelled items need no test here, since a requested stop has already returned above.
    return (*answer)["failed"].get<std::size_t>() == 0 ? kExitOk : kExitFailed;
  }
  PipelineEnv env{state, bar, real_stage_runners(std::move(choice))};
  // The values are matched by position, so their order must follow the fields of
  // ProcessVideoRequest. The path comes from `args`, which here holds exactly one video and no
  // folder.
  const ProcessVideoRequest request{args->videos.front(), args->out,   *key,       args->srt, args->vtt,
                                    args->burn,           args->track, args->style};
  auto result = process_video(request, env, stop);
  back_to_stderr();
  if (!result) {
    // A cancellation arrives as an error with this one text, and is told apart so that it gives
    // the signal's status instead of 1.
    if (result.error() == kProcessingCancelled) return cancelled(signals.first());
    // The failure may quote a server's answer, control characters and all.
    std::cerr << "voxadeo-cli: " << text::terminal_safe(result.error()) << '\n';
    if (quiet) {
      // Standard error is already back on the terminal, but the scratch file stays open as long as
      // `quiet` exists, so its end can still be read. Without `quiet`, FFmpeg's output was never
      // diverted and there is nothing to repeat.
      if (auto lines = quiet->last_lines(kFailureTailLines); !lines.empty()) {
        std::cerr << "Last lines of FFmpeg's output (--verbose shows everything):\n";
        for (const auto& line : lines) std::cerr << "  " << text::terminal_safe(line, false) << '\n';
      }
    }
    return kExitFailed;
  }
  std::cout << json_text(result->to_json()) << '\n';
  return kExitOk;
}

}  // namespace voxadeo::cli
