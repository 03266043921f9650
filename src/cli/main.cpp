// voxadeo-cli: the application's commands without the window, for scripts and
// tests. It uses the very same dispatcher and shared state as the window.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/events.hpp"
#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "cli/burn.hpp"
#include "cli/glib_messages.hpp"
#include "cli/models.hpp"
#include "cli/translate.hpp"
#include "core/dispatcher.hpp"
#include "types/app_state.hpp"

namespace {

using voxadeo::Json;
using voxadeo::Reply;

// The numeric order matters: run_session keeps the largest status, so a refusal must stay above a
// failure, and a failure above success.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitRefused = 2;

// The text stops after "Commands: " because print_help appends the names from the command table
// there.
constexpr std::string_view kHelp = R"(voxadeo-cli - Voxadeo's commands from a terminal

Usage:
  voxadeo-cli invoke COMMAND [JSON-OBJECT | -]
      Runs one command with its arguments (camelCase keys), for example
        voxadeo-cli invoke validate_video_file '{"videoPath":"/tmp/clip.mp4"}'
      With "-" the JSON object is read from standard input: use that form for
      anything that holds a key, which the process list would otherwise show:
        printf '%s' '{"apiKey":"sk-..."}' | voxadeo-cli invoke set_api_key -
      Standard output is JSON Lines: one {"event":NAME,"payload":VALUE} line
      per event the command emits, then {"ok":RESULT} or {"error":"TEXT"}.
      Exit status: 0 success, 1 the command failed, 2 the call was refused
      (unknown command, bad arguments, JSON that is not an object).

  voxadeo-cli session
      Reads one JSON object per line from standard input,
        {"command": NAME, "args": {...}}
      and runs them one after another in one process, sharing one state as
      the window does. Writes the same JSON Lines for each command in turn.
      Exit status: the worst status of the commands run.

  voxadeo-cli translate VIDEO... --out DIR [--srt] [--vtt] [--burn] [--track] [--verbose]
                        [--style WORDS] [--base-url URL] [--transcription-url URL]
                        [--audio-model NAME] [--text-model NAME]
                        [--api-key-file FILE] [--skip-done]
      Makes French subtitles for VIDEO in the folder DIR: a SubRip file
      (--srt), a WebVTT file (--vtt), an MP4 with the subtitles burned in
      (--burn) and/or a copy of the video with a French subtitle track
      (--track: NAME_piste.mp4, or .mkv when MP4 cannot hold the picture);
      with none of the four, SubRip only. --style sets the burned
      subtitles' look: words separated by commas among small|medium|large,
      bottom|top and outline|box (default medium,bottom,outline). The servers and
      models are the saved service settings, replaced by the environment
      (VOXADEO_API_BASE_URL, VOXADEO_TRANSCRIPTION_URL, VOXADEO_AUDIO_MODEL,
      VOXADEO_TEXT_MODEL, VOXADEO_MAX_UPLOAD_MB), replaced by the flags. The
      API key comes from --api-key-file FILE (a file only its owner may read,
      or - for standard input), else from VOXADEO_API_KEY, else from the
      credential store (the chat server's key; none is needed for a server on
      this machine); a transcription server elsewhere takes its key from
      VOXADEO_TRANSCRIPTION_API_KEY, else from the credential store. Progress
      goes to standard error; the last line of standard output is the JSON
      answer with the output paths. Exit status 0 done, 1 the run failed (the
      reason on standard error), 2 a usage error.
      On a terminal only the progress bar, warnings and errors are shown (and
      the last lines of FFmpeg's output when the run fails); --verbose shows
      every log line and FFmpeg's own output.
      Ctrl+C (SIGINT) or SIGTERM cancels the run and removes its files, then
      prints "Cancelled" and exits with 130 or 143.
      Several videos, or a folder (its videos in name order), are one batch:
      one progress line per video, a summary, and the JSON answer
      {"videos": [...], "succeeded", "failed", "cancelled"}; exit status 0
      when every video succeeded, 1 when any failed; Ctrl+C cancels the
      videos in progress and the waiting ones, finished ones keep their files.
      --skip-done leaves out the videos a finished run with the same outputs
      translated into DIR and lists them as "skipped"; new, changed and
      failed videos are translated.

  voxadeo-cli models list [--json]
  voxadeo-cli models download ID | remove ID | add FILE | use SPEECH_ID TRANSLATION_ID
      The models "Sur cet ordinateur" runs: list them with their size, the
      memory they need and their state (--json: list_models's answer);
      download one (verified, resumed where a cut or Ctrl+C left it; a bar
      on standard error); remove one (a file of yours only leaves the list);
      add a model file of yours (whisper.cpp ggml for speech, GGUF for
      translation), used where it is, its id printed on the last line; choose
      the speech and translation models in use. Exit status 0, 1 with the
      reason on standard error, 2 usage error.
  voxadeo-cli burn VIDEO SUBTITLES.srt --out DIR [--track] [--no-burn] [--style WORDS] [--verbose]
      Burns a SubRip file you already have into a copy of VIDEO (and/or adds
      it as a subtitle track with --track): no transcription, no
      translation, no key. Names, progress, Ctrl+C and exit statuses as for
      translate; a SubRip file that does not read is refused with the line
      where it breaks. --style as for translate.

  voxadeo-cli --help
      Shows this text.

Logs go to standard error and to voxadeo-cli.log in
$XDG_STATE_HOME/com.voxadeo.app/logs/ (~/.local/state/com.voxadeo.app/logs/);
set SPDLOG_LEVEL (for example "voxadeo_lib::kairo=debug") to change their levels.

Commands: )";

// Prints events as they come, one line each; shares stdout with the final
// line, so writes are serialised.
class JsonLinesSink final : public voxadeo::EventSink {
 public:
  // The line is a local object, so it is built without the lock; write() takes the mutex itself,
  // which is not recursive and must not already be held here.
  void emit(std::string_view event, const Json& payload) override {
    Json line;
    line["event"] = std::string(event);
    line["payload"] = payload;
    write(line);
  }

  void write(const Json& line) {
    // Held until after the flush, so that a line from another thread can neither split this one
    // nor slip between its text and its newline.
    std::lock_guard lock(mutex_);
    std::string text = voxadeo::json_text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Standard output is buffered in blocks when it is a pipe: without the flush a reader would
    // see events only when the buffer fills or the process ends.
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Closes a command's output with its one "ok" or "error" line and turns the kind of reply into the
// exit status. A refusal is also repeated on standard error, where it stays visible when standard
// output is piped into a JSON reader.
int answer(JsonLinesSink& sink, const Reply& reply) {
  Json line;
  switch (reply.kind) {
    case Reply::Kind::Ok:
      line["ok"] = reply.value;
      sink.write(line);
      return kExitOk;
    case Reply::Kind::Failed:
      line["error"] = reply.error;
      sink.write(line);
      return kExitFailed;
    case Reply::Kind::Refused:
      line["error"] = reply.error;
      sink.write(line);
      std::cerr << "voxadeo-cli: " << reply.error << '\n';
      return kExitRefused;
  }
  // Reached only if kind holds none of the three values above; it then counts as a failure.
  return kExitFailed;
}

// Makes a reply for input that is rejected before the dispatcher sees it, so that answer() prints
// it and gives status 2 as for any other refusal.
Reply refused(std::string text) { return Reply{Reply::Kind::Refused, {}, std::move(text)}; }

// Runs a single command on a fresh state. argc counts the program, "invoke", COMMAND and the
// optional JSON, hence 3 or 4; any other count prints the usage on standard error and nothing on
// standard output.
int run_invoke(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "voxadeo-cli: usage: voxadeo-cli invoke COMMAND [JSON-OBJECT | -]\n";
    return kExitRefused;
  }
  voxadeo::AppState state;
  JsonLinesSink sink;
  // Declared after the state and the sink it is given: locals are destroyed in reverse order, so
  // the dispatcher goes first.
  voxadeo::Dispatcher dispatcher(voxadeo::build_command_table(), state, sink);

  // Without a fourth argument the command is called with an empty object, not with null.
  Json args = Json::object();
  if (argc == 4) {
    const std::string_view given = argv[3];
    if (given == "-") {
      // Reads up to end of file, so the JSON may span several lines here, unlike in run_session.
      const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
      // The false turns exceptions off: a syntax error, or empty input, yields a discarded value
      // that the check below refuses, instead of a throw that would reach main() and exit with 1.
      args = Json::parse(text, nullptr, false);
    } else {
      args = Json::parse(given, nullptr, false);
    }
    // Valid JSON of another type is refused too: [1] parses, but is not an object.
    if (args.is_discarded() || !args.is_object()) {
      return answer(sink, refused("arguments must be one JSON object"));
    }
  }
  return answer(sink, dispatcher.call(argv[2], std::move(args)));
}

// Answers each non-blank input line in turn until end of file. The state and dispatcher live
// outside the loop, so what a command leaves in the state is there for the next one. A line that
// is refused or fails is answered like the others and does not stop the loop; it only raises the
// final status.
int run_session() {
  voxadeo::AppState state;
  JsonLinesSink sink;
  voxadeo::Dispatcher dispatcher(voxadeo::build_command_table(), state, sink);
  int worst = kExitOk;
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines get no answer. The \r is in the set because getline leaves it at the end of a
    // CRLF line, which would otherwise count as bad JSON.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const Json request = Json::parse(line, nullptr, false);
    Reply reply;
    // The order of these tests matters: request is const, and operator[] on a const object
    // requires the key to exist, so contains() must come before the lookup.
    if (request.is_discarded() || !request.is_object() || !request.contains("command") ||
        !request["command"].is_string()) {
      reply = refused(R"(each line must be a JSON object {"command": NAME, "args": {...}})");
    } else {
      // A missing "args" means an empty object, but an explicit null is not an object and is
      // refused below. The value is a copy, as request is const and cannot be moved from.
      Json args = request.contains("args") ? request["args"] : Json::object();
      if (!args.is_object()) {
        reply = refused("args must be a JSON object");
      } else {
        reply = dispatcher.call(request["command"].get<std::string>(), std::move(args));
      }
    }
    // Statuses 0, 2, 1 in turn end as 2; input without any command ends as 0.
    worst = std::max(worst, answer(sink, reply));
  }
  return worst;
}

// Builds a command table only to read its names, without a state or dispatcher, so the list
// printed follows the commands registered.
void print_help() {
  std::string text(kHelp);
  bool first = true;
  for (const auto& name : voxadeo::build_command_table().names()) {
    text += (first ? "" : ", ") + name;
    first = false;
  }
  std::cout << text << '\n';
}

// The key is read once, then taken out of the environment so that no child
// (FFmpeg, a D-Bus launcher) inherits it.
std::optional<std::string> take_env_key(const char* name) {
  const char* value = std::getenv(name);
  // Only an unset variable gives nullopt; one that is set but empty gives an empty string.
  if (value == nullptr) return std::nullopt;
  // value points into the environment itself, so the text is copied before the entry is removed.
  std::string key(value);
  ::unsetenv(name);
  return key;
}

// Prepares the process, then hands over to the command named by argv[1]. The setup order counts:
// keys leave the environment first, GLib is redirected before logging starts, and the keys are
// registered with the logger before the application's log is added.
int run(int argc, char** argv) {
  // Must stay ahead of everything that could start a thread or a child: the environment belongs to
  // the whole process, unsetenv must not race with a getenv elsewhere, and a child started earlier
  // would inherit the keys.
  const voxadeo::cli::EnvKeys env_keys{
      .api_key = take_env_key("VOXADEO_API_KEY"),
      .transcription_api_key = take_env_key("VOXADEO_TRANSCRIPTION_API_KEY"),
  };
  voxadeo::cli::route_glib_messages_to_stderr();
  voxadeo::logging::init();
  // Done before write_to_app_log below, so both keys are already known to the logger when that log
  // comes into use. A variable that was not set is skipped.
  for (const auto& key : {env_keys.api_key, env_keys.transcription_api_key}) {
    if (key) voxadeo::logging::hide_secret(*key);
  }
  voxadeo::logging::write_to_app_log("voxadeo-cli");
  // With no argument the verb is empty, matches none of the names below and falls through to the
  // help.
  const std::string_view verb = argc > 1 ? argv[1] : "";
  if (verb == "invoke") return run_invoke(argc, argv);
  if (verb == "session") return run_session();
  if (verb == "translate") return voxadeo::cli::run_translate(argc, argv, env_keys);
  if (verb == "models") return voxadeo::cli::run_models(argc, argv);
  if (verb == "burn") return voxadeo::cli::run_burn(argc, argv);
  if (verb == "--help" || verb == "-h" || verb == "help") {
    print_help();
    return kExitOk;
  }
  print_help();
  // The same help has two meanings: running the program bare is a success, while an unknown verb
  // such as "burm" is a refusal with status 2.
  return verb.empty() ? kExitOk : kExitRefused;
}

}  // namespace

// What nothing handled (memory exhausted, a logger that cannot open) ends the
// command as a failure with its message, not as an abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    // Written straight to stderr and not through the logger, which may be the very thing that
    // threw.
    std::fprintf(stderr, "voxadeo-cli: %s\n", error.what());
  } catch (...) {
    std::fputs("voxadeo-cli: unexpected failure\n", stderr);
  }
  // Both handlers end here; a normal return from run() has already left with its own status.
  return kExitFailed;
}
