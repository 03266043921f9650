// How long a cancelled run takes to answer: the time from the
// cancel_processing request to process_video's answer ("Processing
// cancelled", its files removed), through the window's dispatcher with the
// real stages (Debian's FFmpeg, the loopback stand-in), at each stage.
// Prints the median and the worst of several rounds; the target is at most
// 1 s, the median well below.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/temp_folder.hpp"
#include "bench_support.hpp"
#include "core/commands.hpp"
#include "core/dispatcher.hpp"
#include "support/standin.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using voxadeo::Reply;

// An odd number gives a true middle: with seven sorted times, index 7 / 2 = 3 is the fourth. If a
// round is dropped, six remain and the same index takes the upper of the two middle ones.
constexpr int kRounds = 7;

void run_ffmpeg(const std::vector<std::string>& args) {
  auto r = voxadeo::Process::run({.program = "/usr/bin/ffmpeg",
                                  .args = args,
                                  .stdout_mode = voxadeo::OutputMode::Null,
                                  .stderr_mode = voxadeo::OutputMode::Null});
  if (!r || !r->success()) throw std::runtime_error("ffmpeg failed");
}

// Lets the measuring thread wait for a stage while the run reports from another thread. mutex_
// guards stages_ on both sides.
class StageWatcher final : public voxadeo::EventSink {
 public:
  void emit(std::string_view, const Json& payload) override {
    {
      // The inner scope gives the lock back before the notification, so the woken thread does not
      // at once block on it.
      std::lock_guard lock(mutex_);
      stages_.push_back(payload["stage"].get<std::string>());
    }
    cv_.notify_all();
  }
  // Searches the whole history, so a stage that began before the call counts as well, even if the
  // run has since left it. Answers false after 120 s.
  bool wait_for(const std::string& stage) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 120s, [&] { return std::ranges::find(stages_, stage) != stages_.end(); });
  }
  // The stage the run is in now, or an empty string before the first event. round_of needs it
  // because wait_for also accepts a stage already passed.
  std::string last() {
    std::lock_guard lock(mutex_);
    return stages_.empty() ? "" : stages_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> stages_;
};

bool eventually(const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + 30s;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// `ready` brings the run to the moment to cancel, and `stage` names the stage that must still be
// the latest one then. The long video is for stages in which FFmpeg works, so that they are still
// going when the request comes.
struct Scenario {
  const char* name;
  const char* stage;
  Json script;  // the stand-in's script for the round
  bool long_video = false;
  bool burn = false;
  std::function<bool(StageWatcher&, voxadeo::testing::Standin&)> ready;
};

// An unreadable log gives -1, a number no scenario waits for, so the polling simply goes on.
int in_flight(voxadeo::testing::Standin& s) {
  auto log = s.log();
  return log ? (*log)["in_flight"].get<int>() : -1;
}

// Counts every chat request logged so far, answered or not; the transcription requests have
// another path and are left out.
int chat_requests(voxadeo::testing::Standin& s) {
  auto log = s.log();
  int n = 0;
  if (log) {
    for (const auto& r : (*log)["requests"]) n += r["path"] == "/v1/chat/completions" ? 1 : 0;
  }
  return n;
}

// One round: answers the milliseconds from the cancel request to the run's
// answer, or a negative number when the round went wrong.
double round_of(const Scenario& s, voxadeo::testing::Standin& standin, const fs::path& video, const fs::path& dir) {
  // The script is loaded again for each round, so every round starts from the same rules, whatever
  // the one before has used up.
  if (!standin.reset() || !standin.script(s.script)) return -1;
  voxadeo::AppState state;
  StageWatcher watcher;
  voxadeo::Dispatcher dispatcher(voxadeo::build_command_table(), state, watcher);
  // Unlike the other benches this one does not call set_ffmpeg on the state; the round goes on
  // only if the status command answers Ok.
  if (dispatcher.call("get_ffmpeg_status", Json::object()).kind != Reply::Kind::Ok) return -1;

  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Reply> answer;
  Clock::time_point answered;
  const Json args = {{"videoPath", video.string()}, {"outputDir", (dir / "out").string()},
                     {"apiKey", "sk-bench"},        {"generateSrt", true},
                     {"generateVtt", true},         {"enableBurnIn", s.burn}};
  (void)dispatcher.invoke("process_video", args, [&](Reply r) {
    {
      std::lock_guard lock(mutex);
      // The time is taken in the callback itself, so the delay in waking the waiting thread is not
      // counted.
      answered = Clock::now();
      answer = std::move(r);
    }
    cv.notify_all();
  });
  // If the run has moved on to another stage, the time would be booked under the wrong name, so
  // the round is given up.
  if (!s.ready(watcher, standin) || watcher.last() != s.stage) return -1;
  // Taken before the request is sent, so the time spent in the cancel_processing call is part of
  // the result.
  const auto asked = Clock::now();
  (void)dispatcher.call("cancel_processing", Json::object());
  std::unique_lock lock(mutex);
  // The predicate covers an answer that arrived before this wait began, whose notification nobody
  // was waiting for.
  if (!cv.wait_for(lock, 30s, [&] { return answer.has_value(); })) return -1;
  // A run that finished, or failed for another reason, before the cancellation took hold answers
  // differently and must not count as a quick cancel.
  if (answer->error != "Processing cancelled") return -1;
  return std::chrono::duration<double, std::milli>(answered - asked).count();
}

}  // namespace

int main() {
  auto scratch = voxadeo::TempFolder::create("voxadeo-bench-");
  if (!scratch) return 1;
  const fs::path dir = scratch->path();
  // The folder is created and TMPDIR pointed at it before any run, so temporary files that follow
  // TMPDIR end up inside the bench's own folder.
  fs::create_directories(dir / "tmp");
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);

  std::printf("Making the test videos...\n");
  const fs::path short_video = dir / "short.mp4";
  const fs::path long_video = dir / "long.mkv";
  run_ffmpeg({"-nostdin",  "-y",
              "-f",        "lavfi",
              "-i",        "testsrc=size=320x240:rate=25:duration=4",
              "-f",        "lavfi",
              "-i",        "sine=duration=4",
              "-c:v",      "libx264",
              "-preset",   "veryfast",
              "-pix_fmt",  "yuv420p",
              "-c:a",      "aac",
              "-shortest", short_video.string()});
  // Tiny pictures at 2 frames a second make ten minutes quick to generate, while the length still
  // gives extraction and burn-in something to work through.
  run_ffmpeg({"-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=2:duration=600", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=8000:duration=600", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
              "yuv420p", "-c:a", "pcm_s16le", long_video.string()});

  // The two segments end at 4.0 s, the length of the short video.
  const Json segments = Json::parse(R"([{"start":0.0,"end":1.6,"text":" Hello everyone."},
                                        {"start":1.6,"end":4.0,"text":" Today we talk about subtitles."}])");
  auto standin = voxadeo::testing::Standin::start({"--segments", segments.dump()});
  if (!standin) {
    std::fprintf(stderr, "cannot start the stand-in: %s\n", standin.error().message.c_str());
    return 1;
  }
  ::setenv("VOXADEO_API_BASE_URL", standin->base_url().c_str(), 1);

  const Json with_segments = {{"transcription_segments", segments}};
  // Adds the rules to a copy of with_segments, so each scenario gets the same transcription and
  // differs only in how the service answers.
  auto scripted = [&](const Json& responses) {
    Json s = with_segments;
    s["responses"] = responses;
    return s;
  };
  const std::vector<Scenario> scenarios = {
      {"extraction (10-minute video)", "extracting_audio", with_segments, true, false,
       [](StageWatcher& w, auto&) {
         // The event marks only the beginning of the stage; the pause after it lets the work get
         // under way, so that the cancel meets a running job.
         if (!w.wait_for("extracting_audio")) return false;
         std::this_thread::sleep_for(150ms);
         return true;
       }},
      {"transcription held by the service", "transcribing", scripted({{"transcriptions", {{{"action", "hang"}}}}}),
       false, false,
       [](StageWatcher& w, auto& s) {
         return w.wait_for("transcribing") && eventually([&] { return in_flight(s) == 1; });
       }},
      {"translation, requests in flight", "translating",
       scripted({{"translation", {{{"action", "hang"}, {"times", 0}}}}}), false, false,
       [](StageWatcher& w, auto& s) {
         // Here the cancel has to reach two open requests, so it waits until both are held.
         return w.wait_for("translating") && eventually([&] { return in_flight(s) == 2; });
       }},
      {"translation, retry wait after 429", "translating",
       scripted({{"translation", {{{"status", 429}, {"body", "{}"}, {"times", 0}}}}}), false, false,
       [](StageWatcher& w, auto& s) {
         // Two requests seen and none open means both have had their 429, which puts the run in
         // its wait before the next try. The count must be exactly 2: once a retry goes out, the
         // condition no longer holds.
         return w.wait_for("translating") && eventually([&] { return chat_requests(s) == 2 && in_flight(s) == 0; });
       }},
      {"burn-in (10-minute video)", "burning_subtitles", with_segments, true, true,
       [](StageWatcher& w, auto&) {
         if (!w.wait_for("burning_subtitles")) return false;
         std::this_thread::sleep_for(200ms);
         return true;
       }},
  };

  std::printf("Time from cancel_processing to process_video's answer, %d rounds per stage (target <= 1000 ms):\n",
              kRounds);
  int status = 0;
  for (const auto& s : scenarios) {
    std::vector<double> ms;
    for (int r = 0; r < kRounds; ++r) {
      const double took = round_of(s, *standin, s.long_video ? long_video : short_video, dir);
      // A round that went wrong adds no time, yet it makes the exit code 1 even if the others are
      // within the target.
      if (took < 0) {
        std::fprintf(stderr, "  %s: round %d went wrong\n", s.name, r + 1);
        status = 1;
        continue;
      }
      ms.push_back(took);
    }
    // Without a single good round there is no median or maximum to take, and the scenario gets no
    // summary row.
    if (ms.empty()) continue;
    // Both figures below depend on the order: the middle element is the median and the last one
    // the worst.
    std::ranges::sort(ms);
    std::printf("  %-36s median %7.1f ms   max %7.1f ms\n", s.name, ms[ms.size() / 2], ms.back());
    // The worst round decides, not the median: one at 1000.0 ms still passes, one above it makes
    // the exit code 1.
    if (ms.back() > 1000.0) status = 1;
    voxadeo::bench::summary_row(std::string("cancel, ") + s.name + " (worst)",
                                voxadeo::bench::figure("%.0f ms", ms.back()), "<= 1000 ms", ms.back() <= 1000.0);
  }
  return status;
}
