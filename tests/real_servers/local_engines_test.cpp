// "Sur cet ordinateur": the application starts whisper.cpp's and llama.cpp's
// servers itself (the builds scripts/real-servers.sh makes, with the
// generated models whose answers are known), keeps them for a batch, stops
// them when idle, when it ends and when it is killed.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "e2e/e2e_fixtures.hpp"
#include "engines/engine_process.hpp"
#include "engines/local_engines.hpp"
#include "real_servers/real_servers.hpp"
#include "support/cli.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::run_cli;
using testing::TempDir;

// Runs real speech and chat servers on this machine, through the command line program or through
// LocalEngines directly, and checks when they start, are reused and end. The fixture builds a
// private folder with links to the servers and models, plus the settings files that choose them.
// Because the engines' command lines name that folder, engines_under() can find this test's
// processes in /proc without taking in others. Process ends are seen by polling with eventually(),
// except where the program has already returned and nothing may be left.
std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The engines started for this test: processes whose command line names a
// file under `dir` (their models are linked there), zombies left out.
std::vector<int> engines_under(const fs::path& dir) {
  std::vector<int> pids;
  // With an error code the iterator does not throw when /proc cannot be opened; the result is then
  // an empty list.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Processes are the entries named by digits alone; the others, such as "self", are passed
    // over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments are separated by zero bytes. A process that ended since the listing reads as
    // an empty text and drops out at the name check below.
    std::string cmdline = read_all(entry.path() / "cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (!program.ends_with("whisper-server") && !program.ends_with("llama-server")) continue;
    // The program under test may name this folder as well, for its output, but the check on the
    // program's name has already left it out.
    if (cmdline.find(dir.string()) == std::string::npos) continue;
    const std::string stat = read_all(entry.path() / "stat");
    // The line reads like "123 (llama-server) Z 1": the state is two places after the closing
    // bracket. The search starts from the end because the name in brackets may itself contain one.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    pids.push_back(std::stoi(name));
  }
  return pids;
}

// Polls until the condition holds or the time is up. The condition is tested before the clock, so
// it gets one test even with a limit of zero, and one more after the last sleep.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A listening loopback socket that nobody should reach: given as the proxy,
// it counts the requests that would have gone elsewhere.
class ProxyTrap {
 public:
  // It must not block: connections() accepts until nothing is waiting, and on a blocking socket
  // that last call would hang.
  ProxyTrap() : sock_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one; getsockname then writes it back into
    // address for the URL below.
    socklen_t length = sizeof address;
    ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(sock_.get(), 16);
    ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  [[nodiscard]] const std::string& url() const { return url_; }
  // Takes the waiting connections off the queue, so a second call counts only those that came
  // since. The system completes connections up to the backlog by itself, so clients are counted
  // although nobody was accepting while they connected.
  [[nodiscard]] int connections() {
    int count = 0;
    while (true) {
      const int client = ::accept(sock_.get(), nullptr, nullptr);
      if (client < 0) return count;
      ::close(client);
      ++count;
    }
  }

 private:
  UniqueFd sock_;
  std::string url_;
};

// Gives each test its own folder of programs, models, settings and temporary files, so nothing of
// the user's is read or changed.
class OnThisComputer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testing::real_server_files();
    ASSERT_TRUE(found) << found.error().message;
    files_ = *found;
    fs::create_directories(dir_ / "engines");
    // Links are enough, as the path used on the command line is the link's. The file names matter:
    // engines_under() recognises the servers by them.
    fs::create_symlink(files_.whisper_server, dir_ / "engines" / "whisper-server");
    fs::create_symlink(files_.llama_server, dir_ / "engines" / "llama-server");
    fs::create_directories(dir_ / "own");
    fs::create_symlink(files_.speech_model, dir_ / "own" / "speech.bin");
    fs::create_symlink(files_.chat_model, dir_ / "own" / "chat.gguf");
    choose_models(dir_ / "own" / "speech.bin", dir_ / "own" / "chat.gguf");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "config");
  }

  // Runs after a failed assertion in the test body too, and before dir_ is removed.
  void TearDown() override {
    // Whatever a failed test left behind.
    for (const int pid : engines_under(dir_.path())) ::kill(pid, SIGKILL);
  }

  // The model lists' files: the user's own two files, chosen.
  void choose_models(const fs::path& speech, const fs::path& chat) {
    // Must match the data folder that env() passes to the program, or the choice would not be
    // found.
    const fs::path models = dir_ / "data" / "com.voxadeo.app" / "models";
    fs::create_directories(models);
    // The JSON library makes an object of a list of pairs that start with a text, and an array of
    // any other list; here "files" becomes an array of two objects.
    const Json own = {{"files",
                       {{{"id", "own-speech"}, {"kind", "speech"}, {"path", speech.string()}, {"name", "speech"}},
                        {{"id", "own-chat"}, {"kind", "translation"}, {"path", chat.string()}, {"name", "chat"}}}}};
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a program starts. A second call replaces both files.
    std::ofstream(models / "own-files.json") << own.dump();
    // Refers to the entries above by id, so the two must agree.
    std::ofstream(models / "chosen.json") << Json{{"speech", "own-speech"}, {"translation", "own-chat"}}.dump();
  }

  [[nodiscard]] std::vector<std::string> env() const {
    return {"XDG_DATA_HOME=" + (dir_ / "data").string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "VOXADEO_ENGINES_DIR=" + (dir_ / "engines").string(), "TMPDIR=" + (dir_ / "tmp").string()};
  }

  // The same files as the settings name, for tests that use LocalEngines without the command line
  // program.
  [[nodiscard]] engines::EngineSetup setup() const {
    return {.programs = {.speech = dir_ / "engines" / "whisper-server", .chat = dir_ / "engines" / "llama-server"},
            .speech_model = dir_ / "own" / "speech.bin",
            .chat_model = dir_ / "own" / "chat.gguf"};
  }

  // voxadeo-cli translate as a child of the test's own, its standard error
  // in a file, for tests that signal it mid-run.
  Process start_translate(const std::vector<std::string>& videos, const fs::path& err) {
    std::vector<std::string> args = {"translate"};
    args.insert(args.end(), videos.begin(), videos.end());
    for (const char* a : {"--out", "", "--srt", "--local"}) args.emplace_back(a);
    // The program's name is at 0 and the videos follow, so "--out" is at videos + 1 and its value
    // at videos + 2: index 3 for one video. Changing the list above moves it.
    args[videos.size() + 2] = (dir_ / "out").string();
    // The test's own values replace the inherited ones (getenv takes the
    // first of two entries with one name).
    std::vector<std::string> environment = env();
    const auto overridden = [&](std::string_view entry) {
      // The name is kept with its equals sign, so "TMP=" does not match "TMPDIR=". An entry
      // without one gives an empty name, which matches anything and is left out.
      const auto name = entry.substr(0, entry.find('=') + 1);
      return std::ranges::any_of(environment, [&](const std::string& own) { return own.starts_with(name); });
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!overridden(*e)) environment.emplace_back(*e);
    }
    auto child = Process::spawn({.program = VOXADEO_CLI_PATH,
                                 .args = args,
                                 .stdout_mode = OutputMode::Null,
                                 .env = environment,
                                 .end_with_parent = true,
                                 .output_file = err});
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
  }

  [[nodiscard]] std::vector<fs::path> subtitle_files() const {
    std::vector<fs::path> out;
    // A run that failed early may have made no "out" folder; the error code turns that into an
    // empty list.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out", ec)) {
      if (entry.path().extension() == ".srt") out.push_back(entry.path());
    }
    return out;
  }

  TempDir dir_;
  testing::RealServerFiles files_;
};

// The engines hold their answers to a JSON schema (grouped translation, the
// review): the generated chat model then writes what the schema lets through,
// not its fixed text. What stays known is the speech engine's timing and
// that no cue comes out empty.
void expect_speech_times_with_text(const std::string& srt, const std::string& where = {}) {
  EXPECT_TRUE(srt.starts_with("1\n00:00:00,000 --> 00:00:01,500\n")) << where << srt;
  EXPECT_NE(srt.find("\n00:00:01,800 --> 00:00:04,000\n"), std::string::npos) << where << srt;
  // A cue without text would have its time line followed at once by the blank line that ends it,
  // which is the pattern looked for here.
  EXPECT_EQ(srt.find(" --> 00:00:01,500\n\n"), std::string::npos) << where << srt;
  EXPECT_EQ(srt.find(" --> 00:00:04,000\n\n"), std::string::npos) << where << srt;
}

TEST_F(OnThisComputer, a_run_starts_the_engines_and_writes_the_chat_engines_french_at_the_speech_engines_times) {
  ProxyTrap trap;
  std::vector<std::string> environment = env();
  // Both spellings are set, so a request that obeys either one would reach the trap instead of the
  // engine.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    environment.push_back(std::string(proxy) + "=" + trap.url());
  }
  auto run = run_cli(
      {"translate", testing::e2e_media().speech_mp4.string(), "--out", (dir_ / "out").string(), "--srt", "--local"},
      environment);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Démarrage des moteurs locaux"), std::string::npos) << run.err;
  // The last line the program prints is its answer, with the path of the file written.
  const fs::path srt = run.lines.back()["srt_path"].get<std::string>();
  expect_speech_times_with_text(testing::read_file(srt));
  EXPECT_EQ(trap.connections(), 0) << "a request went to the proxy";
  // Checked once, without waiting: the program has returned, so its engines must be gone already.
  EXPECT_TRUE(engines_under(dir_.path()).empty()) << "an engine outlived the program";
}

TEST_F(OnThisComputer, a_batch_of_three_starts_the_engines_once) {
  std::vector<std::string> args = {"translate"};
  for (const char* name : {"one.mp4", "two.mp4", "three.mp4"}) {
    fs::copy_file(testing::e2e_media().speech_mp4, dir_ / name);
    args.push_back((dir_ / name).string());
  }
  for (const char* a : {"--out", "", "--srt", "--local", "--verbose"}) args.emplace_back(a);
  // "translate" is at 0, the videos at 1 to 3 and "--out" at 4, so its value is at 5.
  args[5] = (dir_ / "out").string();
  auto run = run_cli(args, env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::size_t starts = 0;
  // Counts a log message of the program, so this test depends on its wording and on --verbose
  // above.
  for (auto at = run.err.find("Local engines starting"); at != std::string::npos;
       at = run.err.find("Local engines starting", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u) << run.err;
  const auto written = subtitle_files();
  ASSERT_EQ(written.size(), 3u);
  for (const auto& srt : written) expect_speech_times_with_text(testing::read_file(srt), srt.string());
}

TEST_F(OnThisComputer, an_engine_that_exits_at_start_fails_the_run_in_french_and_leaves_nothing) {
  // A whisper.cpp model cut short: the right magic bytes, so it is offered,
  // but the speech engine stops while loading it. The cut falls among the
  // tensors: a file that ends where they begin loads as an empty model.
  const std::string whole = read_all(files_.speech_model);
  const std::string head = whole.substr(0, whole.size() / 2);
  std::ofstream(dir_ / "own" / "damaged.bin", std::ios::binary) << head;
  // Writes the settings again over those from SetUp; the chat model stays intact, so the failure
  // can only come from the speech engine.
  choose_models(dir_ / "own" / "damaged.bin", dir_ / "own" / "chat.gguf");
  auto run = run_cli(
      {"translate", testing::e2e_media().speech_mp4.string(), "--out", (dir_ / "out").string(), "--srt", "--local"},
      env());
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("Échec du démarrage : le moteur de transcription (whisper.cpp) s'est arrêté"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Dernières lignes :"), std::string::npos) << run.err;
  EXPECT_TRUE(subtitle_files().empty());
  EXPECT_TRUE(engines_under(dir_.path()).empty());
}

TEST_F(OnThisComputer, without_a_translation_model_the_run_says_what_is_missing) {
  const fs::path models = dir_ / "data" / "com.voxadeo.app" / "models";
  // The chat model is still listed among the user's files; what is missing is the choice of it.
  std::ofstream(models / "chosen.json") << Json{{"speech", "own-speech"}}.dump();
  auto run = run_cli(
      {"translate", testing::e2e_media().speech_mp4.string(), "--out", (dir_ / "out").string(), "--srt", "--local"},
      env());
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("Aucun modèle de traduction n'est choisi."), std::string::npos) << run.err;
  EXPECT_TRUE(engines_under(dir_.path()).empty());
}

TEST_F(OnThisComputer, killing_the_application_ends_its_engines) {
  Process cli = start_translate({testing::e2e_media().speech_mp4.string()}, dir_ / "err.log");
  // Waits for both engines, as a kill before they are up would make the later check pass with
  // nothing to end.
  ASSERT_TRUE(eventually([&] { return engines_under(dir_.path()).size() == 2; }, 60s)) << read_all(dir_ / "err.log");
  // SIGKILL cannot be caught, so no clean-up code of the application runs and the engines have to
  // end without its help.
  cli.kill(SIGKILL);
  (void)cli.wait();
  // They end after the application does, not together with it, hence the wait.
  EXPECT_TRUE(eventually([&] { return engines_under(dir_.path()).empty(); }, 5s))
      << "engines left after SIGKILL: " << engines_under(dir_.path()).size();
}

// Ctrl+C while the run is in a stage: the run's files are removed and the
// engines end with the program.
TEST_F(OnThisComputer, a_cancel_in_each_stage_leaves_no_file_and_no_engine) {
  struct Case {
    const char* stage_text;
    fs::path video;
  };
  const Case cases[] = {
      {"Démarrage des moteurs locaux", testing::e2e_media().speech_mp4},
      {"Extracting audio", testing::long_video()},
      {"Transcribing", testing::long_video()},
      {"Translating", testing::long_video()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage_text);
    // Removes what an earlier case may have left, so the count below concerns this run.
    fs::remove_all(dir_ / "out");
    const fs::path err = dir_ / "cancel.log";
    Process cli = start_translate({c.video.string()}, err);
    // The stage's text in the error output shows that the run has got there; the signal must not
    // be sent before.
    ASSERT_TRUE(eventually([&] { return read_all(err).find(c.stage_text) != std::string::npos; }, 120s))
        << read_all(err);
    cli.kill(SIGINT);
    auto ended = cli.wait();
    ASSERT_TRUE(ended);
    // 130 is the shell convention for a program ended by Ctrl+C: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(ended->exit_code, 130) << read_all(err);
    EXPECT_TRUE(subtitle_files().empty());
    EXPECT_TRUE(eventually([&] { return engines_under(dir_.path()).empty(); }, 5s));
  }
}

// The engines' lifetime inside one application.
TEST_F(OnThisComputer, the_engines_stay_up_between_runs_and_stop_after_the_idle_time) {
  // The idle time has to outlast the gap between the two runs below, yet pass well within the ten
  // seconds allowed at the end.
  engines::LocalEngines local({.idle = 1500ms, .start_limit = 60s});
  std::vector<int> first_pids;
  for (int run = 0; run < 2; ++run) {
    // The lease ends with each turn of the loop, so between the runs nobody holds the engines and
    // the idle time begins.
    auto lease = local.acquire(setup(), {}, {});
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_TRUE(lease->endpoints().chat_url.starts_with("http://127.0.0.1:"));
    EXPECT_EQ(lease->endpoints().api_key.size(), 64u);
    if (run == 0) first_pids = local.pids();
  }
  // One start covers both engines. The process numbers are compared as well, which would show an
  // engine replaced in between.
  EXPECT_EQ(local.starts(), 1u);
  EXPECT_EQ(local.pids(), first_pids);
  EXPECT_TRUE(eventually([&] { return !local.running() && engines_under(dir_.path()).empty(); }, 10s));
}

TEST_F(OnThisComputer, the_engines_stop_at_exit_at_a_change_of_choice_and_after_a_spoiled_run) {
  enum class End { destroyed, stop_asked, spoiled };
  for (const End end : {End::destroyed, End::stop_asked, End::spoiled}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::optional<engines::LocalEngines> local;
    // An idle time of an hour rules out an idle stop as the reason when the engines are gone
    // within five seconds.
    local.emplace(engines::EngineTimes{.idle = 3600s, .start_limit = 60s});
    {
      auto lease = local->acquire(setup(), {}, {});
      ASSERT_TRUE(lease) << lease.error().message;
      if (end == End::stop_asked) {
        local->stop();
        // A run holding them keeps them.
        std::this_thread::sleep_for(200ms);
        // stop() was called while the lease was held, so both engines must still be there; they
        // end once the lease is given back at the closing brace, with no second call.
        EXPECT_EQ(engines_under(dir_.path()).size(), 2u);
      }
      // The lease is marked while it is held, and the engines are expected to end after its
      // release instead of waiting for the next run.
      if (end == End::spoiled) lease->spoil();
    }
    // The lease is already gone here, so this tests the destructor with idle engines.
    if (end == End::destroyed) local.reset();
    EXPECT_TRUE(eventually([&] { return engines_under(dir_.path()).empty(); }, 5s));
  }
}

TEST_F(OnThisComputer, the_chat_engine_refuses_a_request_without_its_key) {
  engines::LocalEngines local({.idle = 3600s, .start_limit = 60s});
  // Held to the end of the test, so the engines stay up while the request is made.
  auto lease = local.acquire(setup(), {}, {});
  ASSERT_TRUE(lease) << lease.error().message;
  const auto& endpoints = lease->endpoints();
  // The call passes an address and a time limit but no key, and the engine must answer 401.
  EXPECT_EQ(engines::loopback_get_status(endpoints.chat_url + "/models", 2s), 401);
}

}  // namespace
}  // namespace voxadeo
