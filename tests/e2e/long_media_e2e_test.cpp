// Long videos end to end through voxadeo-cli: audio over the upload limit
// goes up in pieces cut at silences, a service with a lower limit is met by
// cutting pieces in two, and long FFmpeg runs report their progress. Real
// FFmpeg and espeak-ng; the stand-in answers segments timed by each piece's
// own FLAC duration, so a wrong offset shows in the subtitles.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

#include "e2e/e2e_fixtures.hpp"
#include "support/cli.hpp"
#include "support/media.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using testing::run_cli;
using testing::run_ok;
using testing::Standin;
using testing::TempDir;
using Json = nlohmann::ordered_json;

// Every phrase is padded to one unit: speech first, then silence to the end
// of the unit. No phrase lasts longer than kLongestPhrase.
constexpr double kUnit = 6.0;
constexpr double kLongestPhrase = 4.0;
constexpr double kLongSeconds = 270.0;
constexpr double kAnswerEvery = 5.0;  // the stand-in's segment length

fs::path media_dir() { return fs::path(VOXADEO_BINARY_DIR) / "test-media" / "long-media-1"; }

// Made once per build tree, beside the cache and renamed into place.
fs::path cached(const std::string& name, const std::function<void(const fs::path&, const fs::path&)>& make) {
  const fs::path file = media_dir() / name;
  if (fs::exists(file)) return file;
  const fs::path work = media_dir() / ("work-" + std::to_string(::getpid()) + "-" + name);
  fs::create_directories(work);
  const fs::path out = work / name;
  make(work, out);
  fs::rename(out, file);
  fs::remove_all(work);
  return file;
}

// 4.5 minutes of two spoken phrases taking turns, each in a 6-second unit
// that ends in silence; a tiny picture at 1 frame per second, PCM sound.
const fs::path& talk_video() {
  static const fs::path video = cached("talk.mkv", [](const fs::path& work, const fs::path& out) {
    run_ok("espeak-ng", {"-v", "en-us", "-s", "150", "-w", (work / "a.wav").string(),
                         "Hello, this is the first phrase of our synthetic talk."});
    run_ok("espeak-ng", {"-v", "en-us", "-s", "150", "-w", (work / "b.wav").string(),
                         "And here comes another sentence, after a short pause."});
    const std::string unit = std::to_string(kUnit);
    run_ok("ffmpeg", {"-nostdin",
                      "-loglevel",
                      "error",
                      "-y",
                      "-f",
                      "lavfi",
                      "-i",
                      "testsrc=size=64x48:rate=1:duration=" + std::to_string(kLongSeconds),
                      "-i",
                      (work / "a.wav").string(),
                      "-i",
                      (work / "b.wav").string(),
                      "-filter_complex",
                      "[1]apad=whole_dur=" + unit + "[a];[2]apad=whole_dur=" + unit +
                          "[b];[a][b]concat=n=2:v=0:a=1,aloop=loop=-1:size=2000000000,atrim=duration=" +
                          std::to_string(kLongSeconds) + "[s]",
                      "-map",
                      "0:v",
                      "-map",
                      "[s]",
                      "-c:v",
                      "libx264",
                      "-preset",
                      "ultrafast",
                      "-c:a",
                      "pcm_s16le",
                      out.string()});
  });
  return video;
}

// The same length of a tone over faint noise: never silent anywhere.
const fs::path& tone_video() {
  static const fs::path video = cached("tone.mkv", [](const fs::path&, const fs::path& out) {
    const std::string d = std::to_string(kLongSeconds);
    run_ok("ffmpeg", {"-nostdin",
                      "-loglevel",
                      "error",
                      "-y",
                      "-f",
                      "lavfi",
                      "-i",
                      "testsrc=size=64x48:rate=1:duration=" + d,
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=440:sample_rate=16000:duration=" + d,
                      "-f",
                      "lavfi",
                      "-i",
                      "anoisesrc=color=pink:amplitude=0.05:sample_rate=16000:duration=" + d,
                      "-filter_complex",
                      "[1][2]amix=inputs=2[s]",
                      "-map",
                      "0:v",
                      "-map",
                      "[s]",
                      "-c:v",
                      "libx264",
                      "-preset",
                      "ultrafast",
                      "-c:a",
                      "pcm_s16le",
                      out.string()});
  });
  return video;
}

// A 1080p picture at 2 frames per second for 20 s: a burn-in of several
// seconds with a small file.
const fs::path& full_hd_video() {
  // Enough frames that even a fast machine burns for a few seconds: FFmpeg
  // reports its progress twice a second.
  static const fs::path video = cached("full-hd-160-frames.mp4", [](const fs::path&, const fs::path& out) {
    run_ok("ffmpeg", {"-nostdin",  "-loglevel", "error",   "-y",
                      "-f",        "lavfi",     "-i",      "testsrc2=size=1920x1080:rate=8:duration=20",
                      "-f",        "lavfi",     "-i",      "sine=frequency=300:sample_rate=16000:duration=20",
                      "-c:v",      "libx264",   "-preset", "ultrafast",
                      "-pix_fmt",  "yuv420p",   "-c:a",    "aac",
                      out.string()});
  });
  return video;
}

struct Cue {
  double start = 0, end = 0;
  std::string text;
};

double srt_time(const std::string& t) {
  int h = 0, m = 0, s = 0, ms = 0;
  EXPECT_EQ(std::sscanf(t.c_str(), "%d:%d:%d,%d", &h, &m, &s, &ms), 4) << t;
  return h * 3600.0 + m * 60.0 + s + ms / 1000.0;
}

std::vector<Cue> read_srt(const fs::path& file) {
  std::istringstream in(testing::read_file(file));
  std::vector<Cue> cues;
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find(" --> ");
    if (arrow == std::string::npos) continue;
    Cue cue{srt_time(line.substr(0, arrow)), srt_time(line.substr(arrow + 5)), {}};
    for (std::string text; std::getline(in, text) && !text.empty();) cue.text += (cue.text.empty() ? "" : " ") + text;
    cues.push_back(cue);
  }
  return cues;
}

struct Outcome {
  std::vector<Json> events;  // the payloads
  Json answer;
  std::string error;
  int exit_code = -1;
};

class LongMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Standin::start();
    ASSERT_TRUE(started) << started.error().message;
    standin_.emplace(std::move(*started));
    fs::create_directories(dir_ / "tmp");
  }

  Outcome process(const fs::path& video, bool srt, bool burn, const std::string& upload_mb = "") {
    const Json args = {{"videoPath", video.string()}, {"outputDir", (dir_ / "out").string()},
                       {"apiKey", "sk-test"},         {"generateSrt", srt},
                       {"generateVtt", false},        {"enableBurnIn", burn}};
    const std::string input = std::string(R"({"command":"get_ffmpeg_status","args":{}})") + "\n" +
                              Json{{"command", "process_video"}, {"args", args}}.dump() + "\n";
    std::vector<std::string> env = {"TMPDIR=" + (dir_ / "tmp").string(),
                                    "VOXADEO_API_BASE_URL=" + standin_->base_url()};
    if (!upload_mb.empty()) env.push_back("VOXADEO_MAX_UPLOAD_MB=" + upload_mb);
    auto run = run_cli({"session"}, env, input);
    Outcome out;
    out.exit_code = run.exit_code;
    for (std::size_t i = 1; i < run.lines.size(); ++i) {
      const Json& line = run.lines[i];
      if (line.contains("event")) out.events.push_back(line["payload"]);
      if (line.contains("ok")) out.answer = line["ok"];
      if (line.contains("error")) out.error = line["error"].get<std::string>();
    }
    if (out.answer.is_null() && out.error.empty()) ADD_FAILURE() << run.out << run.err;
    return out;
  }

  std::vector<Json> uploads() {
    auto log = standin_->log();
    EXPECT_TRUE(log);
    std::vector<Json> out;
    for (const auto& r : (*log)["requests"]) {
      if (r["path"] == "/v1/audio/transcriptions") out.push_back(r);
    }
    return out;
  }

  std::vector<Json> stage_events(const Outcome& out, const std::string& stage) {
    std::vector<Json> events;
    for (const auto& e : out.events) {
      if (e["stage"] == stage) events.push_back(e);
    }
    return events;
  }

  void expect_no_run_folder_left() {
    EXPECT_TRUE(testing::run_folders_in(dir_ / "tmp").empty()) << "a run's temporary folder was left behind";
  }

  TempDir dir_;
  std::optional<Standin> standin_;
};

// The form every upload carries, whole audio or piece.
void expect_usual_form(const Json& upload) {
  const Json& form = upload["form"];
  ASSERT_EQ(form.size(), 5U) << form.dump();
  EXPECT_EQ(form[0]["name"], "file");
  EXPECT_EQ(form[0]["content_type"], "audio/flac");
  EXPECT_EQ(form[1], (Json{{"name", "model"}, {"value", "voxa-audio"}}));
  EXPECT_EQ(form[2], (Json{{"name", "language"}, {"value", "en"}}));
  EXPECT_EQ(form[3], (Json{{"name", "response_format"}, {"value", "verbose_json"}}));
  EXPECT_EQ(form[4], (Json{{"name", "temperature"}, {"value", "0.0"}}));
}

// The subtitles run from 0 to the end without a gap or an overlap, each
// piece's answers at their piece's place. Answers where each piece's
// segments start (its cuts).
std::vector<double> expect_continuous_pieces(const std::vector<Cue>& cues, double duration) {
  std::vector<double> piece_starts;
  EXPECT_FALSE(cues.empty());
  if (cues.empty()) return piece_starts;
  EXPECT_NEAR(cues.front().start, 0.0, 0.0011);
  EXPECT_NEAR(cues.back().end, duration, 0.02);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const Cue& cue = cues[i];
    EXPECT_LT(cue.start, cue.end) << cue.text;
    if (i > 0) {
      EXPECT_NEAR(cue.start, cues[i - 1].end, 0.0011) << cue.text;
    }
    int part = 0;
    EXPECT_EQ(std::sscanf(cue.text.c_str(), "FR: Part %d of", &part), 1) << cue.text;
    if (part == 1) piece_starts.push_back(cue.start);
    if (piece_starts.empty()) continue;
    // The segment's place within its piece, as the stand-in answered it.
    EXPECT_NEAR(cue.start - piece_starts.back(), (part - 1) * kAnswerEvery, 0.0021) << cue.text;
  }
  return piece_starts;
}

TEST_F(LongMedia, speech_over_the_limit_goes_up_in_pieces_cut_inside_silences) {
  ASSERT_TRUE(standin_->script({{"upload_limit_bytes", 1200000}, {"segments_from_audio", kAnswerEvery}}));
  const auto out = process(talk_video(), true, false, "1.2");
  ASSERT_EQ(out.exit_code, 0) << out.error;

  const auto sent = uploads();
  ASSERT_GE(sent.size(), 3U);
  double seconds = 0;
  for (const auto& upload : sent) {
    EXPECT_FALSE(upload.contains("too_large")) << upload["form"][0].dump();
    EXPECT_LE(upload["form"][0]["size"].get<std::uint64_t>(), 1200000U);
    expect_usual_form(upload);
    seconds += upload["form"][0]["audio_seconds"].get<double>();
  }
  EXPECT_NEAR(seconds, kLongSeconds, 0.01) << "no sample lost or repeated at the cuts";

  const auto cues = read_srt(out.answer["srt_path"].get<std::string>());
  const auto starts = expect_continuous_pieces(cues, kLongSeconds);
  ASSERT_EQ(starts.size(), sent.size());
  for (std::size_t i = 1; i < starts.size(); ++i) {
    const double within_unit = std::fmod(starts[i], kUnit);
    EXPECT_GE(within_unit, kLongestPhrase - 0.1) << "cut at " << starts[i] << " s is not in a silence";
  }

  // The stage's own event, then one per piece transcribed, climbing below 60.
  const auto events = stage_events(out, "transcribing");
  ASSERT_EQ(events.size(), sent.size() + 1);
  EXPECT_EQ(events[0],
            (Json{{"stage", "transcribing"}, {"progress", 30}, {"message", "Transcribing audio with Whisper..."}}));
  for (std::size_t k = 1; k < events.size(); ++k) {
    EXPECT_EQ(events[k]["message"],
              "Transcribing audio with Whisper... (" + std::to_string(k) + "/" + std::to_string(sent.size()) + ")");
    EXPECT_GT(events[k]["progress"].get<int>(), events[k - 1]["progress"].get<int>());
    EXPECT_LT(events[k]["progress"].get<int>(), 60);
  }
  expect_no_run_folder_left();
}

TEST_F(LongMedia, audio_without_any_silence_is_cut_at_the_limit) {
  ASSERT_TRUE(standin_->script({{"upload_limit_bytes", 1200000}, {"segments_from_audio", kAnswerEvery}}));
  const auto out = process(tone_video(), true, false, "1.2");
  ASSERT_EQ(out.exit_code, 0) << out.error;

  const auto sent = uploads();
  ASSERT_GE(sent.size(), 3U);
  std::vector<std::uint64_t> sizes;
  for (const auto& upload : sent) sizes.push_back(upload["form"][0]["size"].get<std::uint64_t>());
  std::sort(sizes.begin(), sizes.end());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_LE(sizes[i], 1200000U);
    // All but the last piece are filled up to the limit (less its margin).
    if (i > 0) {
      EXPECT_GT(sizes[i], 1080000U);
    }
  }
  expect_continuous_pieces(read_srt(out.answer["srt_path"].get<std::string>()), kLongSeconds);
  expect_no_run_folder_left();
}

TEST_F(LongMedia, a_service_limit_below_ours_is_met_by_halving_pieces_down_to_a_minute) {
  struct Case {
    std::uint64_t service_limit;
    bool succeeds;
  };
  for (const Case c : {Case{1000000, true}, Case{300000, false}}) {
    SCOPED_TRACE(c.service_limit);
    ASSERT_TRUE(standin_->reset());
    ASSERT_TRUE(standin_->script({{"upload_limit_bytes", c.service_limit}, {"segments_from_audio", kAnswerEvery}}));
    const auto out = process(talk_video(), true, false, "1.6");
    const auto sent = uploads();
    // Refused pieces longer than a minute were tried again in halves; a
    // refused piece of a minute or less ends the run.
    bool halved = false, refused_at_the_floor = false;
    for (const auto& upload : sent) {
      if (!upload.contains("too_large")) {
        EXPECT_LE(upload["form"][0]["size"].get<std::uint64_t>(), c.service_limit);
        continue;
      }
      (upload["form"][0]["audio_seconds"].get<double>() > 60.0 ? halved : refused_at_the_floor) = true;
    }
    EXPECT_TRUE(halved);
    EXPECT_EQ(refused_at_the_floor, !c.succeeds);
    if (c.succeeds) {
      ASSERT_EQ(out.exit_code, 0) << out.error;
      expect_continuous_pieces(read_srt(out.answer["srt_path"].get<std::string>()), kLongSeconds);
    } else {
      EXPECT_EQ(out.exit_code, 1);
      EXPECT_TRUE(out.error.starts_with("Transcription failed: Transcription failed: 413 Payload Too Large - "))
          << out.error;
    }
    expect_no_run_folder_left();
  }
}

// A wait no service means ("1" and 400 zeros) counts as no wait named: a
// transcription refused without a wait is not sent again, so the run fails
// readably with the service's answer, its pieces removed, where it once took
// the whole program down.
TEST_F(LongMedia, an_absurd_wait_in_a_rate_limit_answer_fails_the_run_readably) {
  const std::string huge = "1" + std::string(400, '0');
  ASSERT_TRUE(standin_->script(
      {{"responses",
        {{"transcriptions",
          Json::array({{{"status", 429},
                        {"times", 0},
                        {"body", R"({"error":{"message":"Rate limit reached for requests"}})"},
                        {"headers", {{"x-ratelimit-reset-requests", huge + "s"}, {"Retry-After", huge}}}}})}}}}));
  const auto out = process(talk_video(), true, false, "1.2");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.error.starts_with("Transcription failed: Transcription failed: 429 Too Many Requests - "))
      << out.error;
  EXPECT_GE(uploads().size(), 1U);
  expect_no_run_folder_left();
}

TEST_F(LongMedia, a_short_video_sends_one_request_and_the_usual_events) {
  const auto out = process(testing::e2e_media().speech_mp4, true, true);
  ASSERT_EQ(out.exit_code, 0) << out.error;
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1U);
  expect_usual_form(sent[0]);
  EXPECT_EQ(sent[0]["form"][0]["filename"], "audio.flac");

  const Json want = Json::parse(R"([
    {"stage": "extracting_audio", "progress": 10, "message": "Extracting audio from video..."},
    {"stage": "transcribing", "progress": 30, "message": "Transcribing audio with Whisper..."},
    {"stage": "translating", "progress": 60, "message": "Translating EN→FR..."},
    {"stage": "generating_subtitles", "progress": 80, "message": "Generating subtitle files..."},
    {"stage": "burning_subtitles", "progress": 90, "message": "Burning subtitles into video..."},
    {"stage": "done", "progress": 100, "message": "Processing complete!"}
  ])");
  EXPECT_EQ(Json(out.events), want);
}

TEST_F(LongMedia, a_long_burn_in_reports_rising_progress_inside_its_band) {
  const auto out = process(full_hd_video(), false, true);
  ASSERT_EQ(out.exit_code, 0) << out.error;
  const auto burning = stage_events(out, "burning_subtitles");
  ASSERT_GE(burning.size(), 3U) << Json(out.events).dump();
  EXPECT_EQ(burning[0]["progress"], 90);
  for (std::size_t i = 0; i < burning.size(); ++i) {
    EXPECT_EQ(burning[i]["message"], "Burning subtitles into video...");
    const int progress = burning[i]["progress"].get<int>();
    EXPECT_GE(progress, 90);
    EXPECT_LT(progress, 100);
    if (i > 0) {
      EXPECT_GT(progress, burning[i - 1]["progress"].get<int>());
    }
  }
  EXPECT_EQ(out.events.back()["stage"], "done");
  EXPECT_EQ(stage_events(out, "extracting_audio").front()["progress"], 10);
}

}  // namespace
}  // namespace voxadeo
