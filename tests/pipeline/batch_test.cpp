// A batch of videos with the stages replaced by a fake that counts how many
// FFmpeg jobs and service calls overlap (the real stages are exercised end to
// end in the integration suite).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/batch.hpp"
#include "core/commands.hpp"
#include "core/dispatcher.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
using Json = nlohmann::ordered_json;

// 112 bytes: a 12-byte start and 100 zeros. The start is split over two literals so that the "f"
// is not read as part of \x18, and its length is given because it begins with zero bytes.
const std::string kMp4Header = std::string(
                                   "\0\0\0\x18"
                                   "ftypisom",
                                   12) +
                               std::string(100, '\0');

// Receives events from the threads of several videos at once, hence the lock around the list.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view, const Json& payload) override {
    std::lock_guard lock(mutex);
    payloads.push_back(payload);
  }
  // Returns copies, in the order of arrival, so a test can read them while the batch goes on. An
  // event without a videoPath counts as having an empty one.
  std::vector<Json> of(const std::string& video) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const auto& p : payloads) {
      if (p.value("videoPath", "") == video) out.push_back(p);
    }
    return out;
  }
  std::mutex mutex;
  // Read without the lock in one test, which is sound there because run() has returned before
  // that.
  std::vector<Json> payloads;
};

// How many of a kind of work run at once, and the most ever seen.
struct Overlap {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  // The number taken includes the caller. When another thread changes most first, the exchange
  // reloads seen and the loop decides again: with 2 and 3 arriving together, if 3 is stored first,
  // the thread holding 2 finds 2 > 3 false and stops, so the maximum never goes down.
  void enter() {
    const int n = ++now;
    for (int seen = most.load(); n > seen && !most.compare_exchange_weak(seen, n);) {}
  }
  void leave() { --now; }
};

// The shared knobs of every fake of one test.
struct Lab {
  // FFmpeg jobs and service calls are counted apart because different rules hold for them: the
  // first must take turns, the second should overlap.
  Overlap ffmpeg;
  Overlap service;
  std::chrono::milliseconds ffmpeg_time = 15ms;
  // Longer than an FFmpeg job, so that one video's request is still running when the next video
  // has had its turn and sends its own.
  std::chrono::milliseconds service_time = 40ms;
  std::string failing_video;  // its transcription fails
  // Transcriptions of this video wait until released (or stopped).
  std::string held_video;
  std::mutex mutex;
  // The _any form is needed because its wait accepts a stop token, which is how a cancel wakes a
  // held video.
  std::condition_variable_any released_cv;
  bool released = false;
  // Atomic because the test thread polls it without taking the mutex.
  std::atomic<bool> held_reached{false};
  // The track of `track_first_video` is written once `track_may_go` says so;
  // that of `track_held_video` waits until stopped.
  std::string track_first_video;
  std::function<bool()> track_may_go;
  std::string track_held_video;
  std::atomic<bool> track_held_reached{false};
  // The service must be started before its first request (the engines of
  // this computer).
  bool start_step = false;
  std::atomic<int> starts{0};

  // The flag is set under the mutex so that a thread which has just found it false cannot miss the
  // wake-up. It is not reset, so a transcription of the held video that comes later passes
  // straight through.
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_cv.notify_all();
  }
};

void busy(Overlap& overlap, std::chrono::milliseconds time) {
  overlap.enter();
  std::this_thread::sleep_for(time);
  overlap.leave();
}

// Replaces the real stages for one video. The timed ones report to the shared Lab through busy(),
// and those that should produce a file write a short marker in its place, so that the batch finds
// its outputs and the tests can recognise them.
struct FakeStages final : StageRunner {
  explicit FakeStages(Lab& shared) : lab(shared) {}
  // Shared by all the fakes of a test and not owned, so the Lab has to outlive the batch.
  Lab& lab;
  // Set by extract_audio. The later stages ignore their path arguments and use this to know which
  // video they are serving, so extraction has to come before them.
  fs::path video;
  // Belongs to one video, unlike lab.starts, so starting the service for one does not count for
  // another.
  bool started = false;

  [[nodiscard]] bool has_start_step() const override { return lab.start_step; }
  ServiceResult<void> start_service(const std::function<void(double)>& progress, std::stop_token) override {
    progress(1.0);
    started = true;
    ++lab.starts;
    return {};
  }
  std::expected<void, AppError> extract_audio(const FFmpegManager&, const fs::path& v, const fs::path& audio,
                                              const MediaProgress&, std::stop_token) override {
    video = v;
    busy(lab.ffmpeg, lab.ffmpeg_time);
    write_file(audio, "flac");
    return {};
  }
  Result<double> audio_start_offset(const FFmpegManager&, const fs::path&, std::stop_token) override {
    // Reading the offset counts as an FFmpeg job too, so it has to take its turn like the
    // extraction.
    busy(lab.ffmpeg, lab.ffmpeg_time);
    return 0.0;
  }
  ServiceResult<std::vector<TranscriptionSegment>> transcribe(const FFmpegManager&, const fs::path&,
                                                              const PieceProgress&, std::stop_token stop) override {
    // Turns a missing start into a failed video, which the statuses then show.
    if (lab.start_step && !started) return std::unexpected(ServiceError("not started"));
    if (video == lab.held_video) {
      lab.held_reached = true;
      std::unique_lock lock(lab.mutex);
      // Ends on release() or on a stop, whichever comes first. The next line tells them apart, and
      // a stop wins if both have happened.
      lab.released_cv.wait(lock, stop, [&] { return lab.released; });
      if (stop.stop_requested()) return std::unexpected(ServiceError("Request was cancelled"));
    }
    // Reached after the wait, so a held video does not count as a service call while it is held.
    busy(lab.service, lab.service_time);
    if (video == lab.failing_video) {
      return std::unexpected(ServiceError("Transcription failed: 500 Internal Server Error - boom"));
    }
    // One segment of two seconds, so a review of it has one line to correct.
    return std::vector<TranscriptionSegment>{{0.0, 2.0, "Hello."}};
  }
  ServiceResult<std::vector<TranslatedSegment>> translate(std::vector<TranscriptionSegment> segments,
                                                          std::stop_token) override {
    if (lab.start_step && !started) return std::unexpected(ServiceError("not started"));
    busy(lab.service, lab.service_time);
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
    write_file(path, "srt");
    return {};
  }
  std::expected<void, AppError> burn_subtitles(const FFmpegManager&, const fs::path&, const fs::path&,
                                               const fs::path& out, const BurnInStyle&, const MediaProgress&,
                                               std::stop_token) override {
    busy(lab.ffmpeg, lab.ffmpeg_time);
    write_file(out, "mp4");
    return {};
  }
  Result<fs::path> add_subtitle_track(const FFmpegManager&, const fs::path&, const fs::path&, const fs::path& out,
                                      const MediaProgress&, std::stop_token stop) override {
    if (video == lab.track_first_video) {
      // Gives up after 2000 × 5 ms = 10 s and carries on, so that a mistake shows as a failed
      // check and not as a test that hangs.
      for (int i = 0; i < 2000 && !lab.track_may_go(); ++i) std::this_thread::sleep_for(5ms);
    }
    if (video == lab.track_held_video) {
      lab.track_held_reached = true;
      std::unique_lock lock(lab.mutex);
      // The condition is never true, so release() does not end this wait and a stop does. It comes
      // before busy(), which means the held track is not counted as a running job.
      lab.released_cv.wait(lock, stop, [] { return false; });
      return fail("FFmpeg failed: stopped");
    }
    busy(lab.ffmpeg, lab.ffmpeg_time);
    write_file(out, "track");
    return out;
  }
};

// Holds what a batch needs: a folder for inputs and outputs, the application state, the sink and
// the knobs. Batches run on threads that refer to these members, so a test has to see its batch
// finished before it ends.
class Batch : public ::testing::Test {
 protected:
  // The fakes take the FFmpegManager without using it, so none of them runs the program named
  // here.
  void SetUp() override { state.set_ffmpeg({"/usr/bin/ffmpeg", true}); }

  std::vector<std::string> videos(std::initializer_list<std::string_view> names) {
    std::vector<std::string> paths;
    for (auto name : names) {
      const fs::path path = dir / "in" / name;
      // Leaves an existing file alone, so asking twice for one name gives the same path and the
      // same file.
      if (!fs::exists(path)) write_file(path, kMp4Header);
      paths.push_back(path.string());
    }
    return paths;
  }

  BatchOptions options() const {
    // Two outputs for a finished video, the SRT file and the burned-in video, and no VTT. The file
    // counts in the tests below rest on this.
    return {.output_dir = (dir / "out").string(), .api_key = "k", .generate_srt = true, .burn_in = true};
  }

  // Blocks until the batch has ended. The factory builds a new FakeStages at each call, so the
  // per-video fields are not shared, while the Lab is.
  std::expected<Json, std::string> run(std::vector<std::string> paths, std::size_t in_flight = kBatchVideosInFlight,
                                       std::stop_token stop = {}) {
    BatchEnv env{
        state, sink,
        [this](const std::string&, std::size_t, std::stop_token) -> ServiceResult<std::unique_ptr<StageRunner>> {
          return std::make_unique<FakeStages>(lab);
        }};
    env.videos_in_flight = in_flight;
    return process_batch(std::move(paths), options(), env, stop);
  }

  // Runs the batch on a thread of its own, for the commands sent meanwhile.
  std::jthread start(std::vector<std::string> paths, std::size_t in_flight, std::expected<Json, std::string>& answer) {
    // The paths are copied into the thread, but answer is written by reference. The caller must
    // let the jthread go out of scope, which joins it, before reading the answer.
    return std::jthread([this, paths, in_flight, &answer] { answer = run(paths, in_flight); });
  }

  void wait_for_held() {
    // Waits up to 1000 × 5 ms = 5 s for the held video to reach its transcription.
    for (int i = 0; i < 1000 && !lab.held_reached; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(lab.held_reached);
  }

  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    if (!fs::exists(dir / "out")) return names;
    for (const auto& e : fs::directory_iterator(dir / "out")) names.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to be comparable.
    std::ranges::sort(names);
    return names;
  }

  TempDir dir;
  AppState state;
  RecordingSink sink;
  Lab lab;
};

// In the order of the answer's videos, which lets a test compare the whole batch with one list.
std::vector<std::string> statuses(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& item : answer["videos"]) out.push_back(item["status"]);
  return out;
}

TEST_F(Batch, ffmpeg_jobs_take_turns_while_service_calls_overlap_and_a_failed_video_stops_no_other) {
  const auto paths = videos({"a.mp4", "b.mp4", "bad.mp4", "d.mp4", "e.mp4", "f.mp4"});
  // The third of six, so that there are videos both before and after the one that fails.
  lab.failing_video = paths[2];

  const auto answer = run(paths);

  ASSERT_TRUE(answer) << answer.error();
  // The most seen at any moment over the whole batch, not the number at its end.
  EXPECT_EQ(lab.ffmpeg.most, 1);
  EXPECT_GE(lab.service.most, 2) << "the service calls of different videos should overlap";
  EXPECT_EQ(statuses(*answer), (std::vector<std::string>{"done", "done", "failed", "done", "done", "done"}));
  EXPECT_EQ((*answer)["succeeded"], 5);
  EXPECT_EQ((*answer)["failed"], 1);
  EXPECT_EQ((*answer)["cancelled"], 0);
  const Json& failed = (*answer)["videos"][2];
  EXPECT_EQ(failed["videoPath"], paths[2]);
  // The prefix appears twice because the batch puts its own in front of the stage's message, which
  // already begins with the same words.
  EXPECT_EQ(failed["error"], "Transcription failed: Transcription failed: 500 Internal Server Error - boom");
  // A failed video has no such key at all, whereas a finished one has vtt_path with a null for the
  // output that was not asked for.
  EXPECT_FALSE(failed.contains("srt_path"));
  for (const auto* i : {&(*answer)["videos"][0], &(*answer)["videos"][5]}) {
    EXPECT_FALSE(i->contains("error"));
    ASSERT_TRUE((*i)["srt_path"].is_string());
    EXPECT_TRUE(fs::exists((*i)["srt_path"].get<std::string>()));
    EXPECT_TRUE(fs::exists((*i)["video_path"].get<std::string>()));
    EXPECT_TRUE((*i)["vtt_path"].is_null());
  }

  // Each video's events: the single run's stages with its path, then its end.
  for (std::size_t v = 0; v < paths.size(); ++v) {
    const auto events = sink.of(paths[v]);
    ASSERT_FALSE(events.empty()) << paths[v];
    EXPECT_EQ(events.front()["stage"], "extracting_audio");
    const Json& last = events.back();
    EXPECT_EQ(last["stage"], kVideoFinished);
    EXPECT_EQ(last["progress"], 100);
    EXPECT_EQ(last["message"], "");
    // The closing event carries the same object as the final answer, so a listener can complete a
    // video's row without waiting for the whole batch.
    EXPECT_EQ(last["result"], (*answer)["videos"][v]);
    // Index 2 is the failed video: it gets the closing event but no "done" just before it.
    if (v != 2) {
      EXPECT_EQ(events[events.size() - 2]["stage"], "done");
    }
  }
  EXPECT_TRUE(std::ranges::all_of(sink.payloads, [](const Json& p) { return p.contains("videoPath"); }));
  // The state must let go of the batch when it ends, or the next one would be refused as busy.
  EXPECT_FALSE(state.batch());
}

TEST_F(Batch, a_service_that_starts_first_is_started_for_each_video_before_its_requests) {
  const auto paths = videos({"a.mp4", "b.mp4", "c.mp4"});
  lab.start_step = true;

  const auto answer = run(paths);

  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(statuses(*answer), (std::vector<std::string>{"done", "done", "done"}));
  // One start for each of the three videos. A video that skipped it would fail, since the fake
  // refuses a request before its start.
  EXPECT_EQ(lab.starts, 3);
  for (const auto& path : paths) {
    const auto events = sink.of(path);
    ASSERT_FALSE(events.empty()) << path;
    // With a start step, this stage comes ahead of the extraction that otherwise opens a video's
    // events.
    EXPECT_EQ(events.front()["stage"], "starting_engines") << path;
  }
}

// Notes, with each video's announced extraction, how many FFmpeg jobs of the
// batch were running at that moment.
class ExtractionAnnouncements final : public EventSink {
 public:
  explicit ExtractionAnnouncements(Overlap& ffmpeg) : ffmpeg_(ffmpeg) {}
  // Runs on the thread that announces, so the count is the one of that very moment. Other stages
  // are ignored.
  void emit(std::string_view, const Json& payload) override {
    if (payload.value("stage", "") != "extracting_audio") return;
    std::lock_guard lock(mutex);
    running_then.emplace_back(payload.value("videoPath", ""), ffmpeg_.now.load());
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> running_then;

 private:
  Overlap& ffmpeg_;
};

TEST_F(Batch, a_video_is_announced_as_extracting_only_once_it_has_its_ffmpeg_turn) {
  const auto paths = videos({"a.mp4", "b.mp4", "c.mp4", "d.mp4"});
  // Twice the usual time, so that an announcement made too early would most likely fall while
  // another video's job is running.
  lab.ffmpeg_time = 30ms;
  ExtractionAnnouncements announcements(lab.ffmpeg);
  BatchEnv env{state, announcements,
               [this](const std::string&, std::size_t, std::stop_token) -> ServiceResult<std::unique_ptr<StageRunner>> {
                 return std::make_unique<FakeStages>(lab);
               }};
  const auto answer = process_batch(paths, options(), env);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(announcements.running_then.size(), paths.size());
  // Until then its row says it waits, not that it extracts.
  for (const auto& [video, running] : announcements.running_then) EXPECT_EQ(running, 0) << video;
}

// Two videos of one stem, named in the same second.
class SameStemBatch : public Batch {
 protected:
  // The time is taken once and handed to the batch through env.now, so both videos are named in
  // the same second however slowly the test runs.
  SameStemBatch() { when = std::chrono::system_clock::now(); }
  std::expected<Json, std::string> run_track_only(const std::vector<std::string>& paths, std::stop_token stop = {}) {
    BatchEnv env{
        state, sink,
        [this](const std::string&, std::size_t, std::stop_token) -> ServiceResult<std::unique_ptr<StageRunner>> {
          return std::make_unique<FakeStages>(lab);
        }};
    env.now = [this] { return when; };
    // The track is the one output asked for, so the folder should hold one file for each finished
    // video.
    const BatchOptions track_only{.output_dir = (dir / "out").string(), .api_key = "k", .subtitle_track = true};
    return process_batch(paths, track_only, env, stop);
  }
  std::chrono::system_clock::time_point when;
};

TEST_F(SameStemBatch, each_video_gets_a_track_of_its_own) {
  // They differ in their extension alone, so the stem and the time give both the same name to
  // begin with.
  const auto paths = videos({"clip.mp4", "clip.mov"});
  const auto answer = run_track_only(paths);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(statuses(*answer), (std::vector<std::string>{"done", "done"}));
  const std::string first = (*answer)["videos"][0]["track_path"];
  const std::string second = (*answer)["videos"][1]["track_path"];
  EXPECT_NE(first, second);
  // The two tracks, and no empty name left behind.
  EXPECT_EQ(outputs().size(), 2U) << Json(outputs()).dump();
  for (const auto& track : {first, second}) EXPECT_EQ(testing::read_file(track), "track") << track;
}

TEST_F(SameStemBatch, a_cancelled_video_leaves_the_others_finished_track_in_place) {
  const auto paths = videos({"clip.mp4", "clip.mov"});
  // The second video is at its track, waiting for its FFmpeg turn, while the
  // first writes its own; then the second is cancelled.
  lab.track_first_video = paths[0];
  // Called by the first video's fake until it gives true. Seeing the second video's announcement
  // is not quite enough, so the extra 30 ms let it get from there to waiting for its turn.
  lab.track_may_go = [&] {
    const auto events = sink.of(paths[1]);
    const bool waiting =
        std::ranges::any_of(events, [](const Json& e) { return e["stage"] == "adding_subtitle_track"; });
    if (waiting) std::this_thread::sleep_for(30ms);
    return waiting;
  };
  // Once the first video has given up its turn, the second one enters its track stage and stays
  // there until the cancel.
  lab.track_held_video = paths[1];
  Dispatcher dispatcher(build_command_table(), state, sink);
  std::expected<Json, std::string> answer;
  {
    std::jthread batch([&] { answer = run_track_only(paths); });
    for (int i = 0; i < 2000 && !lab.track_held_reached; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(lab.track_held_reached);
    // Sent while the second track is held, when the first video has already written its own.
    const Reply cancel = dispatcher.call("cancel_processing", Json::object());
    ASSERT_EQ(cancel.kind, Reply::Kind::Ok);
  }
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(statuses(*answer), (std::vector<std::string>{"done", "cancelled"}));
  const fs::path kept = (*answer)["videos"][0]["track_path"].get<std::string>();
  EXPECT_EQ(testing::read_file(kept), "track");
  // The clean-up after the cancel must take away the second video's file alone, although both
  // names come from the same stem and second.
  EXPECT_EQ(outputs(), (std::vector<std::string>{kept.filename().string()}));
}

TEST_F(Batch, a_run_of_its_own_is_refused_while_a_batch_is_going) {
  const auto paths = videos({"a.mp4"});
  const auto single = videos({"single.mp4"});
  lab.held_video = paths[0];
  Dispatcher dispatcher(build_command_table(), state, sink);
  std::expected<Json, std::string> answer;
  {
    auto batch = start(paths, 1, answer);
    wait_for_held();
    // The arguments are complete and the video is valid, which leaves the running batch as the
    // reason to refuse.
    const Reply refused = dispatcher.call("process_video", Json{{"videoPath", single[0]},
                                                                {"outputDir", (dir / "single").string()},
                                                                {"apiKey", "k"},
                                                                {"generateSrt", true},
                                                                {"generateVtt", false},
                                                                {"enableBurnIn", false}});
    EXPECT_EQ(refused.kind, Reply::Kind::Failed);
    EXPECT_EQ(refused.error, kBatchBusy);
    // Refused before anything was created, the output folder included.
    EXPECT_FALSE(fs::exists(dir / "single"));
    // Has to come before the end of the block, where the jthread is joined: the batch cannot
    // finish while its video is held.
    lab.release();
  }
  ASSERT_TRUE(answer) << answer.error();
  // The batch went on untouched.
  EXPECT_EQ(statuses(*answer), (std::vector<std::string>{"done"}));
}

TEST_F(Batch, waiting_videos_are_added_at_the_end_once_and_removed_without_trace) {
  const auto paths = videos({"a.mp4", "b.mp4", "c.mp4"});
  const auto more = videos({"d.mp4"});
  lab.held_video = paths[0];
  Dispatcher dispatcher(build_command_table(), state, sink);

  std::expected<Json, std::string> answer;
  {
    // With one video in flight and the first one held, the other two are certain to be still
    // waiting when the commands arrive.
    auto batch = start(paths, 1, answer);
    wait_for_held();
    // One new path and one that is already in the batch. The answer names the new one alone, and
    // the other is passed over without an error.
    const Reply added = dispatcher.call("add_to_batch", Json{{"videoPaths", {more[0], paths[1]}}});
    ASSERT_EQ(added.kind, Reply::Kind::Ok) << added.error;
    EXPECT_EQ(added.value, (Json{{"added", {more[0]}}}));

    struct Case {
      std::string path;
      bool removed;
    };
    // The order counts: the first row takes the waiting video out, and the second asks for it
    // again to see that it is no longer there.
    const Case cases[] = {
        {paths[2], true},   // waiting
        {paths[2], false},  // already out
        {paths[0], false},  // started
        {"/nowhere.mp4", false},
    };
    for (const auto& c : cases) {
      const Reply r = dispatcher.call("remove_from_batch", Json{{"videoPath", c.path}});
      ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.error;
      EXPECT_EQ(r.value, c.removed) << c.path;
    }
    lab.release();
  }

  ASSERT_TRUE(answer) << answer.error();
  std::vector<std::string> order;
  for (const auto& item : (*answer)["videos"]) order.push_back(item["videoPath"]);
  // The added video comes last and the removed one has no entry, not even a cancelled one.
  EXPECT_EQ(order, (std::vector<std::string>{paths[0], paths[1], more[0]}));
  EXPECT_EQ(statuses(*answer), (std::vector<std::string>{"done", "done", "done"}));
  EXPECT_TRUE(sink.of(paths[2]).empty()) << "a removed video is never started";
}

TEST_F(Batch, cancelling_keeps_the_finished_video_and_leaves_nothing_of_the_rest) {
  const auto paths = videos({"a.mp4", "b.mp4", "c.mp4"});
  // Holding the second of three, one at a time, gives the three situations at once: a finished
  // video, one in the middle of its transcription and one not yet started.
  lab.held_video = paths[1];
  Dispatcher dispatcher(build_command_table(), state, sink);

  std::expected<Json, std::string> answer;
  {
    auto batch = start(paths, 1, answer);
    wait_for_held();
    const Reply cancel = dispatcher.call("cancel_processing", Json::object());
    ASSERT_EQ(cancel.kind, Reply::Kind::Ok);
    EXPECT_EQ(cancel.value, true);
    // Answered once the stopped runs are gone.
    EXPECT_EQ(state.runs().running(), 0U);
  }

  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(statuses(*answer), (std::vector<std::string>{"done", "cancelled", "cancelled"}));
  EXPECT_EQ((*answer)["videos"][1]["error"], "Processing cancelled");
  // The video stopped half-way and the one never started are counted alike.
  EXPECT_EQ((*answer)["cancelled"], 2);
  const fs::path srt = (*answer)["videos"][0]["srt_path"].get<std::string>();
  const fs::path mp4 = (*answer)["videos"][0]["video_path"].get<std::string>();
  // The names are sorted, so the .mp4 comes before the .srt. Nothing may be left of the cancelled
  // videos.
  EXPECT_EQ(outputs(), (std::vector<std::string>{mp4.filename().string(), srt.filename().string()}));
  // The waiting one ends too, so that its row can say so.
  const auto third = sink.of(paths[2]);
  // It never started, so the closing event is the one event it has.
  ASSERT_EQ(third.size(), 1U);
  EXPECT_EQ(third[0]["result"]["status"], "cancelled");
}

TEST_F(Batch, is_refused_without_videos_or_while_another_batch_or_run_is_going) {
  EXPECT_EQ(run({}).error(), kBatchEmpty);

  {
    // Stands for a run in progress as long as it is in scope. The batch accepted further down
    // shows that leaving the block ended it.
    const auto run_in_progress = state.runs().start();
    EXPECT_EQ(run(videos({"a.mp4"})).error(), kBatchBusy);
  }

  Dispatcher dispatcher(build_command_table(), state, sink);
  const Reply add = dispatcher.call("add_to_batch", Json{{"videoPaths", Json::array({"/a.mp4"})}});
  // Without a batch, adding is an error while removing just answers false: a video that is nowhere
  // is simply not there to remove.
  EXPECT_EQ(add.kind, Reply::Kind::Failed);
  EXPECT_EQ(add.error, kNoBatch);
  const Reply remove = dispatcher.call("remove_from_batch", Json{{"videoPath", "/a.mp4"}});
  EXPECT_EQ(remove.value, false);
  // A single text where a list is expected. The check asks for anything but success, leaving open
  // which kind of refusal it is.
  const Reply not_a_list = dispatcher.call("process_batch", Json{{"videoPaths", "/a.mp4"},
                                                                 {"outputDir", "/tmp"},
                                                                 {"apiKey", ""},
                                                                 {"generateSrt", true},
                                                                 {"generateVtt", false},
                                                                 {"enableBurnIn", false}});
  EXPECT_NE(not_a_list.kind, Reply::Kind::Ok);

  lab.held_video = videos({"a.mp4"})[0];
  std::expected<Json, std::string> answer;
  {
    auto batch = start(videos({"a.mp4"}), 1, answer);
    wait_for_held();
    // Tried on the test's own thread while the first batch is held, and it must return at once.
    // The first batch then ends normally.
    EXPECT_EQ(run(videos({"b.mp4"})).error(), kBatchBusy);
    lab.release();
  }
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(statuses(*answer), (std::vector<std::string>{"done"}));
}

}  // namespace
}  // namespace voxadeo

namespace voxadeo {
namespace {

// Waits until `ready` holds (a few seconds at most).
template <class Ready>
bool soon(Ready ready) {
  // 1000 turns of 5 ms make about five seconds. The check after the loop covers a condition that
  // came true during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

TEST_F(Batch, each_video_waits_on_its_own_review_while_the_others_go_on) {
  const auto paths = videos({"a.mp4", "b.mp4", "c.mp4"});
  std::expected<Json, std::string> answer;
  // Captures by reference, so everything it uses is declared before it. It does not go through
  // start() because these options also ask for a review before the burn-in.
  std::jthread batch([&] {
    BatchEnv env{
        state, sink,
        [this](const std::string&, std::size_t, std::stop_token) -> ServiceResult<std::unique_ptr<StageRunner>> {
          return std::make_unique<FakeStages>(lab);
        }};
    BatchOptions with_review = options();
    with_review.review_before_burn_in = true;
    answer = process_batch(paths, with_review, env);
  });
  Dispatcher dispatcher(build_command_table(), state, sink);
  // Gives an empty string until the video has announced its review, so it also tells whether the
  // review has begun.
  const auto review_of = [&](const std::string& video) -> std::string {
    for (const auto& p : sink.of(video)) {
      if (p["stage"] == "reviewing") return p["reviewId"];
    }
    return "";
  };
  // The latest stage announced, or an empty string before the first event.
  const auto stage_of = [&](const std::string& video) -> std::string {
    const auto events = sink.of(video);
    return events.empty() ? "" : events.back()["stage"].get<std::string>();
  };
  // All three must be waiting together before any is answered, which shows that a video under
  // review does not hold up the others.
  ASSERT_TRUE(soon([&] { return std::ranges::all_of(paths, [&](auto& p) { return !review_of(p).empty(); }); }));

  // The last video, answered first, is burned and done while the others wait.
  ASSERT_EQ(dispatcher.call("continue_review", {{"reviewId", review_of(paths[2])}, {"french", {"Salut."}}}).kind,
            Reply::Kind::Ok);
  ASSERT_TRUE(soon([&] { return stage_of(paths[2]) == kVideoFinished; }));
  EXPECT_EQ(stage_of(paths[0]), "reviewing");
  EXPECT_EQ(stage_of(paths[1]), "reviewing");

  // Given up, the first one alone ends cancelled.
  EXPECT_EQ(dispatcher.call("cancel_review", {{"reviewId", review_of(paths[0])}}).value, Json(true));
  ASSERT_TRUE(soon([&] { return stage_of(paths[0]) == kVideoFinished; }));
  EXPECT_EQ(stage_of(paths[1]), "reviewing");
  ASSERT_EQ(dispatcher.call("continue_review", {{"reviewId", review_of(paths[1])}, {"french", {"Bonjour."}}}).kind,
            Reply::Kind::Ok);
  // The answer is written by the batch's thread, so it can be read only after this.
  batch.join();

  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(statuses(*answer), (std::vector<std::string>{"cancelled", "done", "done"}));
  const Json& corrected = (*answer)["videos"][2];
  // The fake's write_srt would have left the word "srt" here. Real subtitle text shows that the
  // corrected lines were written out again, with the times 0.0 and 2.0 of the fake segment.
  EXPECT_EQ(testing::read_file(corrected["srt_path"].get<std::string>()),
            "1\n00:00:00,000 --> 00:00:02,000\nSalut.\n\n");
  // The cancelled video's files are gone; the others' are there.
  EXPECT_EQ(outputs().size(), 4u) << ::testing::PrintToString(outputs());
}

}  // namespace
}  // namespace voxadeo
