// Batches of real videos (Debian's FFmpeg, the loopback stand-in) through the
// window's dispatcher and through the command line: the outcome of every
// video, what overlaps and what never does, and what a cancel leaves behind.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "core/commands.hpp"
#include "core/dispatcher.hpp"
#include "e2e/e2e_fixtures.hpp"
#include "support/cli.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Standin;
using testing::TempDir;
using voxadeo::OutputMode;
using Json = nlohmann::ordered_json;

// The FFmpeg processes this test process has started, counted from /proc
// every few milliseconds; the most seen at once.
class FfmpegWatcher {
 public:
  FfmpegWatcher()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const int now = count();
            // Only this thread writes most_, so the separate load and store cannot lose an update;
            // the atomic is there for the test thread that reads it.
            most_ = std::max(most_.load(), now);
            // Adds up samples, not processes: one FFmpeg alive for ten rounds adds ten. Only the
            // difference between zero and more than zero says something.
            seen_ += now;
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  int most() const { return most_; }
  long seen() const { return seen_; }

 private:
  // Counts direct children only, by comparing the parent id in each stat line with our own. An
  // FFmpeg started by a separate command line process would not be counted.
  static int count() {
    int n = 0;
    const std::string parent = std::to_string(::getpid());
    struct CloseDir {
      void operator()(DIR* d) const { closedir(d); }
    };
    // If /proc cannot be opened the pointer is null, the loop below ends at once and the count is
    // 0.
    std::unique_ptr<DIR, CloseDir> proc(opendir("/proc"));
    while (dirent* e = proc ? readdir(proc.get()) : nullptr) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      // A process may end between the listing and this read; its entry is then skipped.
      if (!std::getline(stat, line)) continue;
      // "pid (comm) state ppid ..."; comm may hold spaces, so from the last ')'.
      const auto open = line.find('(');
      const auto close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string comm = line.substr(open + 1, close - open - 1);
      // Skips the closing parenthesis and the space after it, so the first word read is the state
      // and the second the parent id: "42 (ffmpeg) S 7 ..." gives "S" and "7".
      std::istringstream rest(line.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      // A zombie has finished but has not been waited for yet. Counting it could show two
      // processes where one job merely followed another.
      n += comm == "ffmpeg" && ppid == parent && state != "Z" ? 1 : 0;
    }
    return n;
  }

  std::atomic<int> most_{0};
  std::atomic<long> seen_{0};
  // Declared last on purpose of order: the counters exist before the thread first touches them,
  // and on destruction the thread is stopped and joined before they go.
  std::jthread thread_;
};

// Keeps the result of each video_finished event and lets a test wait for a given number of them.
// The mutex covers the list because a test may wait on one thread while the batch runs on another.
class Events final : public EventSink {
 public:
  void emit(std::string_view, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      if (payload["stage"] == "video_finished") finished_.push_back(payload["result"]);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a mutex
    // that is still held.
    cv_.notify_all();
  }
  // Returns at once if enough results are already there, so an event that came before the call is
  // not missed. False means the limit passed first.
  bool wait_finished(std::size_t count, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return finished_.size() >= count; });
  }
  // Hands out a copy, which the caller can read without the lock while more events arrive.
  std::vector<Json> finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // In the order the results were emitted, which need not be the order of the videos in the batch.
  std::vector<Json> finished_;
};

// Lists files at any depth, sorted so that two lists can be compared directly. A folder that does
// not exist gives an empty list, and empty subfolders do not show up.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(e.path());
  }
  std::ranges::sort(out);
  return out;
}

class BatchEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Standin::start({"--segments", testing::speech_segments().dump()});
    ASSERT_TRUE(started) << started.error().message;
    standin_.emplace(std::move(*started));
    fs::create_directories(dir_ / "tmp");
    for (const char* name : {"a talk.mp4", "b talk.mp4", "c talk.mp4"}) {
      fs::create_directories(dir_ / "in");
      // The same clip under three names, so the videos differ only by path; each path holds a
      // space.
      fs::copy_file(testing::e2e_media().speech_mp4, dir_ / "in" / name);
      videos_.push_back((dir_ / "in" / name).string());
    }
    // These two overrides serve the dispatcher, which runs inside this process. Command line runs
    // are given the same values through cli_env().
    base_url_.emplace("VOXADEO_API_BASE_URL", standin_->base_url().c_str());
    tmp_.emplace("TMPDIR", (dir_ / "tmp").c_str());
  }

  // The first transcription is refused; six chunks per video whose chat
  // answers take a while, so that the videos' requests would pile up if
  // nothing held them back.
  void script_one_failure() {
    // An entry without "times" answers one request, and "times" 0 answers all that follow. So one
    // transcription gets the 500 and the others the normal answer, while each chat answer waits
    // 300 ms.
    const Json script = {
        {"transcription_segments", six_segments()},
        {"responses",
         {{"transcriptions", Json::array({{{"status", 500}, {"body", R"({"error":{"message":"model overloaded"}})"}}})},
          {"chat", Json::array({{{"action", "default"}, {"delay_ms", 300}, {"times", 0}}})}}}};
    ASSERT_TRUE(standin_->script(script));
  }
  static Json six_segments() {
    Json segments = Json::array();
    for (int i = 0; i < 6; ++i) {
      // Segments start every 0.6 s and last 0.5 s: the first covers 0.0 to 0.5, the sixth 3.0 to
      // 3.5, so none overlap.
      segments.push_back({{"start", i * 0.6}, {"end", i * 0.6 + 0.5}, {"text", " Sentence " + kWords[i] + "."}});
    }
    return segments;
  }
  static inline const std::string kWords[] = {"one", "two", "three", "four", "five", "six"};

  // Asks for SubRip but not WebVTT, so a finished video leaves one subtitle file, plus a video
  // when burn is true. The tests that count files rely on this.
  Json batch_args(const std::vector<std::string>& videos, bool burn) const {
    return {{"videoPaths", videos}, {"outputDir", (dir_ / "out").string()},
            {"apiKey", "sk-test"},  {"generateSrt", true},
            {"generateVtt", false}, {"enableBurnIn", burn}};
  }

  std::vector<std::string> cli_env() const {
    return {"TMPDIR=" + (dir_ / "tmp").string(), "VOXADEO_API_BASE_URL=" + standin_->base_url(),
            "VOXADEO_API_KEY=sk-test"};
  }

  TempDir dir_;
  std::optional<Standin> standin_;
  std::vector<std::string> videos_;
  std::optional<testing::ScopedEnv> base_url_, tmp_;
};

// Runs three videos through process_batch with one scripted failure and checks both limits: FFmpeg
// jobs one after another, service requests overlapping but never more than three.
TEST_F(BatchEndToEnd, one_failing_video_leaves_two_complete_results_with_one_ffmpeg_and_three_requests_at_most) {
  script_one_failure();
  AppState state;
  Events events;
  Dispatcher dispatcher(build_command_table(), state, events);
  // Comes before the watcher exists, so whatever this call runs is not part of the count.
  ASSERT_EQ(dispatcher.call("get_ffmpeg_status", Json::object()).kind, Reply::Kind::Ok);

  Reply reply;
  long ffmpeg_seen = 0;
  {
    FfmpegWatcher watcher;
    // Blocks until the whole batch has its answer. The watcher lives only in this block, so its
    // samples cover the batch and little else.
    reply = dispatcher.call("process_batch", batch_args(videos_, true));
    // Exactly 1 is wanted: 2 would mean an overlap, 0 that no sample caught FFmpeg at work.
    EXPECT_EQ(watcher.most(), 1) << "FFmpeg jobs of different videos ran at the same time";
    ffmpeg_seen = watcher.seen();
  }
  EXPECT_GT(ffmpeg_seen, 0) << "the watcher never saw FFmpeg run";

  ASSERT_EQ(reply.kind, Reply::Kind::Ok) << reply.error;
  const Json& answer = reply.value;
  EXPECT_EQ(answer["succeeded"], 2);
  EXPECT_EQ(answer["failed"], 1);
  EXPECT_EQ(answer["cancelled"], 0);
  ASSERT_EQ(answer["videos"].size(), 3U);
  // The answers must follow the order of the input. Which video fails depends on whose upload
  // arrives first, so a failure is accepted at any position; the counts above already hold it to
  // one.
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& item = answer["videos"][i];
    EXPECT_EQ(item["videoPath"], videos_[i]);
    if (item["status"] == "failed") {
      EXPECT_EQ(item["error"],
                "Transcription failed: Transcription failed: 500 Internal Server Error - "
                R"({"error":{"message":"model overloaded"}})");
      continue;
    }
    ASSERT_EQ(item["status"], "done") << item.dump();
    const std::string srt = testing::read_file(item["srt_path"].get<std::string>());
    for (const auto& word : kWords) EXPECT_NE(srt.find("FR: Sentence " + word + "."), std::string::npos) << srt;
    EXPECT_GT(fs::file_size(item["video_path"].get<std::string>()), 1000U);
  }
  // Two videos of outputs, nothing of the failed one, no run folder left.
  EXPECT_EQ(files_in(dir_ / "out").size(), 4U);
  EXPECT_TRUE(testing::run_folders_in(dir_ / "tmp").empty());

  auto log = standin_->log();
  ASSERT_TRUE(log) << log.error().message;
  // The upper bound is the limit across all videos together, not per video. The lower bound keeps
  // the test from passing when the requests simply run one by one.
  EXPECT_LE((*log)["peak_concurrency"].get<int>(), 3);
  EXPECT_GE((*log)["peak_concurrency"].get<int>(), 2) << "the videos' requests should overlap";
  // The failed video must report its end too, so three events and not two.
  EXPECT_EQ(events.finished().size(), 3U);
}

// Cancels a batch as soon as one video is done, then checks that this video's files stay and that
// the two others leave nothing behind.
TEST_F(BatchEndToEnd, cancelling_in_the_middle_keeps_the_finished_video_and_nothing_of_the_rest) {
  // The first transcription is answered at once, every later one only after
  // the test has cancelled.
  const Json script = {
      {"transcription_segments", testing::speech_segments()},
      {"responses", {{"transcriptions", Json::array({{{"action", "default"}}, {{"action", "hang"}, {"times", 0}}})}}}};
  ASSERT_TRUE(standin_->script(script));
  // A file that was in the output folder before the run; the clean-up after a cancel must not
  // touch it.
  testing::write_file(dir_ / "out" / "keep.txt", "mine");
  AppState state;
  Events events;
  Dispatcher dispatcher(build_command_table(), state, events);
  ASSERT_EQ(dispatcher.call("get_ffmpeg_status", Json::object()).kind, Reply::Kind::Ok);

  Reply batch;
  // process_batch blocks, so it needs its own thread for the cancel to be sent meanwhile. The
  // reply is written there and read only after the join, so it needs no lock.
  std::jthread running([&] { batch = dispatcher.call("process_batch", batch_args(videos_, true)); });
  ASSERT_TRUE(events.wait_finished(1));
  const Reply cancel = dispatcher.call("cancel_processing", Json::object());
  running.join();

  EXPECT_EQ(cancel.value, true);
  ASSERT_EQ(batch.kind, Reply::Kind::Ok) << batch.error;
  // The counts are exact because the two other transcriptions hang: neither video can finish
  // between the first result and the cancel.
  EXPECT_EQ(batch.value["succeeded"], 1);
  EXPECT_EQ(batch.value["cancelled"], 2);
  const auto finished = events.finished();
  ASSERT_EQ(finished.front()["status"], "done");
  const fs::path srt = finished.front()["srt_path"].get<std::string>();
  const fs::path mp4 = finished.front()["video_path"].get<std::string>();
  std::vector<fs::path> kept{dir_ / "out" / "keep.txt", mp4, srt};
  // files_in returns sorted paths, so the expected list must be sorted as well.
  std::ranges::sort(kept);
  EXPECT_EQ(files_in(dir_ / "out"), kept);
  EXPECT_TRUE(testing::run_folders_in(dir_ / "tmp").empty());
  for (const auto& item : batch.value["videos"]) {
    if (item["status"] == "cancelled") {
      EXPECT_EQ(item["error"], "Processing cancelled");
    }
  }
}

// Runs the command line tool once with named videos and once with a folder, and checks exit code,
// order of the answers, summary and progress lines.
TEST_F(BatchEndToEnd, command_line_batches_answer_every_video_and_their_status) {
  fs::create_directories(dir_ / "folder");
  // The second video is created before the first, one extension is in capitals and one file is no
  // video. The answer must still hold just the two videos, by name.
  for (const char* name : {"2 second.mp4", "1 first.MP4", "notes.txt"}) {
    if (std::string_view(name).ends_with(".txt")) {
      testing::write_file(dir_ / "folder" / name, "not a video");
    } else {
      fs::copy_file(testing::e2e_media().speech_mp4, dir_ / "folder" / name);
    }
  }
  // What to pass, whether the service refuses one transcription, and the exit code, video order
  // and summary line expected from the run.
  struct Case {
    std::string what;
    std::vector<std::string> named;
    bool one_fails;
    int exit_code;
    std::vector<std::string> order;
    std::string summary;
  };
  const std::string folder = (dir_ / "folder").string();
  const Case cases[] = {
      {"three videos, one refused by the service", videos_, true, 1, videos_, "3 videos: 2 done, 1 failed\n"},
      {"a folder, its videos in name order",
       {folder},
       false,
       0,
       {folder + "/1 first.MP4", folder + "/2 second.mp4"},
       "2 videos: 2 done, 0 failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(standin_->reset());
    if (c.one_fails) script_one_failure();
    std::vector<std::string> args = {"translate"};
    args.insert(args.end(), c.named.begin(), c.named.end());
    args.insert(args.end(), {"--out", (dir_ / "cli").string(), "--srt"});

    const auto run = testing::run_cli(args, cli_env());

    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    ASSERT_FALSE(run.lines.empty()) << run.out << run.err;
    // The answer is the last JSON line on standard output, after whatever the run printed before
    // it.
    const Json& answer = run.lines.back();
    std::vector<std::string> order;
    for (const auto& item : answer["videos"]) {
      order.push_back(item["videoPath"]);
      if (item["status"] == "done") {
        EXPECT_TRUE(fs::is_regular_file(item["srt_path"].get<std::string>()));
      } else {
        EXPECT_EQ(item["status"], "failed");
        // Only the start of the message is compared here; the dispatcher test above checks the
        // full text.
        EXPECT_TRUE(item["error"].get<std::string>().starts_with("Transcription failed: ")) << item.dump();
      }
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(answer["failed"], c.one_fails ? 1 : 0);
    EXPECT_NE(run.err.find(c.summary), std::string::npos) << run.err;
    // Not a terminal: plain lines naming the video.
    const std::string name = fs::path(c.order.back()).filename().string();
    EXPECT_NE(run.err.find("[ 10%] " + name + ": Extracting audio from video..."), std::string::npos) << run.err;
    // A carriage return followed by a bar is how a line is redrawn in place, which has no use in a
    // pipe.
    EXPECT_EQ(run.err.find("\r[#"), std::string::npos);
  }
  EXPECT_TRUE(testing::run_folders_in(dir_ / "tmp").empty());
}

// Two inputs whose names differ only by extension must not end up writing to the same output file.
TEST_F(BatchEndToEnd, two_videos_of_one_stem_each_get_a_subtitle_track_of_their_own) {
  // Started together, both name their outputs in the same second.
  fs::create_directories(dir_ / "same stem");
  // Both files hold the same clip; the .mov differs in name only, so the two runs take about the
  // same time and are likely to reach the naming step together.
  for (const char* name : {"clip.mp4", "clip.mov"}) {
    fs::copy_file(testing::e2e_media().speech_mp4, dir_ / "same stem" / name);
  }
  const fs::path out = dir_ / "tracks";
  const auto run =
      testing::run_cli({"translate", (dir_ / "same stem").string(), "--out", out.string(), "--track"}, cli_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json& answer = run.lines.back();
  ASSERT_EQ(answer["videos"].size(), 2U) << answer.dump();
  std::set<std::string> tracks;
  for (const auto& item : answer["videos"]) {
    ASSERT_EQ(item["status"], "done") << item.dump();
    tracks.insert(item["track_path"].get<std::string>());
  }
  // A set drops duplicates, so two videos reporting the same path would leave one entry here.
  EXPECT_EQ(tracks.size(), 2U) << answer.dump();
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(out)) files.insert(entry.path().string());
  // The folder must hold the two reported tracks and nothing else, such as a file left half
  // written.
  EXPECT_EQ(files, tracks);
  for (const auto& track : tracks) EXPECT_GT(fs::file_size(track), 1000U) << track;
}

// Sends an error body full of terminal controls and checks what the tool prints. The literal is
// split before "31m" because a hex escape takes in every hex digit that follows, and would swallow
// the 3 and the 1.
TEST_F(BatchEndToEnd, a_servers_control_characters_never_reach_the_terminal) {
  // An error text that would retitle the window, clear the screen and turn
  // the rest red (the last one as an 8-bit control, U+009B).
  const std::string hostile =
      "\x1b]0;owned\x07\x1b[2Jboom\xc2\x9b"
      "31m";
  // With "times" 0 every transcription is refused, so no video succeeds and each case exits with
  // 1.
  const Json script = {{"transcription_segments", testing::speech_segments()},
                       {"responses", {{"transcriptions", {{{"status", 500}, {"body", hostile}, {"times", 0}}}}}}};
  struct Case {
    std::string what;
    std::vector<std::string> args;
    bool terminal;
  };
  const Case cases[] = {
      {"one video on a terminal", {"translate", videos_[0], "--out", (dir_ / "o1").string()}, true},
      {"one video into a pipe", {"translate", videos_[0], "--out", (dir_ / "o2").string()}, false},
      {"a batch on a terminal", {"translate", videos_[0], videos_[1], "--out", (dir_ / "o3").string()}, true},
      {"a batch, verbose, on a terminal",
       {"translate", videos_[0], videos_[1], "--out", (dir_ / "o4").string(), "--verbose"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(standin_->reset());
    ASSERT_TRUE(standin_->script(script));
    const auto run = c.terminal ? testing::run_cli_on_terminal(c.args, cli_env()) : testing::run_cli(c.args, cli_env());
    EXPECT_EQ(run.exit_code, 1) << run.err;
    // Whole sequences are searched for, not a lone escape character, since a batch on a terminal
    // writes escapes of its own to redraw its rows.
    for (const std::string& sequence : {std::string("\x1b]0;owned"), std::string("\x1b[2J"), std::string("\xc2\x9b")}) {
      // On failure the text is printed as ASCII-only JSON, so the controls do not act on the
      // terminal of whoever runs the tests.
      EXPECT_EQ(run.err.find(sequence), std::string::npos)
          << Json(run.err).dump(-1, ' ', true, Json::error_handler_t::replace);
    }
    // Still readable, each control shown as a replacement character.
    EXPECT_NE(run.err.find("\xef\xbf\xbd]0;owned\xef\xbf\xbd\xef\xbf\xbd[2Jboom\xef\xbf\xbd"
                           "31m"),
              std::string::npos)
        << Json(run.err).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

// Two videos take two rows and the cursor rests on the second, so a redraw has to go up by exactly
// one line.
TEST_F(BatchEndToEnd, a_command_line_batch_on_a_terminal_redraws_one_line_per_video) {
  auto run =
      testing::run_cli_on_terminal({"translate", videos_[0], videos_[1], "--out", (dir_ / "tty").string()}, cli_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The rows are drawn again from the first one: up one line, cleared down.
  EXPECT_NE(run.err.find("\x1b[1A\x1b[J"), std::string::npos) << run.err;
  // Both rows at their end: a full bar of 30 marks, then an erase to the end of the line, so that
  // no rest of a longer earlier status stays visible. The terminal turns each newline into "\r\n".
  const std::string done_rows =
      "a talk.mp4  [##############################] 100% done\x1b[K\r\n"
      "b talk.mp4  [##############################] 100% done\x1b[K";
  EXPECT_NE(run.err.find(done_rows), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("2 videos: 2 done, 0 failed"), std::string::npos) << run.err;
  // FFmpeg's own output stays off the terminal, as for a single run.
  EXPECT_EQ(run.err.find("ffmpeg version"), std::string::npos) << run.err;
}

// The same script as the dispatcher's cancel test, but the cancel arrives as SIGINT to a separate
// process.
TEST_F(BatchEndToEnd, ctrl_c_cancels_a_command_line_batch_and_leaves_only_finished_videos) {
  const Json script = {
      {"transcription_segments", testing::speech_segments()},
      {"responses", {{"transcriptions", Json::array({{{"action", "default"}}, {{"action", "hang"}, {"times", 0}}})}}}};
  ASSERT_TRUE(standin_->script(script));
  testing::write_file(dir_ / "out" / "keep.txt", "mine");
  std::vector<std::string> env;
  // SetUp has already set some of these names in this process. They are left out of the copy
  // before cli_env() is added, so no name appears twice with two values.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("TMPDIR=") && !entry.starts_with("VOXADEO_")) env.emplace_back(entry);
  }
  const auto added = cli_env();
  env.insert(env.end(), added.begin(), added.end());
  std::vector<std::string> args = {"translate"};
  args.insert(args.end(), videos_.begin(), videos_.end());
  args.insert(args.end(), {"--out", (dir_ / "out").string(), "--srt", "--burn"});
  auto cli = Process::spawn({.program = VOXADEO_CLI_PATH,
                             .args = args,
                             .stdout_mode = OutputMode::Capture,
                             .stderr_mode = OutputMode::Capture,
                             .env = env});
  ASSERT_TRUE(cli) << cli.error().message;
  // Two uploads held by the stand-in: the other videos are in progress.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto log = standin_->log();
    // The first transcription is answered at once and later ones hang, so two requests in flight
    // means that two videos are stuck and at most one can be done.
    if (log && (*log)["in_flight"] == 2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the uploads never arrived";
    std::this_thread::sleep_for(20ms);
  }
  cli->kill(SIGINT);
  auto out = cli->wait();
  ASSERT_TRUE(out) << out.error().message;

  // 130 is 128 plus 2, the number of SIGINT: the usual exit code for a program ended by Ctrl+C.
  EXPECT_EQ(out->exit_code, 130) << out->err;
  EXPECT_TRUE(out->err.ends_with("Cancelled\n")) << out->err;
  const Json answer = Json::parse(out->out);
  ASSERT_EQ(answer["videos"].size(), 3U);
  // The signal may arrive before the first video is complete, so either two or all three are
  // cancelled.
  EXPECT_GE(answer["cancelled"].get<int>(), 2);
  // Built from the answer itself, as the number of finished videos is not fixed: none leaves only
  // keep.txt, one adds its subtitle file and its video.
  std::vector<fs::path> expected{dir_ / "out" / "keep.txt"};
  for (const auto& item : answer["videos"]) {
    if (item["status"] != "done") continue;
    expected.emplace_back(item["srt_path"].get<std::string>());
    expected.emplace_back(item["video_path"].get<std::string>());
  }
  std::ranges::sort(expected);
  EXPECT_EQ(files_in(dir_ / "out"), expected);
  EXPECT_TRUE(testing::run_folders_in(dir_ / "tmp").empty());
}

}  // namespace
}  // namespace voxadeo
