// process_video end to end through voxadeo-cli: Debian's FFmpeg, a video
// spoken by espeak-ng, and the loopback stand-in for the service.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "core/dispatcher.hpp"
#include "e2e/e2e_fixtures.hpp"
#include "support/cli.hpp"
#include "support/media.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using testing::run_cli;
using testing::Standin;
using testing::TempDir;
using Json = nlohmann::ordered_json;

const Json& kSegments = testing::speech_segments();

// What the stand-in's translations ("FR: " + the chunk) give, cut into cues.
constexpr std::string_view kExpectedSrt =
    "1\n00:00:00,000 --> 00:00:01,600\nFR: Hello everyone.\n\n"
    "2\n00:00:01,600 --> 00:00:04,000\nFR: Today we talk about subtitles and\ntranslation.\n\n";
// The same two cues as the SubRip text, but with a header, no cue numbers and a dot before the
// milliseconds. The second cue is wrapped: its two lines joined by a space would be 50 characters
// long, and the break leaves 37 on the first.
constexpr std::string_view kExpectedVtt =
    "WEBVTT\n\n"
    "00:00:00.000 --> 00:00:01.600\nFR: Hello everyone.\n\n"
    "00:00:01.600 --> 00:00:04.000\nFR: Today we talk about subtitles and\ntranslation.\n\n";

// What process() makes of one session's output lines. Either answer or error is filled by a run
// that ended properly; exit_code starts at -1 so that an unfilled outcome cannot pass for success.
struct Outcome {
  // Stage names in order of arrival, with repeats kept, so the tests can compare the whole
  // sequence and catch a stage that is missing, doubled or out of place.
  std::vector<std::string> stages;
  Json answer;        // the "ok" value
  std::string error;  // or the failure text
  int exit_code = -1;
};

class PipelineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Standin::start({"--segments", kSegments.dump()});
    // This has to be a fatal check: the next line dereferences the result. A fatal failure in
    // SetUp also keeps the test body from running, so the bodies may use standin_ without checking
    // it.
    ASSERT_TRUE(started) << started.error().message;
    standin_.emplace(std::move(*started));
    // The runs get this folder as their TMPDIR. Keeping it apart from the output folders lets a
    // test look for leftover run folders without meeting its own outputs.
    fs::create_directories(dir_ / "tmp");
  }

  // Runs a session: the status query that fills the FFmpeg slot (unless
  // `find_ffmpeg` is false), then process_video with `args`.
  Outcome process(Json args, bool find_ffmpeg = true, std::vector<std::string> extra_env = {}) {
    std::string input;
    // Leaving the status query out makes process_video the first command of the session, with the
    // FFmpeg slot still unfilled.
    if (find_ffmpeg)
      input += R"({"command":"get_ffmpeg_status","args":{}})"
               "\n";
    // dump() without an indent writes one line and escapes newlines inside strings, so each
    // command stays on a line of its own.
    input += Json{{"command", "process_video"}, {"args", args}}.dump() + "\n";
    std::vector<std::string> env = {"TMPDIR=" + (dir_ / "tmp").string(),
                                    "VOXADEO_API_BASE_URL=" + standin_->base_url()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto run = run_cli({"session"}, env, input);
    Outcome out;
    out.exit_code = run.exit_code;
    for (std::size_t i = find_ffmpeg ? 1 : 0; i < run.lines.size(); ++i) {
      const Json& line = run.lines[i];
      if (line.contains("event")) {
        EXPECT_EQ(line["event"], "processing-stage");
        out.stages.push_back(line["payload"]["stage"].get<std::string>());
      } else if (line.contains("ok")) {
        out.answer = line["ok"];
      } else if (line.contains("error")) {
        out.error = line["error"].get<std::string>();
      }
    }
    // Neither an answer nor a failure text means the session ended without replying to
    // process_video. The raw output is put in the failure because the Outcome holds nothing to
    // diagnose it with.
    if (out.answer.is_null() && out.error.empty()) ADD_FAILURE() << run.out << run.err;
    return out;
  }

  // Arguments for the speech video. generateSubtitleTrack is left out on purpose of the signature:
  // a test that wants the track adds the key itself, and the others cover a request without it.
  // Tests on another video overwrite videoPath in the returned object.
  Json request(bool srt, bool vtt, bool burn, const fs::path& out_dir) const {
    return {{"videoPath", testing::e2e_media().speech_mp4.string()},
            {"outputDir", out_dir.string()},
            {"apiKey", "sk-test"},
            {"generateSrt", srt},
            {"generateVtt", vtt},
            {"enableBurnIn", burn}};
  }

  // Looks through the TMPDIR given to the runs, so it must be called after they have ended; a run
  // still under way may have its folder there.
  void expect_no_run_folder_left() {
    EXPECT_TRUE(testing::run_folders_in(dir_ / "tmp").empty()) << "a run's temporary folder was left behind";
  }

  TempDir dir_;
  std::optional<Standin> standin_;
};

TEST_F(PipelineEndToEnd, all_three_outputs_hold_the_translation_and_the_burned_subtitle) {
  const auto out = process(request(true, true, true, dir_ / "out"));
  // Fatal, because a failed run leaves answer null and the lines below read paths out of it.
  ASSERT_EQ(out.exit_code, 0) << out.error;
  EXPECT_EQ(out.stages, (std::vector<std::string>{"extracting_audio", "transcribing", "translating",
                                                  "generating_subtitles", "burning_subtitles", "done"}));
  const fs::path srt = out.answer["srt_path"].get<std::string>();
  const fs::path vtt = out.answer["vtt_path"].get<std::string>();
  const fs::path mp4 = out.answer["video_path"].get<std::string>();
  EXPECT_EQ(srt.parent_path(), dir_ / "out");
  EXPECT_TRUE(srt.filename().string().starts_with("speech_")) << srt;
  EXPECT_EQ(testing::read_file(srt), kExpectedSrt);
  EXPECT_EQ(testing::read_file(vtt), kExpectedVtt);

  // At 2.5 s the second cue stands at the bottom of the picture; the top of
  // the picture is the test pattern in both.
  const auto& original = testing::e2e_media().speech_mp4;
  // The time 2.5 s lies inside the second cue, which runs from 1.6 to 4.0 s. Re-encoding alone
  // alters the pixels a little, so the two bounds are set apart: a band with text must differ by
  // more than 8, an untouched one by less than 4.
  EXPECT_GT(testing::frame_difference(original, mp4, 2.5, 170, 240), 8.0);
  EXPECT_LT(testing::frame_difference(original, mp4, 2.5, 0, 100), 4.0);

  // The service got a mono 16 kHz FLAC upload and two translations.
  auto log = standin_->log();
  ASSERT_TRUE(log);
  int translations = 0;
  for (const auto& r : (*log)["requests"]) {
    if (r["path"] == "/v1/audio/transcriptions") {
      // Index 0 requires the audio file to be the first part of the multipart form.
      EXPECT_EQ(r["form"][0]["filename"], "audio.flac");
      EXPECT_EQ(r["form"][0]["content_type"], "audio/flac");
    }
    // value() with a default is used because a logged request need not have a kind; such a request
    // counts as no translation.
    if (r.value("kind", "") == "translation") ++translations;
    EXPECT_EQ(r["headers"]["Authorization"], "Bearer sk-test");
  }
  EXPECT_EQ(translations, 2);
  expect_no_run_folder_left();
}

TEST_F(PipelineEndToEnd, all_four_outputs_with_the_track_holding_the_srts_cues_over_the_copied_picture) {
  Json args = request(true, true, true, dir_ / "out");
  args["generateSubtitleTrack"] = true;
  const auto out = process(args);
  ASSERT_EQ(out.exit_code, 0) << out.error;
  EXPECT_EQ(out.stages,
            (std::vector<std::string>{"extracting_audio", "transcribing", "translating", "generating_subtitles",
                                      "adding_subtitle_track", "burning_subtitles", "done"}));
  std::vector<std::string> keys;
  // Json is nlohmann's ordered_json, so iterating gives the keys in the order the program wrote
  // them. The plain json type would sort them, giving srt_path, track_path, video_path, vtt_path,
  // and the order could not be checked.
  for (auto it = out.answer.begin(); it != out.answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"srt_path", "vtt_path", "video_path", "track_path"}));

  const fs::path srt = out.answer["srt_path"].get<std::string>();
  const fs::path track = out.answer["track_path"].get<std::string>();
  // The track's video shares the SRT's stem: speech_X.srt goes with speech_X_piste.mp4.
  EXPECT_EQ(track, dir_ / "out" / (srt.stem().string() + "_piste.mp4"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir_ / "out")) ++files;
  // The count also shows that no intermediate file was left beside the four outputs.
  EXPECT_EQ(files, 4u);

  const auto& original = testing::e2e_media().speech_mp4;
  // The track is turned back into SubRip and compared as a whole text, so numbering, times,
  // wrapping and accents all have to survive the trip through the MP4.
  EXPECT_EQ(testing::subtitle_track_as_srt(track), testing::read_file(srt));
  // Equal packets mean the video stream was copied and not encoded again. That is why the
  // whole-picture comparison further down can demand a difference under 1.0, where re-encoded
  // videos are allowed up to 4.0.
  EXPECT_EQ(testing::picture_packets(track), testing::picture_packets(original));
  // The adjacent literals join into a single -show_entries argument with three colon-separated
  // sections: stream, stream_tags and stream_disposition. The stream selector s limits the report
  // to subtitle streams, so index 0 below is the first of those and not the picture.
  const auto probe = testing::run_ok("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "s", "-show_entries",
                                                          "stream=codec_name:stream_tags=language,handler_name:stream_"
                                                          "disposition=default",
                                                          "-of", "json", track.string()});
  const Json subtitle = Json::parse(probe.out)["streams"][0];
  EXPECT_EQ(subtitle["codec_name"], "mov_text");
  EXPECT_EQ(subtitle["tags"]["language"], "fre");
  EXPECT_EQ(subtitle["tags"]["handler_name"], "Français");
  EXPECT_EQ(subtitle["disposition"]["default"], 1);
  // Nothing of the run's picture was redrawn: the burned video's bottom
  // shows the cue, the track's copy does not.
  EXPECT_LT(testing::frame_difference(original, track, 2.5, 0, 240), 1.0);
  expect_no_run_folder_left();
}

TEST_F(PipelineEndToEnd, only_vtt_writes_no_srt_anywhere) {
  const auto out = process(request(false, true, false, dir_ / "out"));
  ASSERT_EQ(out.exit_code, 0) << out.error;
  EXPECT_EQ(out.stages, (std::vector<std::string>{"extracting_audio", "transcribing", "translating",
                                                  "generating_subtitles", "done"}));
  // The three keys are srt_path, vtt_path and video_path. An output of these that was not asked
  // for is answered as null, whereas track_path is absent altogether unless the track was
  // requested.
  EXPECT_EQ(out.answer.size(), 3u) << "no track asked for, none answered: " << out.answer.dump();
  EXPECT_TRUE(out.answer["srt_path"].is_null());
  EXPECT_TRUE(out.answer["video_path"].is_null());
  EXPECT_EQ(testing::read_file(out.answer["vtt_path"].get<std::string>()), kExpectedVtt);
  // The walk starts at the fixture's root, so it covers TMPDIR as well as the output folder. It
  // runs after the session has ended and so finds what was left on disk, not what existed for a
  // moment.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_NE(e.path().extension(), ".srt") << e.path();
  }
  expect_no_run_folder_left();
}

TEST_F(PipelineEndToEnd, only_burn_in_keeps_its_srt_in_the_run_folder_and_removes_it) {
  // None of a, b and c exists beforehand, so the run has to create the missing parents too.
  const auto out = process(request(false, false, true, dir_ / "a" / "b" / "c"));
  ASSERT_EQ(out.exit_code, 0) << out.error;
  EXPECT_TRUE(out.answer["srt_path"].is_null());
  EXPECT_TRUE(out.answer["vtt_path"].is_null());
  const fs::path mp4 = out.answer["video_path"].get<std::string>();
  EXPECT_EQ(mp4.parent_path(), dir_ / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_regular_file(mp4));
  std::vector<fs::path> written;
  for (const auto& e : fs::directory_iterator(dir_ / "a" / "b" / "c")) written.push_back(e.path());
  // Comparing the whole listing, and not just looking for the MP4, shows that the SRT needed for
  // burning in never stayed in the destination.
  EXPECT_EQ(written, std::vector<fs::path>{mp4});
  expect_no_run_folder_left();
}

TEST_F(PipelineEndToEnd, srt_and_burn_in_write_the_srt_the_answer_names_and_burn_its_cues) {
  // The quote, the colon and the square brackets in this folder name have a meaning in FFmpeg's
  // filter syntax. An SRT path under it, put unescaped into a filter, would be misparsed; the
  // frame comparison below shows that the cues were really drawn.
  const auto out = process(request(true, false, true, dir_ / "Director's cut: (v2) [fr]"));
  ASSERT_EQ(out.exit_code, 0) << out.error;
  const fs::path srt = out.answer["srt_path"].get<std::string>();
  EXPECT_EQ(testing::read_file(srt), kExpectedSrt);
  EXPECT_GT(testing::frame_difference(testing::e2e_media().speech_mp4, out.answer["video_path"].get<std::string>(), 2.5,
                                      170, 240),
            8.0);
  expect_no_run_folder_left();
}

TEST_F(PipelineEndToEnd, failures_answer_their_text_and_leave_no_run_folder) {
  const auto& media = testing::e2e_media();
  // An ordinary file standing where one of the cases wants its output folder.
  testing::write_file(dir_ / "a-file", "x");

  // The transcription and the translation fail on scripted statuses.
  const Json unauthorized = {{"responses", {{"transcriptions", {{{"status", 401}, {"body", "bad key"}}}}}}};
  const Json server_error = {{"responses", {{"translation", {{{"status", 500}, {"body", "oops"}, {"times", 0}}}}}}};

  struct Case {
    std::string name;
    Json args;
    Json script;
    bool find_ffmpeg;
    // Compared for equality with the whole error text, so a change of wording or of a prefix
    // anywhere along the way shows up here.
    std::string want;
  };
  Json silent = request(true, false, false, dir_ / "out");
  // The request differs from a valid one in nothing but its video, so the failure can be put down
  // to the missing sound.
  silent["videoPath"] = media.silent_mp4.string();
  const std::vector<Case> cases = {
      {"before any status query", request(true, false, false, dir_ / "out"), nullptr, false, "FFmpeg not installed"},
      {"no output", request(false, false, false, dir_ / "out"), nullptr, true, "Select at least one output format"},
      {"destination is a file", request(true, false, false, dir_ / "a-file"), nullptr, true,
       "Output destination is not a directory"},
      {"video without audio", silent, nullptr, true,
       "Audio extraction failed: Audio extraction failed: FFmpeg process failed"},
      {"rejected key", request(true, false, false, dir_ / "out"), unauthorized, true,
       "Transcription failed: Transcription failed: 401 Unauthorized - bad key"},
      {"service error while translating", request(true, true, false, dir_ / "out"), server_error, true,
       "Translation failed: Translation failed with status: 500 Internal Server Error - Body: oops"},
  };
  for (const auto& c : cases) {
    // Without the reset, the 401 scripted for one case would still be in force for the next one.
    // The transcription segments are therefore sent afresh with each script.
    ASSERT_TRUE(standin_->reset());
    Json script = {{"transcription_segments", kSegments}};
    // update() merges at the top level: \"responses\" is added beside \"transcription_segments\"
    // and does not replace it.
    if (!c.script.is_null()) script.update(c.script);
    ASSERT_TRUE(standin_->script(script));
    const auto out = process(c.args, c.find_ffmpeg);
    EXPECT_EQ(out.exit_code, 1) << c.name;
    EXPECT_EQ(out.error, c.want) << c.name;
    // Checked inside the loop because the cases share one TMPDIR; a check after the last case
    // could not tell which of them left the folder.
    expect_no_run_folder_left();
  }
  EXPECT_FALSE(fs::exists(dir_ / "out" / "x")) << "nothing but outputs";
}

TEST_F(PipelineEndToEnd, an_ffmpeg_deleted_behind_the_apps_back_fails_at_extraction) {
  // In process, with the window's dispatcher: the slot names a copy of
  // FFmpeg that disappears before the run.
  TempDir bin;
  // A copy is used so that the test can delete the program without touching the system's FFmpeg.
  fs::copy_file("/usr/bin/ffmpeg", bin / "ffmpeg");
  AppState state;
  state.set_ffmpeg({bin / "ffmpeg", false});
  // Removed after the slot was filled, so the state still names a path that no longer has a file.
  fs::remove(bin / "ffmpeg");
  NullEventSink events;
  // The dispatcher runs inside the test process, so the variables that the other tests pass to a
  // child process have to be set in this one's own environment.
  testing::ScopedEnv tmp("TMPDIR", (dir_ / "tmp").c_str());
  testing::ScopedEnv base("VOXADEO_API_BASE_URL", standin_->base_url().c_str());
  Dispatcher dispatcher(build_command_table(), state, events);
  // No status query goes before this call, so the slot is used as it was set above.
  const auto reply = dispatcher.call("process_video", request(true, false, false, dir_ / "out"));
  EXPECT_EQ(reply.kind, Reply::Kind::Failed);
  // The ending is the system's text for ENOENT: the program could not be started. The video
  // without audio gives \"FFmpeg process failed\" instead, because there FFmpeg ran and exited
  // with an error.
  EXPECT_EQ(reply.error,
            "Audio extraction failed: Audio extraction failed: Failed to execute FFmpeg: No such file or directory");
  expect_no_run_folder_left();
}

TEST_F(PipelineEndToEnd, translate_verb_writes_the_outputs_and_reports_progress) {
  const auto& media = testing::e2e_media();
  auto run = run_cli(
      {"translate", media.speech_mp4.string(), "--out", (dir_ / "cli out").string(), "--vtt", "--burn"},
      {"TMPDIR=" + (dir_ / "tmp").string(), "VOXADEO_API_BASE_URL=" + standin_->base_url(), "VOXADEO_API_KEY=sk-test"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Calling back() on an empty vector is undefined behaviour, so an empty output has to stop the
  // test here. The answer is the last line on standard output.
  ASSERT_FALSE(run.lines.empty());
  const Json& answer = run.lines.back();
  EXPECT_TRUE(answer["srt_path"].is_null());
  EXPECT_EQ(testing::read_file(answer["vtt_path"].get<std::string>()), kExpectedVtt);
  EXPECT_TRUE(fs::is_regular_file(answer["video_path"].get<std::string>()));
  // Not a terminal: one plain line per stage, no redrawn bar (FFmpeg's own
  // progress on the inherited standard error does use carriage returns, and
  // its log lines, "[silencedetect @ ...] ...", may follow one).
  for (const char* line : {"[ 10%] Extracting audio from video...", "[ 90%] Burning subtitles into video...",
                           "[100%] Processing complete!"}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << line;
  }
  // A redrawn bar starts with a carriage return, a bracket and either a filled or an empty cell.
  // Looking for the return and the bracket alone would also match FFmpeg's \"[silencedetect\"
  // lines.
  EXPECT_EQ(run.err.find("\r[#"), std::string::npos);
  EXPECT_EQ(run.err.find("\r[-"), std::string::npos);

  // With no flag: SRT only. Without a key: a clear failure, exit 1.
  auto srt_only = run_cli(
      {"translate", media.speech_mp4.string(), "--out", (dir_ / "srt only").string()},
      {"TMPDIR=" + (dir_ / "tmp").string(), "VOXADEO_API_BASE_URL=" + standin_->base_url(), "VOXADEO_API_KEY=sk-test"});
  ASSERT_EQ(srt_only.exit_code, 0) << srt_only.err;
  EXPECT_EQ(testing::read_file(srt_only.lines.back()["srt_path"].get<std::string>()), kExpectedSrt);
  EXPECT_TRUE(srt_only.lines.back()["vtt_path"].is_null());

  // Neither --out nor a key is given here. The status is 2, distinct from the 1 that failed runs
  // end with in the other tests.
  auto usage = run_cli({"translate", media.speech_mp4.string()});
  EXPECT_EQ(usage.exit_code, 2);
  expect_no_run_folder_left();
}

// voxadeo-cli started in `cwd` with `env` added, as from a shell there.
// Two command lines on the same video into the same folder, started in the
// same second: each run holds its own names from its start, so neither
// overwrites the other's files.
TEST_F(PipelineEndToEnd, two_runs_started_in_the_same_second_write_files_of_their_own) {
  const auto& media = testing::e2e_media();
  const fs::path out = dir_ / "shared";
  // Both runs also share one TMPDIR, so their temporary folders must not collide any more than
  // their outputs.
  const std::vector<std::string> env = {"TMPDIR=" + (dir_ / "tmp").string(),
                                        "VOXADEO_API_BASE_URL=" + standin_->base_url(), "VOXADEO_API_KEY=sk-test"};
  // Just past a second's start, so that both name their files in it.
  const auto now = std::chrono::system_clock::now();
  // Rounds up to the next full second and adds 20 ms. At 10.400 s it sleeps until 11.020 s, which
  // leaves 980 ms for both processes to start within second 11; starting at once could have put
  // them on either side of a boundary.
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(20));
  auto translate = [&] {
    return run_cli({"translate", media.speech_mp4.string(), "--out", out.string(), "--srt", "--vtt"}, env);
  };
  // launch::async forces a thread for each run. With the default policy the calls could be
  // deferred until get(), which would run them one after the other and never let them overlap.
  auto first = std::async(std::launch::async, translate);
  auto second = std::async(std::launch::async, translate);
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  const Json& answer_a = a.lines.back();
  const Json& answer_b = b.lines.back();
  EXPECT_NE(answer_a["srt_path"], answer_b["srt_path"]);
  EXPECT_NE(answer_a["vtt_path"], answer_b["vtt_path"]);
  for (const Json* answer : {&answer_a, &answer_b}) {
    EXPECT_EQ(testing::read_file((*answer)["srt_path"].get<std::string>()), kExpectedSrt);
    EXPECT_EQ(testing::read_file((*answer)["vtt_path"].get<std::string>()), kExpectedVtt);
  }
  int files = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(out)) ++files;
  // Two runs with two files each. If one had overwritten a file of the other, fewer would be left.
  EXPECT_EQ(files, 4);
}

// Goes through env's --chdir, so the working directory changes for the child alone and the test
// process keeps its own.
testing::CliRun run_cli_in(const fs::path& cwd, const std::vector<std::string>& env,
                           const std::vector<std::string>& args) {
  // The order matters to env: options first, then NAME=value pairs, then the first other word is
  // the program and the rest are its arguments, as in \"env --chdir=/w TMPDIR=/t voxadeo-cli
  // translate\". The directory is changed before the program is started, so a relative program
  // path would be looked up from cwd.
  std::vector<std::string> all = {"--chdir=" + cwd.string()};
  all.insert(all.end(), env.begin(), env.end());
  all.push_back(VOXADEO_CLI_PATH);
  all.insert(all.end(), args.begin(), args.end());
  auto run = Process::run({.program = "/usr/bin/env", .args = all});
  testing::CliRun out;
  // If the process could not be run, the result comes back without output lines, which callers
  // have to check before using back().
  if (!run) return out;
  // A process that ended without an exit code is reported as -1, which no test takes for success.
  out.exit_code = run->exit_code.value_or(-1);
  out.out = run->out;
  out.err = run->err;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a line that is not JSON becomes a discarded value and does not
    // throw out of the helper. It is still stored, so the positions in lines match the non-empty
    // lines printed.
    if (!line.empty()) out.lines.push_back(Json::parse(line, nullptr, false));
  }
  return out;
}

TEST_F(PipelineEndToEnd, translate_verb_with_track_writes_the_video_with_a_subtitle_track) {
  const auto& media = testing::e2e_media();
  auto run = run_cli(
      {"translate", media.speech_mp4.string(), "--out", (dir_ / "track").string(), "--track"},
      {"TMPDIR=" + (dir_ / "tmp").string(), "VOXADEO_API_BASE_URL=" + standin_->base_url(), "VOXADEO_API_KEY=sk-test"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.lines.empty());
  const Json& answer = run.lines.back();
  EXPECT_TRUE(answer["srt_path"].is_null()) << "--track is an output of its own: no SubRip by default";
  const fs::path track = answer["track_path"].get<std::string>();
  EXPECT_TRUE(track.filename().string().ends_with("_fr_piste.mp4")) << track;
  // No SRT file is written in this run, so the track is compared with the expected text itself.
  EXPECT_EQ(testing::subtitle_track_as_srt(track), kExpectedSrt);
  EXPECT_NE(run.err.find("[ 85%] Adding subtitle track to video..."), std::string::npos) << run.err;
  expect_no_run_folder_left();
}

TEST_F(PipelineEndToEnd, translate_verb_takes_relative_names_that_ffmpeg_would_misread) {
  // FFmpeg reads "2024-05-01T10:00.mp4" as a URL and "-out/…" as an option.
  const fs::path cwd = dir_ / "work";
  fs::create_directories(cwd);
  fs::copy_file(testing::e2e_media().speech_mp4, cwd / "2024-05-01T10:00.mp4");
  auto run = run_cli_in(
      cwd,
      {"TMPDIR=" + (dir_ / "tmp").string(), "VOXADEO_API_BASE_URL=" + standin_->base_url(), "VOXADEO_API_KEY=sk-test"},
      {"translate", "2024-05-01T10:00.mp4", "--out", "-out", "--srt", "--burn"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.lines.empty());
  const Json& answer = run.lines.back();
  const fs::path srt = answer["srt_path"].get<std::string>();
  const fs::path mp4 = answer["video_path"].get<std::string>();
  EXPECT_EQ(srt.parent_path(), cwd / "-out") << "answered as an absolute path";
  // The colon of the video's name becomes an underscore in the outputs: \"2024-05-01T10:00\" gives
  // names starting with \"2024-05-01T10_00_\".
  EXPECT_TRUE(srt.filename().string().starts_with("2024-05-01T10_00_")) << srt;
  EXPECT_EQ(testing::read_file(srt), kExpectedSrt);
  EXPECT_EQ(mp4.parent_path(), cwd / "-out");
  EXPECT_GT(testing::frame_difference(testing::e2e_media().speech_mp4, mp4, 2.5, 170, 240), 8.0);
  expect_no_run_folder_left();
}

TEST_F(PipelineEndToEnd, a_video_without_speech_gives_every_output_and_says_so) {
  // An empty list replaces the segments given in SetUp, so the transcription succeeds but holds no
  // speech.
  ASSERT_TRUE(standin_->script({{"transcription_segments", Json::array()}}));
  const auto& original = testing::e2e_media().speech_mp4;
  auto run = run_cli(
      {"translate", original.string(), "--out", (dir_ / "out").string(), "--srt", "--vtt", "--burn"},
      {"TMPDIR=" + (dir_ / "tmp").string(), "VOXADEO_API_BASE_URL=" + standin_->base_url(), "VOXADEO_API_KEY=sk-test"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json& answer = run.lines.back();
  // A SubRip file without cues is empty; a WebVTT file keeps its header.
  const fs::path srt = answer["srt_path"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(srt));
  EXPECT_EQ(testing::read_file(srt), "");
  EXPECT_EQ(testing::read_file(answer["vtt_path"].get<std::string>()), "WEBVTT\n\n");
  // The video is re-encoded as a burn-in would be, with nothing drawn.
  const fs::path mp4 = answer["video_path"].get<std::string>();
  auto probe = testing::run_ok("/usr/bin/ffprobe",
                               {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", mp4.string()});
  // The csv writer with p=0 leaves out the section name, so each stream gives a bare codec name on
  // its own line. The comparison thus also fixes the number of streams and their order, picture
  // before sound.
  EXPECT_EQ(probe.out, "h264\naac\n");
  // This is the band and the moment at which a burned cue gives more than 8; staying under 4 shows
  // that nothing was drawn there.
  EXPECT_LT(testing::frame_difference(original, mp4, 2.5, 170, 240), 4.0);
  EXPECT_NE(run.err.find("No speech found"), std::string::npos) << run.err;
  expect_no_run_folder_left();
}

// Start of the first cue of a SubRip text, in seconds.
double first_cue_start(const std::string& srt) {
  // The stamp is the 12 characters before the arrow. In \"1\\n00:00:01,950 --> \" the arrow is at
  // 14, so the stamp starts at 2, just after the cue number and its newline.
  const auto arrow = srt.find(" --> ");
  // The second test keeps the unsigned subtraction below from wrapping round. The result -1 cannot
  // be a real time and fails the caller's lower bound.
  if (arrow == std::string::npos || arrow < 12) return -1;
  const std::string stamp = srt.substr(arrow - 12, 12);  // HH:MM:SS,mmm
  // The fields start at offsets 0, 3, 6 and 9, stepping over the separators: \"00:00:01,950\"
  // gives 1 + 950 / 1000 = 1.95.
  return std::stoi(stamp.substr(0, 2)) * 3600.0 + std::stoi(stamp.substr(3, 2)) * 60.0 + std::stoi(stamp.substr(6, 2)) +
         std::stoi(stamp.substr(9, 3)) / 1000.0;
}

TEST_F(PipelineEndToEnd, subtitles_follow_a_sound_track_that_starts_after_the_picture) {
  // The sound starts about 2 s in; the service times from the extracted
  // audio's first sample, so they are moved by that much.
  const auto& delayed = testing::e2e_media().delayed_mp4;
  Json args = request(true, false, true, dir_ / "out");
  args["videoPath"] = delayed.string();
  const auto out = process(args);
  ASSERT_EQ(out.exit_code, 0) << out.error;
  const std::string srt = testing::read_file(out.answer["srt_path"].get<std::string>());
  const double start = first_cue_start(srt);
  // The first cue starts at 0 in the undelayed video, so the start read here is the shift itself.
  // The window accepts a delay a little short of 2 s and rejects both an unshifted cue and one
  // shifted twice.
  EXPECT_GT(start, 1.9) << srt;
  EXPECT_LT(start, 2.0) << srt;
  // The last cue ends at 4.000 s without the delay, so a shift between 1.9 and 2.0 s puts its end
  // between 5.9 and 6.0 s. Matching the first decimal alone accepts that same range.
  EXPECT_NE(srt.find("--> 00:00:05,9"), std::string::npos) << "the last cue ends 4 s later: " << srt;
  // Burned in the same way: nothing at 1 s, the first cue at 3 s.
  const fs::path mp4 = out.answer["video_path"].get<std::string>();
  // With the shift, the first cue runs from about 1.95 to 3.55 s. The picture at 1 s comes before
  // it and the one at 3 s falls within it; without the shift a cue would already show at 1 s.
  EXPECT_LT(testing::frame_difference(delayed, mp4, 1.0, 170, 240), 4.0);
  EXPECT_GT(testing::frame_difference(delayed, mp4, 3.0, 170, 240), 8.0);
}

TEST_F(PipelineEndToEnd, translate_on_a_terminal_shows_the_bar_and_only_warnings_unless_verbose) {
  const auto& media = testing::e2e_media();
  const std::vector<std::string> env = {"TMPDIR=" + (dir_ / "tmp").string(),
                                        "VOXADEO_API_BASE_URL=" + standin_->base_url(), "VOXADEO_API_KEY=sk-test"};
  auto quiet = testing::run_cli_on_terminal(
      {"translate", media.speech_mp4.string(), "--out", (dir_ / "quiet").string(), "--burn"}, env);
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_TRUE(fs::is_regular_file(quiet.lines.back()["video_path"].get<std::string>()));
  // The carriage return at the front shows that the bar is redrawn in place, in contrast to the
  // plain lines written when standard error is not a terminal.
  EXPECT_NE(quiet.err.find("\r[##############################] 100% Processing complete!"), std::string::npos)
      << quiet.err;
  // FFmpeg's banner and stream list, and the info lines, stay off the terminal.
  for (const char* absent : {"ffmpeg version", "Input #0", "[info]", "Extracting audio..."}) {
    EXPECT_EQ(quiet.err.find(absent), std::string::npos) << absent << " in:\n" << quiet.err;
  }

  auto verbose = testing::run_cli_on_terminal(
      {"translate", media.speech_mp4.string(), "--out", (dir_ / "verbose").string(), "--burn", "--verbose"}, env);
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  for (const char* present : {"ffmpeg version", "Input #0", "[info]", "🎵 Extracting audio...", "100%"}) {
    // The last string searched for is the bar's percentage: the verbose run adds FFmpeg's output
    // and the info lines to the progress display and does not replace it.
    EXPECT_NE(verbose.err.find(present), std::string::npos) << present << " missing from:\n" << verbose.err;
  }
  expect_no_run_folder_left();
}

TEST_F(PipelineEndToEnd, a_failing_ffmpeg_on_a_terminal_shows_its_last_lines) {
  // An FFmpeg of the application's own that passes the check, then fails
  // with forty lines of output.
  const auto local_ffmpeg = dir_ / "config" / "Voxadeo" / "bin" / "ffmpeg";
  // Called with -filters as its first argument, the script lists a subtitles filter and succeeds,
  // which satisfies the check. Any other call prints L01-fake to L40-fake on standard error and
  // exits with 1. The zero-padded numbers let each line be searched for without matching another.
  testing::write_file(
      local_ffmpeg,
      "#!/bin/sh\n"
      "if [ \"$1\" = -filters ]; then printf ' .. subtitles   V->V   Render text subtitles\\n'; exit 0; fi\n"
      "i=1; while [ $i -le 40 ]; do printf 'L%02d-fake\\n' $i >&2; i=$((i+1)); done; exit 1\n");
  // The script has to be executable, or the run would fail on starting it and not on its exit
  // status.
  fs::permissions(local_ffmpeg, fs::perms::owner_all);
  // XDG_CONFIG_HOME points at the folder that holds Voxadeo/bin/ffmpeg, which is how the run comes
  // to use the script and not the system's FFmpeg.
  auto run = testing::run_cli_on_terminal(
      {"translate", testing::e2e_media().speech_mp4.string(), "--out", (dir_ / "out").string()},
      {"TMPDIR=" + (dir_ / "tmp").string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
       "VOXADEO_API_BASE_URL=" + standin_->base_url(), "VOXADEO_API_KEY=sk-test"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("voxadeo-cli: Audio extraction failed: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("L26-fake\r\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("L40-fake\r\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("L25-fake"), std::string::npos) << run.err;
  // Its output came after the failure, not in the middle of the bar.
  EXPECT_LT(run.err.find("voxadeo-cli: Audio extraction failed"), run.err.find("L26-fake")) << run.err;
  expect_no_run_folder_left();
}

}  // namespace
}  // namespace voxadeo
