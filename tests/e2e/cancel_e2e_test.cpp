// Cancelling a real run (Debian's FFmpeg, the loopback stand-in) at each
// stage through the window's dispatcher, and the command line's signals with
// real processes: the answer, the time it takes, and what is left behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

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
using Json = nlohmann::ordered_json;

// Can be bound during static initialisation, because speech_segments() builds its value in a
// function-local static on the first call, whatever the order of the translation units.
const Json& kSegments = testing::speech_segments();

// Records the stages and lets the test wait for one.
class StageWatcher final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mutex_);
      stages_.push_back(payload["stage"].get<std::string>());
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    cv_.notify_all();
  }
  // Searches every stage recorded so far, so a stage the run has already left also counts. A true
  // answer therefore doesn't prove the run is still there; run_and_cancel reads last() for that.
  bool wait_for(const std::string& stage, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return std::ranges::find(stages_, stage) != stages_.end(); });
  }
  std::string last() {
    std::lock_guard lock(mutex_);
    return stages_.empty() ? "" : stages_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> stages_;
};

// Maps each file below the folder to its full content, so one comparison catches added, removed
// and altered files. A missing folder gives an empty map, and directories themselves are not
// entries.
std::map<fs::path, std::string> files_in(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out[e.path()] = testing::read_file(e.path());
  }
  return out;
}

// Polls every 10 ms. The condition is tested before the clock, so it is tried at least once, and a
// slow condition can run past the limit.
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class CancelEndToEnd : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, which is why the tests can use
  // standin_ without checking it.
  void SetUp() override {
    auto started = Standin::start({"--segments", kSegments.dump()});
    ASSERT_TRUE(started) << started.error().message;
    standin_.emplace(std::move(*started));
    fs::create_directories(dir_ / "tmp");
    // A file that was there before the run: it must stay as it is.
    testing::write_file(dir_ / "out" / "keep.txt", "mine");
  }

  Json request(const fs::path& video, bool burn) const {
    return {{"videoPath", video.string()}, {"outputDir", (dir_ / "out").string()},
            {"apiKey", "sk-test"},         {"generateSrt", true},
            {"generateVtt", true},         {"enableBurnIn", burn}};
  }

  int requests_of(const std::string& path) const {
    auto log = standin_->log();
    int n = 0;
    if (!log) return n;
    for (const auto& r : (*log)["requests"]) n += r["path"] == path ? 1 : 0;
    return n;
  }
  int in_flight() const {
    auto log = standin_->log();
    return log ? (*log)["in_flight"].get<int>() : 0;
  }

  // What a cancelled run leaves to check: the replies to both commands, the last stage seen before
  // the cancel, and the time from asking for the cancel to the run's own reply.
  struct Cancelled {
    Reply run;
    Reply cancel;
    std::chrono::steady_clock::duration took{};
    std::string stage_at_cancel;
  };

  // Starts process_video on the window's dispatcher, waits until `ready`
  // holds, then asks cancel_processing.
  template <class Ready>
  Cancelled run_and_cancel(const Json& args, Ready ready) {
    AppState state;
    StageWatcher watcher;
    // Both variables are set before the dispatcher exists and outlive it, since locals are
    // destroyed in reverse order. The run's temporary folder thus lands where
    // expect_cancelled_and_clean looks.
    testing::ScopedEnv tmp("TMPDIR", (dir_ / "tmp").c_str());
    testing::ScopedEnv base("VOXADEO_API_BASE_URL", standin_->base_url().c_str());
    Dispatcher dispatcher(build_command_table(), state, watcher);
    EXPECT_EQ(dispatcher.call("get_ffmpeg_status", Json::object()).kind, Reply::Kind::Ok);

    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Reply> run_reply;
    std::chrono::steady_clock::time_point answered;
    // Notified under the lock: once the wait below sees the reply, this
    // function returns and `cv` is gone, so the worker must be done with it.
    EXPECT_FALSE(dispatcher.invoke("process_video", args, [&](Reply r) {
      std::lock_guard lock(mutex);
      // Stamped in the callback, so the time this thread needs to wake up is not counted.
      answered = std::chrono::steady_clock::now();
      run_reply = std::move(r);
      cv.notify_all();
    }));
    Cancelled out;
    // An EXPECT, not an ASSERT: even if the stage is never reached, the run is still cancelled and
    // its reply awaited, because the callback refers to this function's locals.
    EXPECT_TRUE(ready(watcher)) << "the run never reached the stage to cancel";
    // Read as late as possible, so a run that moved on while `ready` was waiting shows up as a
    // wrong stage in the checks.
    out.stage_at_cancel = watcher.last();
    // Taken before the call, so the time the cancel command itself needs is included.
    const auto asked = std::chrono::steady_clock::now();
    out.cancel = dispatcher.call("cancel_processing", Json::object());
    // Locked only after the cancel has been answered: the callback needs this mutex to deliver the
    // reply, and wait_for gives it up while waiting.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return run_reply.has_value(); }));
    // After a timeout this is a default Reply and `took` means nothing; the expectation above has
    // already failed the test.
    out.run = run_reply.value_or(Reply{});
    out.took = answered - asked;
    return out;
  }

  // The cancel command answers true, while the run itself ends as a failure with a fixed message.
  // Both replies are in by now, so the folders are looked at once, without polling.
  void expect_cancelled_and_clean(const Cancelled& c, const std::string& stage) {
    EXPECT_EQ(c.stage_at_cancel, stage);
    EXPECT_EQ(c.cancel.kind, Reply::Kind::Ok) << c.cancel.error;
    EXPECT_EQ(c.cancel.value, Json(true));
    EXPECT_EQ(c.run.kind, Reply::Kind::Failed);
    EXPECT_EQ(c.run.error, "Processing cancelled");
    // The held stages would last minutes; how fast a stop is lands in bench_cancel.
    EXPECT_LT(c.took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(c.took).count() << " ms";
    EXPECT_TRUE(testing::run_folders_in(dir_ / "tmp").empty()) << "a run's temporary folder was left behind";
    // Compares the whole folder, so a partial video, a leftover subtitle file or a changed
    // keep.txt each fail here.
    EXPECT_EQ(files_in(dir_ / "out"), (std::map<fs::path, std::string>{{dir_ / "out" / "keep.txt", "mine"}}));
  }

  TempDir dir_;
  std::optional<Standin> standin_;
};

TEST_F(CancelEndToEnd, during_the_extraction_of_a_long_video) {
  const auto c = run_and_cancel(request(testing::long_video(), false), [](StageWatcher& w) {
    if (!w.wait_for("extracting_audio")) return false;
    std::this_thread::sleep_for(150ms);  // FFmpeg is at work
    return true;
  });
  expect_cancelled_and_clean(c, "extracting_audio");
  // No upload was made: the cancel stopped the run before its next stage.
  EXPECT_EQ(requests_of("/v1/audio/transcriptions"), 0);
}

TEST_F(CancelEndToEnd, during_a_transcription_the_service_holds) {
  ASSERT_TRUE(standin_->script(
      {{"transcription_segments", kSegments}, {"responses", {{"transcriptions", {{{"action", "hang"}}}}}}}));
  const auto c = run_and_cancel(request(testing::e2e_media().speech_mp4, true), [&](StageWatcher& w) {
    // The stage is announced before the request is open, so the in-flight count is what shows that
    // the cancel meets a held upload.
    return w.wait_for("transcribing") && eventually([&] { return in_flight() == 1; });
  });
  expect_cancelled_and_clean(c, "transcribing");
  // The held request was dropped by the client.
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }, 5s));
}

TEST_F(CancelEndToEnd, during_the_uploads_of_pieces_the_service_holds) {
  // The ten-minute video's audio is over this small limit: it goes up in
  // pieces, three at once, which the service holds.
  testing::ScopedEnv limit("VOXADEO_MAX_UPLOAD_MB", "0.2");
  // With "times" at 0 the action applies to every such request, not just the first, so all three
  // parallel uploads are held.
  ASSERT_TRUE(standin_->script({{"responses", {{"transcriptions", {{{"action", "hang"}, {"times", 0}}}}}}}));
  const auto c = run_and_cancel(request(testing::long_video(), false), [&](StageWatcher& w) {
    return w.wait_for("transcribing") && eventually([&] { return in_flight() == 3; });
  });
  expect_cancelled_and_clean(c, "transcribing");
  // Still three after the cancel: no waiting piece was sent once the held ones were dropped.
  EXPECT_EQ(requests_of("/v1/audio/transcriptions"), 3);
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }, 5s));
}

TEST_F(CancelEndToEnd, during_translation_with_requests_in_flight) {
  // Only the translation is held; the transcription is answered with kSegments so that the run
  // gets that far.
  ASSERT_TRUE(standin_->script(
      {{"transcription_segments", kSegments}, {"responses", {{"translation", {{{"action", "hang"}, {"times", 0}}}}}}}));
  const auto c = run_and_cancel(request(testing::e2e_media().speech_mp4, true), [&](StageWatcher& w) {
    return w.wait_for("translating") && eventually([&] { return in_flight() == 2; });
  });
  expect_cancelled_and_clean(c, "translating");
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }, 5s));
}

TEST_F(CancelEndToEnd, during_a_retry_wait_after_rate_limiting) {
  ASSERT_TRUE(standin_->script(
      {{"transcription_segments", kSegments},
       {"responses", {{"translation", {{{"status", 429}, {"body", R"({"error":"slow down"})"}, {"times", 0}}}}}}}));
  const auto c = run_and_cancel(request(testing::e2e_media().speech_mp4, true), [&](StageWatcher& w) {
    // Both chunks were refused once and now wait 2 s before their next try.
    return w.wait_for("translating") &&
           eventually([&] { return requests_of("/v1/chat/completions") == 2 && in_flight() == 0; });
  });
  expect_cancelled_and_clean(c, "translating");
  // Longer than the 2 s wait, so a retry that survived the cancel would be in the log by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(requests_of("/v1/chat/completions"), 2) << "no attempt after the cancel";
}

TEST_F(CancelEndToEnd, during_the_burn_in) {
  const auto c = run_and_cancel(request(testing::long_video(), true), [](StageWatcher& w) {
    // A longer limit than the default 60 s, because all the earlier stages of the ten-minute video
    // must finish first.
    if (!w.wait_for("burning_subtitles", 120s)) return false;
    std::this_thread::sleep_for(200ms);  // FFmpeg has begun writing the video
    return true;
  });
  // The subtitle files are already written at this stage, so the folder check also requires that
  // they are removed again.
  expect_cancelled_and_clean(c, "burning_subtitles");
}

// The command line: SIGINT and SIGTERM cancel the run the same way.
class CancelFromTerminal : public CancelEndToEnd {
 protected:
  // Starts the real program with its output captured. The caller must wait() for it before looking
  // at what is left on disk.
  Result<Process> start_translate(const fs::path& video, const std::vector<std::string>& flags) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // Drops the inherited TMPDIR and every VOXADEO_ setting, so the developer's shell can't
      // change the run and no variable appears twice.
      if (!entry.starts_with("TMPDIR=") && !entry.starts_with("VOXADEO_")) env.emplace_back(entry);
    }
    env.push_back("TMPDIR=" + (dir_ / "tmp").string());
    env.push_back("VOXADEO_API_BASE_URL=" + standin_->base_url());
    env.push_back("VOXADEO_API_KEY=sk-test");
    std::vector<std::string> args = {"translate", video.string(), "--out", (dir_ / "out").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    return Process::spawn({.program = VOXADEO_CLI_PATH,
                           .args = args,
                           .stdout_mode = OutputMode::Capture,
                           .stderr_mode = OutputMode::Capture,
                           .env = env});
  }

  void expect_nothing_left() {
    EXPECT_TRUE(testing::run_folders_in(dir_ / "tmp").empty()) << "a run's temporary folder was left behind";
    EXPECT_EQ(files_in(dir_ / "out"), (std::map<fs::path, std::string>{{dir_ / "out" / "keep.txt", "mine"}}));
  }
};

// The statuses follow the shell's convention of 128 plus the signal number: 128 + 2 = 130 for
// SIGINT, 128 + 15 = 143 for SIGTERM.
TEST_F(CancelFromTerminal, sigint_and_sigterm_print_cancelled_and_exit_130_and_143) {
  ASSERT_TRUE(standin_->script({{"transcription_segments", kSegments},
                                {"responses", {{"transcriptions", {{{"action", "hang"}, {"times", 0}}}}}}}));
  int held = 0;
  for (const auto& [signal_number, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(signal_number);
    auto cli = start_translate(testing::e2e_media().speech_mp4, {"--srt", "--vtt", "--burn"});
    ASSERT_TRUE(cli) << cli.error().message;
    ++held;
    ASSERT_TRUE(eventually([&] { return requests_of("/v1/audio/transcriptions") == held && in_flight() == 1; }));
    cli->kill(signal_number);
    auto out = cli->wait();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, status) << out->err;
    // Only the end is compared, as other lines may come before it on the error stream.
    EXPECT_TRUE(out->err.ends_with("Cancelled\n")) << out->err;
    EXPECT_TRUE(out->out.empty()) << out->out;
    expect_nothing_left();
    // Also readies the next pass, which expects exactly one request in flight.
    EXPECT_TRUE(eventually([&] { return in_flight() == 0; }, 5s)) << "the held upload was not dropped";
  }
}

TEST_F(CancelFromTerminal, a_second_ctrl_c_during_the_clean_up_leaves_nothing_behind) {
  // Ctrl+C reaches the whole foreground process group; FFmpeg runs in a group
  // of its own, so only voxadeo-cli gets it, twice here, during the burn-in.
  auto cli = start_translate(testing::long_video(), {"--srt", "--burn"});
  ASSERT_TRUE(cli) << cli.error().message;
  // The SubRip file is written just before the burn-in starts.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : fs::directory_iterator(dir_ / "out")) {
          if (e.path().extension() == ".srt") return true;
        }
        return false;
      },
      120s))
      << "the burn-in never began";
  // Gives FFmpeg time to start on the video after the subtitle file has appeared.
  std::this_thread::sleep_for(300ms);
  cli->kill(SIGINT);
  // Pending signals of the same number merge into one, so the gap lets the first be delivered
  // before the second is sent.
  std::this_thread::sleep_for(5ms);
  cli->kill(SIGINT);
  auto out = cli->wait();
  ASSERT_TRUE(out) << out.error().message;
  // The second signal must neither change the exit status nor cut the clean-up short.
  EXPECT_EQ(out->exit_code, 130) << out->err;
  EXPECT_TRUE(out->err.ends_with("Cancelled\n")) << out->err;
  expect_nothing_left();
}

}  // namespace
}  // namespace voxadeo
