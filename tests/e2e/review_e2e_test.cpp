// The pause before the burn-in, end to end through the window's dispatcher:
// Debian's FFmpeg, the loopback stand-in, the corrected French read back
// from the SubRip and WebVTT files, the burned frame (tesseract) and the
// subtitle track; and a review given up or cancelled leaving nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/commands.hpp"
#include "core/dispatcher.hpp"
#include "e2e/e2e_fixtures.hpp"
#include "support/media.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Standin;
using testing::TempDir;
using Json = nlohmann::ordered_json;

// Records the events and lets the test wait for a stage.
class Events final : public EventSink {
 public:
  void emit(std::string_view, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      payloads_.push_back(payload);
    }
    cv_.notify_all();
  }
  std::optional<Json> wait_for(const std::string& stage, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& p : payloads_) {
        if (p["stage"] == stage) found = p;
      }
      return found.has_value();
    });
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    payloads_.clear();
  }
  std::vector<std::string> stages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& p : payloads_) {
      const std::string stage = p["stage"];
      if (out.empty() || out.back() != stage) out.push_back(stage);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> payloads_;
};

std::map<fs::path, std::string> files_in(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out[e.path()] = testing::read_file(e.path());
  }
  return out;
}

// The e2e speech over a plain picture of OCR's liking: nothing to read in it
// but the subtitle.
const fs::path& plain_speech_video() {
  static const fs::path video = [] {
    const fs::path cache = fs::path(VOXADEO_BINARY_DIR) / "test-media" / "review-1" / "plain_speech.mp4";
    if (fs::exists(cache)) return cache;
    fs::create_directories(cache.parent_path());
    const fs::path work = cache.parent_path() / ("plain-" + std::to_string(::getpid()) + ".mp4");
    testing::run_ok("ffmpeg", {"-nostdin",  "-loglevel",
                               "error",     "-y",
                               "-f",        "lavfi",
                               "-i",        "color=c=0x406080:size=640x360:rate=25:duration=4",
                               "-i",        testing::e2e_media().speech_mp4.string(),
                               "-map",      "0:v",
                               "-map",      "1:a",
                               "-c:v",      "libx264",
                               "-preset",   "veryfast",
                               "-pix_fmt",  "yuv420p",
                               "-c:a",      "copy",
                               "-shortest", work.string()});
    fs::rename(work, cache);
    return cache;
  }();
  return video;
}

// The lower third of the frame at `at` seconds, enlarged and turned dark on
// light, read as French.
std::string lower_third_text(const fs::path& dir, const fs::path& video, const std::string& at) {
  const fs::path image = dir / "lower_third.png";
  testing::run_ok("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-ss", at, "-i", video.string(), "-frames:v", "1",
                             "-vf", "crop=iw:ih/3:0:ih*2/3,scale=iw*3:-1,format=gray,negate", image.string()});
  return testing::run_ok("tesseract", {image.string(), "-", "-l", "fra", "--psm", "6"}).out;
}

class ReviewEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Standin::start({"--segments", testing::speech_segments().dump()});
    ASSERT_TRUE(started) << started.error().message;
    standin_.emplace(std::move(*started));
    fs::create_directories(dir_ / "tmp");
    testing::write_file(dir_ / "out" / "keep.txt", "mine");
    tmp_.emplace("TMPDIR", (dir_ / "tmp").c_str());
    base_.emplace("VOXADEO_API_BASE_URL", standin_->base_url().c_str());
    dispatcher_.emplace(build_command_table(), state_, events_);
    ASSERT_EQ(dispatcher_->call("get_ffmpeg_status", Json::object()).kind, Reply::Kind::Ok);
  }

  void TearDown() override { dispatcher_.reset(); }

  Json request(bool track) const {
    return {{"videoPath", plain_speech_video().string()},
            {"outputDir", (dir_ / "out").string()},
            {"apiKey", "sk-test"},
            {"generateSrt", true},
            {"generateVtt", true},
            {"enableBurnIn", true},
            {"generateSubtitleTrack", track},
            {"reviewBeforeBurnIn", true}};
  }

  // Starts process_video; the reply lands in `reply_`.
  void start(const Json& args) {
    ASSERT_FALSE(dispatcher_->invoke("process_video", args, [this](Reply r) {
      std::lock_guard lock(mutex_);
      reply_ = std::move(r);
      cv_.notify_all();
    }));
  }
  Reply reply() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, 120s, [&] { return reply_.has_value(); }));
    return reply_.value_or(Reply{});
  }
  bool answered() {
    std::lock_guard lock(mutex_);
    return reply_.has_value();
  }

  void expect_nothing_left() {
    EXPECT_TRUE(testing::run_folders_in(dir_ / "tmp").empty()) << "a run's temporary folder was left behind";
    EXPECT_EQ(files_in(dir_ / "out"), (std::map<fs::path, std::string>{{dir_ / "out" / "keep.txt", "mine"}}));
  }

  TempDir dir_;
  std::optional<Standin> standin_;
  std::optional<testing::ScopedEnv> tmp_, base_;
  AppState state_;
  Events events_;
  std::optional<Dispatcher> dispatcher_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Reply> reply_;
};

TEST_F(ReviewEndToEnd, the_run_stops_before_the_burn_in_and_goes_on_with_the_corrected_french) {
  start(request(/*track=*/true));
  const auto waiting = events_.wait_for("reviewing");
  ASSERT_TRUE(waiting) << "the run never stopped for its review";
  EXPECT_EQ((*waiting)["progress"], 82);
  const std::string id = (*waiting)["reviewId"];

  // Stopped: the files are written, nothing is burned or copied yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answered());
  const auto srt_files = [&] {
    std::vector<fs::path> out;
    for (const auto& [path, _] : files_in(dir_ / "out")) {
      if (path.extension() == ".srt") out.push_back(path);
    }
    return out;
  };
  ASSERT_EQ(srt_files().size(), 1u);
  const fs::path srt = srt_files().front();
  const fs::path stem = srt.parent_path() / srt.stem();
  EXPECT_EQ(testing::read_file(srt),
            "1\n00:00:00,000 --> 00:00:01,600\nFR: Hello everyone.\n\n"
            "2\n00:00:01,600 --> 00:00:04,000\nFR: Today we talk about subtitles and\ntranslation.\n\n");
  EXPECT_EQ(fs::file_size(stem.string() + ".mp4"), 0u) << "only its name is held";
  EXPECT_EQ(fs::file_size(stem.string() + "_piste.mp4"), 0u) << "only its name is held";

  const Reply shown = dispatcher_->call("get_review", {{"reviewId", id}});
  ASSERT_EQ(shown.kind, Reply::Kind::Ok) << shown.error;
  EXPECT_EQ(shown.value["videoPath"], plain_speech_video().string());
  EXPECT_EQ(shown.value["cues"],
            Json::parse(R"([{"start":0.0,"end":1.6,"english":"Hello everyone.","french":"FR: Hello everyone."},
              {"start":1.6,"end":4.0,"english":"Today we talk about subtitles and translation.",
               "french":"FR: Today we talk about subtitles and\ntranslation."}])"));

  // One text too few is refused and the run still waits.
  const Reply short_of_one = dispatcher_->call("continue_review", {{"reviewId", id}, {"french", {"Bonjour"}}});
  EXPECT_EQ(short_of_one.error, "Le nombre de sous-titres ne correspond pas à la relecture.");
  EXPECT_FALSE(answered());

  const Reply went_on = dispatcher_->call(
      "continue_review",
      {{"reviewId", id}, {"french", {"FR: Hello everyone.", "Bonjour   le\nmonde entier, corrigé à la main."}}});
  ASSERT_EQ(went_on.kind, Reply::Kind::Ok) << went_on.error;
  const Reply run = reply();
  ASSERT_EQ(run.kind, Reply::Kind::Ok) << run.error;
  EXPECT_EQ(events_.stages(), (std::vector<std::string>{"extracting_audio", "transcribing", "translating",
                                                        "generating_subtitles", "reviewing", "generating_subtitles",
                                                        "adding_subtitle_track", "burning_subtitles", "done"}));

  // The corrected cue, laid out by the cue rules, at the same times.
  const std::string corrected_srt =
      "1\n00:00:00,000 --> 00:00:01,600\nFR: Hello everyone.\n\n"
      "2\n00:00:01,600 --> 00:00:04,000\nBonjour le monde entier, corrigé à la\nmain.\n\n";
  EXPECT_EQ(testing::read_file(run.value["srt_path"].get<std::string>()), corrected_srt);
  EXPECT_EQ(testing::read_file(run.value["vtt_path"].get<std::string>()),
            "WEBVTT\n\n00:00:00.000 --> 00:00:01.600\nFR: Hello everyone.\n\n"
            "00:00:01.600 --> 00:00:04.000\nBonjour le monde entier, corrigé à la\nmain.\n\n");
  EXPECT_EQ(testing::subtitle_track_as_srt(run.value["track_path"].get<std::string>()), corrected_srt);
  const std::string burned = lower_third_text(dir_.path(), run.value["video_path"].get<std::string>(), "2.5");
  EXPECT_NE(burned.find("monde entier"), std::string::npos) << burned;
  EXPECT_NE(burned.find("corrig"), std::string::npos) << burned;
  EXPECT_EQ(burned.find("Today"), std::string::npos) << burned;
  EXPECT_TRUE(testing::run_folders_in(dir_ / "tmp").empty());
  // Answered: the review is gone.
  EXPECT_EQ(dispatcher_->call("get_review", {{"reviewId", id}}).error, "Cette relecture n'est plus en attente.");
}

TEST_F(ReviewEndToEnd, giving_up_or_cancelling_while_the_run_waits_leaves_nothing) {
  for (const std::string how : {"cancel_review", "cancel_processing"}) {
    reply_.reset();
    events_.clear();
    start(request(/*track=*/false));
    const auto waiting = events_.wait_for("reviewing");
    ASSERT_TRUE(waiting) << how;
    const std::string id = (*waiting)["reviewId"];
    EXPECT_GT(files_in(dir_ / "out").size(), 1u) << "the subtitle files were written before the pause";

    const Reply stopped = how == "cancel_review" ? dispatcher_->call("cancel_review", {{"reviewId", id}})
                                                 : dispatcher_->call("cancel_processing", Json::object());
    EXPECT_EQ(stopped.value, Json(true)) << how << stopped.error;
    const Reply run = reply();
    EXPECT_EQ(run.kind, Reply::Kind::Failed) << how;
    EXPECT_EQ(run.error, "Processing cancelled") << how;
    expect_nothing_left();
    EXPECT_EQ(dispatcher_->call("cancel_review", {{"reviewId", id}}).value, Json(false)) << how;
  }
}

}  // namespace
}  // namespace voxadeo
