// Cancelling a run at each stage, with stages that hold until they are
// stopped: the answer, the clean-up of what the run created, and that nothing
// which existed before is touched. The real stages are cancelled end to end
// in the integration suite.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/commands.hpp"
#include "core/dispatcher.hpp"
#include "core/pipeline.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The explicit length 12 keeps the leading NUL bytes: without it the string would end at the first
// one and be empty. The literal is split after `\x18` because the `f` of `ftyp` is a hex digit and
// would be read as part of the escape. With the 100 zero bytes appended, the content is 112 bytes
// long.
const std::string kMp4Header = std::string(
                                   "\0\0\0\x18"
                                   "ftypisom",
                                   12) +
                               std::string(100, '\0');

// The stage at which a run stops and waits. With `Nowhere` no stage waits, so the run goes through
// to its end.
enum class HoldAt { Nowhere, Extract, Transcribe, Translate, Track, Burn };

const char* name_of(HoldAt at) {
  switch (at) {
    case HoldAt::Extract: return "extraction";
    case HoldAt::Transcribe: return "transcription";
    case HoldAt::Translate: return "translation";
    case HoldAt::Track: return "subtitle track";
    case HoldAt::Burn: return "burn-in";
    case HoldAt::Nowhere: return "nowhere";
  }
  return "?";
}

// Tells the test when the held stage has begun.
struct Gate {
  std::mutex mutex;
  std::condition_variable_any cv;
  // Guarded by `mutex` and never reset, so a gate serves one run. A test that starts waiting after
  // the stage has begun still sees it.
  bool entered = false;

  void enter() {
    {
      std::lock_guard lock(mutex);
      entered = true;
    }
    cv.notify_all();
  }
  // Returns false if the stage has not begun within `limit`. The predicate is checked before
  // sleeping as well, so an `enter()` that came first is not missed.
  bool wait_entered(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return entered; });
  }
  // Waits for the stop as a real stage would, then fails the way it does.
  void hold(std::stop_token stop) {
    enter();
    std::mutex m;
    std::unique_lock lock(m);
    // The predicate is always false and nobody else can reach this condition variable, so only the
    // stop token ends the wait. A stop requested before this line makes it return at once.
    std::condition_variable_any().wait(lock, stop, [] { return false; });
  }
};

// Stands in for the real stages: it ignores the FFmpeg manager and writes small text files as
// outputs. The stage chosen by `at` enters the gate, waits for the stop and returns an error; the
// others succeed immediately.
class HoldingStages final : public StageRunner {
 public:
  HoldingStages(HoldAt at, Gate& gate) : at_(at), gate_(gate) {}

  std::expected<void, AppError> extract_audio(const FFmpegManager&, const fs::path&, const fs::path& audio,
                                              const MediaProgress&, std::stop_token stop) override {
    // Written before the hold, so that a run cancelled here leaves a partial file for the clean-up
    // to remove.
    write_file(audio, "flac, partly written");
    if (at_ == HoldAt::Extract) {
      gate_.hold(stop);
      // Each held stage fails with wording of its own, while the tests expect "Processing
      // cancelled" every time. This shows that the pipeline's answer does not depend on the
      // stage's message.
      return std::unexpected(AppError::audio_extraction("Failed to execute FFmpeg: Process was cancelled"));
    }
    return {};
  }
  Result<double> audio_start_offset(const FFmpegManager&, const fs::path&, std::stop_token) override { return 0.0; }
  ServiceResult<std::vector<TranscriptionSegment>> transcribe(const FFmpegManager&, const fs::path&,
                                                              const PieceProgress&, std::stop_token stop) override {
    if (at_ == HoldAt::Transcribe) {
      gate_.hold(stop);
      return std::unexpected(ServiceError("Request was cancelled"));
    }
    return std::vector<TranscriptionSegment>{{0.0, 2.0, "Hello."}};
  }
  ServiceResult<std::vector<TranslatedSegment>> translate(std::vector<TranscriptionSegment> segments,
                                                          std::stop_token stop) override {
    if (at_ == HoldAt::Translate) {
      gate_.hold(stop);
      return std::unexpected(ServiceError("Translation was cancelled"));
    }
    std::vector<TranslatedSegment> out;
    for (auto& s : segments) out.push_back({s.start, s.end, s.text, "Bonjour."});
    return out;
  }
  ServiceResult<void> write_srt(std::span<const TranslatedSegment>, const fs::path& path) override {
    write_file(path, "srt");
    return {};
  }
  ServiceResult<void> write_vtt(std::span<const TranslatedSegment>, const fs::path& path) override {
    write_file(path, "vtt");
    return {};
  }
  ServiceResult<void> write_burn_in_srt(std::span<const TranslatedSegment>, const fs::path& path) override {
    write_file(path, "burn-in srt");
    return {};
  }
  std::expected<void, AppError> burn_subtitles(const FFmpegManager&, const fs::path&, const fs::path&,
                                               const fs::path& out, const BurnInStyle&, const MediaProgress&,
                                               std::stop_token stop) override {
    // Also written before the hold: a cancelled burn-in has an unfinished video in the
    // destination, which must go.
    write_file(out, "half a video");
    if (at_ == HoldAt::Burn) {
      gate_.hold(stop);
      return std::unexpected(AppError::subtitle_burning("Failed to execute FFmpeg: Process was cancelled"));
    }
    return {};
  }
  // As for a picture MP4 cannot hold: the file is the ".mkv" one.
  Result<fs::path> add_subtitle_track(const FFmpegManager&, const fs::path&, const fs::path&, const fs::path& out_mp4,
                                      const MediaProgress&, std::stop_token stop) override {
    // The file returned differs from the one asked for: `x.mp4` becomes `x.mkv`. The run therefore
    // has to clean up or report the returned path, not just the name it passed in.
    const fs::path out = fs::path(out_mp4).replace_extension(".mkv");
    write_file(out, "a video with its track");
    if (at_ == HoldAt::Track) {
      gate_.hold(stop);
      return fail("Failed to execute FFmpeg: Process was cancelled");
    }
    return out;
  }

 private:
  HoldAt at_;
  // Not owned: the gate belongs to the `Harness`, which must outlive the run.
  Gate& gate_;
};

class NullSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// 2025-03-14 09:30:05 local time, so that the run's names are known.
std::chrono::system_clock::time_point fixed_now() {
  std::tm tm{};
  // `tm_year` counts from 1900 and `tm_mon` from 0, so 2 is March.
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 9;
  tm.tm_min = 30;
  tm.tm_sec = 5;
  // A negative value lets `mktime` work out whether daylight saving applies, which keeps 09:30:05
  // right in any local zone.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

struct Snapshot {
  std::map<fs::path, std::string> files;  // path → content
  bool operator==(const Snapshot&) const = default;
};

// A missing root gives an empty snapshot instead of an error. Only regular files are recorded, so
// a leftover empty folder does not show up in a comparison.
Snapshot snapshot(const fs::path& root) {
  Snapshot s;
  if (!fs::exists(root)) return s;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) s.files[e.path()] = read_file(e.path());
  }
  return s;
}

struct Harness {
  TempDir dir;
  AppState state;
  NullSink sink;
  Gate gate;
  // Filled in from the run's thread by `on_temp_folder`. It stays empty if the run never reports a
  // folder, so tests assert it before dereferencing.
  std::optional<fs::path> temp_folder;

  Harness() {
    state.set_ffmpeg({"/usr/bin/ffmpeg", true});
    write_file(dir / "in" / "My talk.mp4", kMp4Header);
  }

  // Starts a run with every output on, holding at `at`; `stop` is the
  // caller's own stop (a closing window).
  std::future<std::expected<ProcessVideoResult, std::string>> start(HoldAt at, const fs::path& out_dir,
                                                                    std::stop_token stop = {}) {
    // `launch::async` is needed: a deferred task would not start until `get()`, and the test would
    // wait at the gate for nothing. The task captures `this`, so the harness must stay alive until
    // the future is done.
    return std::async(std::launch::async, [this, at, out_dir, stop] {
      PipelineEnv env{state, sink,
                      [this, at](const std::string&, std::stop_token) -> ServiceResult<std::unique_ptr<StageRunner>> {
                        return std::make_unique<HoldingStages>(at, gate);
                      }};
      env.now = fixed_now;
      env.on_temp_folder = [this](const fs::path& p) { temp_folder = p; };
      return process_video({(dir / "in" / "My talk.mp4").string(), out_dir.string(), "key", true, true, true, true},
                           env, stop);
    });
  }
};

enum class StopFrom { CancelCommand, ClosingWindow };

TEST(CancelRun, at_every_stage_answers_processing_cancelled_and_takes_back_only_what_the_run_created) {
  for (HoldAt at : {HoldAt::Extract, HoldAt::Transcribe, HoldAt::Translate, HoldAt::Track, HoldAt::Burn}) {
    for (StopFrom from : {StopFrom::CancelCommand, StopFrom::ClosingWindow}) {
      SCOPED_TRACE(std::string(name_of(at)) + (from == StopFrom::CancelCommand ? ", cancel" : ", window closed"));
      Harness h;
      // The destination holds a file with the very name the run would take,
      // and another one: both stay as they are.
      const fs::path out = h.dir / "out";
      // The name is built from the input's stem, the time given by `fixed_now` and the language:
      // `20250314_093005` and `fr`.
      write_file(out / "My talk_20250314_093005_fr.srt", "an earlier run's subtitles");
      write_file(out / "notes.txt", "mine");
      const Snapshot before = snapshot(h.dir / "out");

      std::stop_source window;
      auto answer = h.start(at, out, window.get_token());
      // The cancel must not come before the stage is reached, or the run would be stopped
      // somewhere other than at `at`.
      ASSERT_TRUE(h.gate.wait_entered(10s));
      if (at == HoldAt::Track) {
        EXPECT_EQ(snapshot(out).files.size(), before.files.size() + 5)
            << "the SRT, the VTT, both names of the track's video and the burned video's name, held empty";
      }
      // One file fewer than during the track stage: SRT, VTT, the `.mkv` and the burned video. The
      // track's unused `.mp4` name has been given up by now, so the folder holds 2 + 4 = 6 files
      // instead of 7.
      if (at == HoldAt::Burn) {
        EXPECT_EQ(snapshot(out).files.size(), before.files.size() + 4) << "and the burned video";
      }
      const auto asked = std::chrono::steady_clock::now();
      if (from == StopFrom::CancelCommand) {
        // The count returned is the number of runs stopped.
        EXPECT_EQ(h.state.runs().cancel_all(), 1U);
      } else {
        window.request_stop();
      }
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
      // Measured once the answer is ready, so the one-second limit below covers the clean-up as
      // well as the stop.
      const auto took = std::chrono::steady_clock::now() - asked;
      auto result = answer.get();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Processing cancelled");
      EXPECT_LT(took, 1s);

      ASSERT_TRUE(h.temp_folder);
      EXPECT_FALSE(fs::exists(*h.temp_folder));
      // Compares paths and contents together, so a leftover output, a deleted file and an
      // overwritten earlier subtitle would each fail here.
      EXPECT_EQ(snapshot(out), before);
      EXPECT_EQ(h.state.runs().running(), 0U);
    }
  }
}

TEST(CancelRun, removes_the_destination_folders_the_run_created_when_they_are_empty) {
  Harness h;
  const fs::path out = h.dir / "a" / "b" / "c";
  auto answer = h.start(HoldAt::Burn, out);
  ASSERT_TRUE(h.gate.wait_entered(10s));
  // Added while the run is held, after it has created `a/b/c`. The clean-up must then remove `c`
  // and `b` but stop at `a`, which is no longer empty.
  write_file(h.dir / "a" / "put-there-meanwhile.txt", "someone else's");
  EXPECT_EQ(h.state.runs().cancel_all(), 1U);
  EXPECT_EQ(answer.get().error(), "Processing cancelled");
  EXPECT_FALSE(fs::exists(h.dir / "a" / "b"));
  EXPECT_EQ(read_file(h.dir / "a" / "put-there-meanwhile.txt"), "someone else's");
}

TEST(CancelRun, with_nothing_running_answers_that_nothing_was_stopped) {
  AppState state;
  EXPECT_EQ(state.runs().cancel_all(), 0U);

  NullSink sink;
  Dispatcher dispatcher(build_command_table(), state, sink);
  const Reply reply = dispatcher.call("cancel_processing", Json::object());
  ASSERT_EQ(reply.kind, Reply::Kind::Ok) << reply.error;
  EXPECT_EQ(reply.value, Json(false));
}

TEST(CancelRun, the_command_stops_a_run_and_answers_true_once_its_files_are_gone) {
  Harness h;
  NullSink sink;
  Dispatcher dispatcher(build_command_table(), h.state, sink);
  auto answer = h.start(HoldAt::Translate, h.dir / "out");
  ASSERT_TRUE(h.gate.wait_entered(10s));
  // Called before `answer.get()`, so the checks below depend on the command itself having waited
  // for the run.
  const Reply reply = dispatcher.call("cancel_processing", Json::object());
  ASSERT_EQ(reply.kind, Reply::Kind::Ok) << reply.error;
  EXPECT_EQ(reply.value, Json(true));
  // The command answered after the run had cleaned up.
  EXPECT_EQ(h.state.runs().running(), 0U);
  ASSERT_TRUE(h.temp_folder);
  EXPECT_FALSE(fs::exists(*h.temp_folder));
  EXPECT_EQ(answer.get().error(), "Processing cancelled");
}

TEST(CancelRun, a_cancel_after_the_run_finished_stops_nothing_and_leaves_its_outputs) {
  Harness h;
  PipelineEnv env{h.state, h.sink,
                  [&h](const std::string&, std::stop_token) -> ServiceResult<std::unique_ptr<StageRunner>> {
                    return std::make_unique<HoldingStages>(HoldAt::Nowhere, h.gate);
                  }};
  // Called directly on this thread, so the run is over when it returns and no longer counts among
  // those that `cancel_all` can stop.
  auto result = process_video(
      {(h.dir / "in" / "My talk.mp4").string(), (h.dir / "out").string(), "key", true, true, true, true}, env);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(h.state.runs().cancel_all(), 0U);
  EXPECT_TRUE(fs::exists(*result->srt_path));
  EXPECT_TRUE(fs::exists(*result->vtt_path));
  EXPECT_TRUE(fs::exists(*result->video_path));
  ASSERT_TRUE(result->track_path);
  // The result carries the path the stage returned, not the `.mp4` name it was given.
  EXPECT_EQ(result->track_path->extension(), ".mkv");
  EXPECT_TRUE(fs::exists(*result->track_path));
}

TEST(CancelRun, two_runs_are_both_stopped_by_one_cancel) {
  // Two harnesses give each run its own input, destination and gate, so the arrival of each can be
  // awaited separately. Only the state of `a` is used.
  Harness a, b;
  AppState& shared = a.state;
  // Both runs register in one state, as two process_video calls of one window.
  auto run = [&shared](Harness& h, const fs::path& out) {
    // `out` is copied because the callers pass a temporary path that is gone once the call
    // returns, while the task is still running.
    return std::async(std::launch::async, [&shared, &h, out] {
      PipelineEnv env{shared, h.sink,
                      [&h](const std::string&, std::stop_token) -> ServiceResult<std::unique_ptr<StageRunner>> {
                        return std::make_unique<HoldingStages>(HoldAt::Transcribe, h.gate);
                      }};
      return process_video({(h.dir / "in" / "My talk.mp4").string(), out.string(), "key", true, false, false}, env);
    });
  };
  auto first = run(a, a.dir / "out");
  auto second = run(b, b.dir / "out");
  ASSERT_TRUE(a.gate.wait_entered(10s));
  // Both runs must be held before the cancel, otherwise the count could fall short of 2.
  ASSERT_TRUE(b.gate.wait_entered(10s));
  EXPECT_EQ(shared.runs().cancel_all(), 2U);
  EXPECT_EQ(first.get().error(), "Processing cancelled");
  EXPECT_EQ(second.get().error(), "Processing cancelled");
}

}  // namespace
}  // namespace voxadeo
