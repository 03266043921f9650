// The run's order, events, failure texts and clean-up, with the stages
// replaced by a recording fake (the real stages are exercised end to end in
// the integration suite).

#include <gtest/gtest.h>

#include <optional>

#include <filesystem>
#include <mutex>
#include <set>

#include "base/unicode.hpp"
#include "core/output_naming.hpp"
#include "core/pipeline.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs process_video against a fake set of stages and checks the event order, the output names,
// the error texts and what is left on disk. A Harness owns a temporary folder holding one small
// video, the application state, an event recorder and the settings for the fake. Its run() hands
// process_video a factory that copies those settings into a new FakeStages, so a test sets them
// before it calls run(). The fake writes short marker files instead of media and notes what it was
// given in an Observations object kept by the Harness, which the test reads once the run has
// returned.
const std::string kMp4Header = std::string(
                                   "\0\0\0\x18"
                                   "ftypisom",
                                   12) +
                               std::string(100, '\0');

// Stands in for the receiver of progress events. Entry i of stages and entry i of payloads come
// from the same event, so a test can find a payload by the position of its stage.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // The lock keeps the two vectors in step if events come from more than one thread. The tests
    // read them without it, after process_video has returned.
    std::lock_guard lock(mutex);
    EXPECT_EQ(event, "processing-stage");
    // The payload must hold a string under "stage": the const operator[] of the JSON library does
    // not add a missing key.
    stages.push_back(payload["stage"].get<std::string>());
    payloads.push_back(payload);
  }
  std::mutex mutex;
  std::vector<std::string> stages;
  std::vector<nlohmann::ordered_json> payloads;
};

// Which stage fails, and how.
enum class FailAt { Nothing, Extract, ExtractUtf8, Transcribe, Translate, Srt, BurnInSrt, Vtt, Track, Burn };

// What the fake saw; outlives the run, which owns the fake itself.
struct Observations {
  // These notes are taken while the stage runs, since the temporary folder is gone by the time the
  // test can look. The flags start as false and the paths empty, so a stage that did not run fails
  // the expectations about it.
  fs::path burned_srt;
  bool srt_existed_at_burn = false;
  std::string burned_srt_content;
  fs::path track_srt;
  bool srt_existed_at_track = false;
  std::vector<TranscriptionSegment> sent_to_translation;
  // Stays empty when the burn-in did not run, and an empty optional compares unequal to any style,
  // even the default one.
  std::optional<BurnInStyle> burn_style;
};

// Each method first checks whether it is the one told to fail, or, in the burn-in and the track,
// notes its input before that check. On success it leaves behind what the next step needs: a file
// or a list of segments.
struct FakeStages final : StageRunner {
  FailAt fail_at = FailAt::Nothing;
  // May be null: the tests that build the fake without a Harness setting leave it so, and the
  // methods then skip their notes.
  Observations* seen = nullptr;
  Result<double> sound_offset = 0.0;
  bool track_as_matroska = false;

  std::expected<void, AppError> extract_audio(const FFmpegManager&, const fs::path&, const fs::path& audio,
                                              const MediaProgress&, std::stop_token) override {
    if (fail_at == FailAt::Extract) return std::unexpected(AppError::audio_extraction("FFmpeg process failed"));
    // A second way for the same stage to fail, with an error text that has no stage prefix of its
    // own, unlike the one above.
    if (fail_at == FailAt::ExtractUtf8) return std::unexpected(AppError::invalid_utf8_path());
    // The file must exist on success, because transcribe() below expects to find it.
    write_file(audio, "flac");
    return {};
  }
  Result<double> audio_start_offset(const FFmpegManager&, const fs::path&, std::stop_token) override {
    return sound_offset;
  }
  ServiceResult<std::vector<TranscriptionSegment>> transcribe(const FFmpegManager&, const fs::path& audio,
                                                              const PieceProgress&, std::stop_token) override {
    EXPECT_TRUE(fs::exists(audio));
    if (fail_at == FailAt::Transcribe) {
      return std::unexpected(ServiceError("Transcription failed: 401 Unauthorized - bad key"));
    }
    // One segment from 0 to 2 seconds; the offset test adds its shift to these two numbers.
    return std::vector<TranscriptionSegment>{{0.0, 2.0, "Hello."}};
  }
  ServiceResult<std::vector<TranslatedSegment>> translate(std::vector<TranscriptionSegment> segments,
                                                          std::stop_token) override {
    // The inner error is a cause. The failure table expects "Chat failed" alone, so this also
    // shows that the cause stays out of the answer's text.
    if (fail_at == FailAt::Translate) return std::unexpected(ServiceError("Chat failed", ServiceError("hidden cause")));
    // Copied after the failure check and before the loop, so the note holds the times as they
    // arrived, with any shift for the sound's start already made.
    if (seen != nullptr) seen->sent_to_translation = segments;
    std::vector<TranslatedSegment> out;
    for (auto& s : segments) out.push_back({s.start, s.end, s.text, "Bonjour."});
    return out;
  }
  ServiceResult<void> write_srt(std::span<const TranslatedSegment>, const fs::path& path) override {
    if (fail_at == FailAt::Srt) return std::unexpected(ServiceError("Failed to create SRT file"));
    // The content differs from the "burn-in srt" written further down, which lets a test tell
    // which of the two writers made a given file.
    write_file(path, "srt");
    return {};
  }
  ServiceResult<void> write_vtt(std::span<const TranslatedSegment>, const fs::path& path) override {
    if (fail_at == FailAt::Vtt) return std::unexpected(ServiceError("Failed to create VTT file"));
    write_file(path, "vtt");
    return {};
  }
  ServiceResult<void> write_burn_in_srt(std::span<const TranslatedSegment>, const fs::path& path) override {
    if (fail_at == FailAt::BurnInSrt) return std::unexpected(ServiceError("Failed to create SRT file"));
    write_file(path, "burn-in srt");
    return {};
  }
  std::expected<void, AppError> burn_subtitles(const FFmpegManager&, const fs::path&, const fs::path& srt,
                                               const fs::path& out, const BurnInStyle& style, const MediaProgress&,
                                               std::stop_token) override {
    // Noted before the failure check, so a failing burn-in leaves its observations too.
    if (seen != nullptr) {
      seen->burn_style = style;
      seen->burned_srt = srt;
      seen->srt_existed_at_burn = fs::exists(srt);
      // Read now, while the file exists; a missing one leaves the content empty and the flag
      // false.
      if (seen->srt_existed_at_burn) seen->burned_srt_content = read_file(srt);
    }
    if (fail_at == FailAt::Burn) return std::unexpected(AppError::subtitle_burning("FFmpeg failed: boom"));
    // Reached on success only, so a failed burn-in leaves no video of the fake's making.
    write_file(out, "mp4");
    return {};
  }
  Result<fs::path> add_subtitle_track(const FFmpegManager&, const fs::path&, const fs::path& srt,
                                      const fs::path& out_mp4, const MediaProgress&, std::stop_token) override {
    if (seen != nullptr) {
      seen->track_srt = srt;
      seen->srt_existed_at_track = fs::exists(srt);
    }
    if (fail_at == FailAt::Track) return fail("FFmpeg failed: boom");
    // The caller proposes an .mp4 path, but the file may be written beside it as .mkv. The path
    // returned is the one written, and the run has to answer that one. The copy is needed because
    // replace_extension changes the path it is called on.
    const fs::path out = track_as_matroska ? fs::path(out_mp4).replace_extension(".mkv") : out_mp4;
    write_file(out, "video with a track");
    return out;
  }
};

// Everything one run needs. The lambdas in run() hold a pointer to this object, and the results of
// a run stay in sink, temp_folder and last until the test has read them.
struct Harness {
  TempDir dir;
  AppState state;
  RecordingSink sink;
  FailAt fail_at = FailAt::Nothing;
  Result<double> sound_offset = 0.0;
  bool track_as_matroska = false;
  // Set by the run's callback. It stays empty when the run ends before it announces a temporary
  // folder.
  std::optional<fs::path> temp_folder;
  // When not empty, the factory fails with this text instead of making a fake.
  std::string client_error;
  Observations last;

  Harness() {
    // The slot has to be filled, or the run stops with "FFmpeg not installed". The program itself
    // is not started here, since the fake stages ignore the manager they are given.
    state.set_ffmpeg({"/usr/bin/ffmpeg", true});
    // The "out" folder is left uncreated on purpose of the checks below: a test can tell from its
    // absence that a run stopped before making its destination.
    write_file(dir / "in" / "My talk.mp4", kMp4Header);
  }

  // Takes the request by value and builds a new environment for the call. A fake is made when
  // process_video calls the factory and is owned by the run from then on; only the pointer to last
  // leads back here.
  std::expected<ProcessVideoResult, std::string> run(ProcessVideoRequest request) {
    PipelineEnv env{state, sink,
                    [this](const std::string&, std::stop_token) -> ServiceResult<std::unique_ptr<StageRunner>> {
                      if (!client_error.empty()) return std::unexpected(ServiceError(client_error));
                      auto fake = std::make_unique<FakeStages>();
                      fake->fail_at = fail_at;
                      fake->seen = &last;
                      fake->sound_offset = sound_offset;
                      fake->track_as_matroska = track_as_matroska;
                      return fake;
                    }};
    // Keeps the path after the folder is gone, so that a test can check both what was inside it
    // and that it was removed.
    env.on_temp_folder = [this](const fs::path& p) { temp_folder = p; };
    return process_video(request, env);
  }

  // Asks for no subtitle track and the default burn-in look; a test that wants others changes the
  // fields of the result.
  ProcessVideoRequest request(bool srt, bool vtt, bool burn) {
    return {(dir / "in" / "My talk.mp4").string(), (dir / "out").string(), " key ", srt, vtt, burn};
  }

  ProcessVideoRequest request_with_track(bool srt, bool vtt, bool burn) {
    auto r = request(srt, vtt, burn);
    r.subtitle_track = true;
    return r;
  }

  std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> out;
    // A folder that was never made counts as empty; the iterator would throw on it.
    if (!fs::exists(root)) return out;
    // The order of a directory walk is unspecified, so a caller expecting several files compares
    // them as a set.
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }
};

// The stages of a run with a burn-in and no subtitle track. SRT and VTT share one stage, and a
// track would add its own between that one and the burn-in.
const std::vector<std::string> kAllStages = {"extracting_audio",     "transcribing",      "translating",
                                             "generating_subtitles", "burning_subtitles", "done"};

TEST(ProcessVideo, the_burn_in_draws_in_the_look_the_request_asks_for) {
  Harness h;
  auto request = h.request(false, false, true);
  // Three values set for this test, so that a run which dropped the request's style and passed on
  // another would show.
  request.burn_in_style = {SubtitleSize::large, SubtitlePosition::top, SubtitleBackground::box};
  ASSERT_TRUE(h.run(request));
  EXPECT_EQ(h.last.burn_style, request.burn_in_style);
}

TEST(ProcessVideo, writes_every_output_in_order_and_answers_their_paths) {
  Harness h;
  auto r = h.run(h.request(true, true, true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(h.sink.stages, kAllStages);
  // Compared as text, which also fixes the order of the keys: this JSON type keeps them as they
  // were inserted.
  EXPECT_EQ(h.sink.payloads[0].dump(),
            R"({"stage":"extracting_audio","progress":10,"message":"Extracting audio from video..."})");
  EXPECT_EQ(h.sink.payloads[2]["message"], "Translating EN→FR...");
  EXPECT_EQ(h.sink.payloads[5].dump(), R"({"stage":"done","progress":100,"message":"Processing complete!"})");

  ASSERT_TRUE(r->srt_path && r->vtt_path && r->video_path);
  // The three outputs share one stem of the form "My talk_<time>_fr". It is taken from the SRT,
  // and the other two are held to it below.
  const std::string stem = r->srt_path->stem().string();
  EXPECT_TRUE(stem.starts_with("My talk_")) << stem;
  EXPECT_TRUE(stem.ends_with("_fr")) << stem;
  EXPECT_EQ(r->srt_path->parent_path(), h.dir / "out");
  EXPECT_EQ(r->vtt_path->stem(), stem);
  EXPECT_EQ(r->video_path->stem(), stem);
  // The burn drew from its own copy, not from the SRT the answer names.
  EXPECT_EQ(h.last.burned_srt, *h.temp_folder / "subtitles.fr.srt");
  EXPECT_TRUE(h.last.srt_existed_at_burn);
  EXPECT_EQ(h.last.burned_srt_content, "burn-in srt");
  // The request names no style, so the default one must reach the stage.
  EXPECT_EQ(h.last.burn_style, BurnInStyle{});
  // The marker of the ordinary writer, not "burn-in srt": the two files are written separately.
  EXPECT_EQ(read_file(*r->srt_path), "srt");
  ASSERT_TRUE(h.temp_folder);
  // The burn-in found its SRT in this folder, so it existed during the run and was removed before
  // the run returned.
  EXPECT_FALSE(fs::exists(*h.temp_folder));

  const auto json = r->to_json();
  EXPECT_EQ(json.begin().key(), "srt_path");
  EXPECT_EQ((++json.begin()).key(), "vtt_path");
  // Without a request for a track the key is left out altogether, while an SRT, VTT or video that
  // was not asked for appears as null.
  EXPECT_EQ(json.size(), 3u) << "no track asked for, none in the answer: " << json.dump();
  EXPECT_FALSE(r->track_path);
}

TEST(ProcessVideo, all_four_outputs_come_in_order_with_the_track_before_the_long_burn_in) {
  Harness h;
  auto r = h.run(h.request_with_track(true, true, true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(h.sink.stages,
            (std::vector<std::string>{"extracting_audio", "transcribing", "translating", "generating_subtitles",
                                      "adding_subtitle_track", "burning_subtitles", "done"}));
  EXPECT_EQ(h.sink.payloads[4].dump(),
            R"({"stage":"adding_subtitle_track","progress":85,"message":"Adding subtitle track to video..."})");
  // The track reports 85 and the burn-in stays at 90, so the progress still rises when both are
  // asked for.
  EXPECT_EQ(h.sink.payloads[5]["progress"], 90) << "the burn-in keeps its place";

  ASSERT_TRUE(r->track_path);
  const std::string stem = r->srt_path->stem().string();
  // The track's mark comes after the stem, which keeps its name apart from the burned-in video:
  // "<stem>.mp4" and "<stem>_piste.mp4" can lie side by side.
  EXPECT_EQ(*r->track_path, h.dir / "out" / (stem + "_piste.mp4"));
  EXPECT_TRUE(fs::exists(*r->track_path));
  // The track holds the very SRT the answer names, as the burn-in does.
  EXPECT_EQ(h.last.track_srt, *r->srt_path);
  EXPECT_TRUE(h.last.srt_existed_at_track);

  const auto json = r->to_json();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"srt_path", "vtt_path", "video_path", "track_path"}));
  // A path may hold bytes that are not UTF-8, on which the JSON library's dump throws by default,
  // so the answer carries a converted text.
  EXPECT_EQ(json["track_path"], text::to_utf8_lossy(r->track_path->string()));
}

TEST(ProcessVideo, only_the_track_writes_its_srt_into_the_temporary_folder_and_answers_the_file_written) {
  Harness h;
  // The fake then writes .mkv although the run proposes .mp4, so the checks below fail if the run
  // answers its proposal.
  h.track_as_matroska = true;
  auto r = h.run(h.request_with_track(false, false, false));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(h.sink.stages, (std::vector<std::string>{"extracting_audio", "transcribing", "translating",
                                                     "generating_subtitles", "adding_subtitle_track", "done"}));
  EXPECT_FALSE(r->srt_path || r->vtt_path || r->video_path);
  ASSERT_TRUE(r->track_path);
  EXPECT_EQ(r->track_path->extension(), ".mkv");
  EXPECT_TRUE(r->track_path->filename().string().ends_with("_fr_piste.mkv")) << *r->track_path;
  // With no SRT asked for, the track's source goes into the temporary folder under a name of its
  // own, different from the burn-in's "subtitles.fr.srt".
  EXPECT_EQ(h.last.track_srt, *h.temp_folder / "track.fr.srt");
  EXPECT_TRUE(h.last.srt_existed_at_track);
  EXPECT_FALSE(fs::exists(*h.temp_folder));
  // The list must hold exactly the file written: no SRT and no empty .mp4 beside it.
  EXPECT_EQ(h.files_under(h.dir / "out"), std::vector<fs::path>{*r->track_path});
  // Position 1 is just after the opening brace, so this fixes the order of the keys, the three
  // nulls and the presence of the fourth key in one comparison.
  EXPECT_EQ(r->to_json().dump().find("\"srt_path\":null,\"vtt_path\":null,\"video_path\":null,\"track_path\":"), 1u);
}

TEST(ProcessVideo, a_failed_track_says_so_and_keeps_the_subtitle_files_already_written) {
  Harness h;
  h.fail_at = FailAt::Track;
  auto r = h.run(h.request_with_track(true, true, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Subtitle track failed: FFmpeg failed: boom");
  // A burn-in was asked for as well, so its missing event shows that the run stopped at the track.
  EXPECT_EQ(h.sink.stages.back(), "adding_subtitle_track") << "no burn-in after it";
  // A set, because the walk has no fixed order. It also shows that no .mp4 or .mkv was left.
  std::set<std::string> kept;
  for (const auto& f : h.files_under(h.dir / "out")) kept.insert(f.extension().string());
  EXPECT_EQ(kept, (std::set<std::string>{".srt", ".vtt"}));
  EXPECT_FALSE(fs::exists(*h.temp_folder));
}

TEST(ProcessVideo, a_track_name_taken_in_either_container_moves_the_whole_run_to_the_next_suffix) {
  // Whether the track ends up as .mp4 or .mkv is known only after it is written, so either name
  // being present must count as taken.
  for (const char* taken : {"_piste.mp4", "_piste.mkv"}) {
    Harness h;
    const auto fixed = std::chrono::system_clock::now();
    // Built by hand because Harness::run() offers no way to set the clock. The fake has no
    // Observations here, and h.temp_folder stays empty.
    PipelineEnv env{h.state, h.sink,
                    [](const std::string&, std::stop_token) -> ServiceResult<std::unique_ptr<StageRunner>> {
                      return std::make_unique<FakeStages>();
                    }};
    // The clock stands still, so the name the run will pick can be worked out, and occupied,
    // beforehand.
    env.now = [fixed] { return fixed; };
    const std::string base = "My talk_" + local_timestamp(fixed) + "_fr";
    write_file(h.dir / "out" / (base + taken), "an earlier run's");
    auto r = process_video(h.request_with_track(true, false, false), env);
    ASSERT_TRUE(r) << r.error();
    // The number goes before the track's mark: with "<base>_piste.mkv" taken, the track becomes
    // "<base>_2_piste.mp4" and the SRT "<base>_2.srt", though "<base>.srt" was free. The outputs
    // of one run thus keep a common stem.
    EXPECT_EQ(r->track_path->filename(), base + "_2_piste.mp4") << taken;
    EXPECT_EQ(r->srt_path->filename(), base + "_2.srt") << taken;
    // The earlier file must still have its old content: a taken name is passed over, not
    // overwritten.
    EXPECT_EQ(read_file(h.dir / "out" / (base + taken)), "an earlier run's");
  }
}

TEST(ProcessVideo, only_vtt_sends_no_burn_event_and_leaves_no_srt_anywhere) {
  Harness h;
  auto r = h.run(h.request(false, true, false));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(h.sink.stages, (std::vector<std::string>{"extracting_audio", "transcribing", "translating",
                                                     "generating_subtitles", "done"}));
  EXPECT_FALSE(r->srt_path);
  EXPECT_FALSE(r->video_path);
  EXPECT_EQ(r->to_json().dump().find("\"srt_path\":null"), 1u);
  // Walks the whole test folder rather than "out", so an SRT dropped beside the input would be
  // found too.
  for (const auto& f : h.files_under(h.dir.path())) EXPECT_NE(f.extension(), ".srt") << f;
  EXPECT_FALSE(fs::exists(*h.temp_folder));
}

TEST(ProcessVideo, only_burn_in_writes_the_srt_into_the_temporary_folder) {
  Harness h;
  auto r = h.run(h.request(false, false, true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->srt_path);
  EXPECT_FALSE(r->vtt_path);
  ASSERT_TRUE(r->video_path);
  EXPECT_EQ(h.last.burned_srt, *h.temp_folder / "subtitles.fr.srt");
  EXPECT_TRUE(h.last.srt_existed_at_burn);
  EXPECT_EQ(h.last.burned_srt_content, "burn-in srt");
  EXPECT_FALSE(fs::exists(*h.temp_folder));
  // The working SRT must not reach the destination: the video is the one file there.
  EXPECT_EQ(h.files_under(h.dir / "out"), std::vector<fs::path>{*r->video_path});
}

// A case changes a valid request or its harness and names the one error expected.
TEST(ProcessVideo, checks_run_in_order_before_anything_is_created) {
  struct Case {
    std::string name;
    std::function<void(Harness&, ProcessVideoRequest&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no output, no ffmpeg, no video",
       [](Harness& h, ProcessVideoRequest& r) {
         // Three things are wrong at once here, and the answer must be the missing output format.
         // That shows this check comes before those for FFmpeg and the video. The other cases
         // break one thing each.
         h.state.clear_ffmpeg();
         r = h.request(false, false, false);
         r.video_path = "/nowhere.mp4";
       },
       "Select at least one output format"},
      {"empty slot", [](Harness& h, ProcessVideoRequest&) { h.state.clear_ffmpeg(); }, "FFmpeg not installed"},
      {"missing video", [](Harness&, ProcessVideoRequest& r) { r.video_path += ".gone.mp4"; },
       "Fichier vidéo introuvable."},
      {"destination is a file",
       [](Harness& h, ProcessVideoRequest& r) {
         write_file(h.dir / "file-dest", "x");
         r.output_dir = (h.dir / "file-dest").string();
       },
       "Output destination is not a directory"},
      {"destination under a file",
       [](Harness& h, ProcessVideoRequest& r) {
         // The parent is an ordinary file, so creating the folder below it fails in the system;
         // the end of the expected text is the system's own message.
         write_file(h.dir / "blocker", "x");
         r.output_dir = (h.dir / "blocker" / "sub").string();
       },
       "Failed to create output directory: Not a directory"},
      {"client cannot be built",
       [](Harness& h, ProcessVideoRequest&) { h.client_error = "Failed to build HTTP client: x"; },
       "Failed to create Groq client: Failed to build HTTP client: x"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto request = h.request(true, false, false);
    c.setup(h, request);
    auto r = h.run(request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    // A refused request sends no event, not even the first stage's.
    EXPECT_TRUE(h.sink.stages.empty()) << c.name;
    // The client is built after the destination folder is made (step order).
    if (!c.name.starts_with("client")) {
      EXPECT_FALSE(fs::exists(h.dir / "out")) << c.name;
    }
    // Cases that stop early have no temporary folder to check.
    if (h.temp_folder) {
      EXPECT_FALSE(fs::exists(*h.temp_folder)) << c.name;
    }
  }
}

TEST(ProcessVideo, stage_failures_carry_their_prefix_and_remove_the_temporary_folder) {
  struct Case {
    FailAt at;
    std::string want;
    // Counts the events sent up to the failure, the failing stage's own included. The three
    // subtitle writers share the fourth event; the burn-in sends the fifth.
    std::size_t events;
  };
  // The run puts its prefix before whatever text the stage gave. Where that text already carries
  // one, as with AppError::audio_extraction, it appears twice; the invalid path error has none, so
  // it appears once.
  const Case cases[] = {
      {FailAt::Extract, "Audio extraction failed: Audio extraction failed: FFmpeg process failed", 1},
      {FailAt::ExtractUtf8, "Audio extraction failed: Invalid UTF-8 in path", 1},
      {FailAt::Transcribe, "Transcription failed: Transcription failed: 401 Unauthorized - bad key", 2},
      {FailAt::Translate, "Translation failed: Chat failed", 3},
      {FailAt::Srt, "SRT generation failed: Failed to create SRT file", 4},
      {FailAt::BurnInSrt, "SRT generation failed: Failed to create SRT file", 4},
      {FailAt::Vtt, "VTT generation failed: Failed to create VTT file", 4},
      {FailAt::Burn, "Subtitle burning failed: Subtitle burning failed: FFmpeg failed: boom", 5},
  };
  for (const auto& c : cases) {
    Harness h;
    h.fail_at = c.at;
    // The three outputs are asked for in every case, because a stage that is not needed would not
    // run and so could not fail.
    auto r = h.run(h.request(true, true, true));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(h.sink.stages.size(), c.events) << c.want;
    // Without this, a run that made no folder would pass the next check for the wrong reason.
    ASSERT_TRUE(h.temp_folder);
    EXPECT_FALSE(fs::exists(*h.temp_folder)) << c.want;
  }
}

TEST(ProcessVideo, a_failed_burn_keeps_the_srt_already_written) {
  Harness h;
  h.fail_at = FailAt::Burn;
  ASSERT_FALSE(h.run(h.request(true, false, true)));
  const auto files = h.files_under(h.dir / "out");
  // One file: the SRT survives the later failure, and neither a video nor the burn-in's own SRT
  // lies beside it.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".srt");
}

TEST(ProcessVideo, creates_a_deep_destination_and_names_dot_only_stems_video) {
  Harness h;
  // The stem of "....mkv" is "...", since the extension starts at the last dot. Nothing but dots
  // is left to name the outputs by, so "video" takes its place.
  write_file(h.dir / "in" / "....mkv", std::string("\x1A\x45\xDF\xA3", 4) + std::string(20, '\0'));
  auto request = h.request(true, false, false);
  request.video_path = (h.dir / "in" / "....mkv").string();
  // None of these four levels exists yet, so the run has to create the whole chain.
  request.output_dir = (h.dir / "a" / "b" / "c" / "d").string();
  auto r = h.run(request);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->srt_path->parent_path(), h.dir / "a" / "b" / "c" / "d");
  EXPECT_TRUE(r->srt_path->filename().string().starts_with("video_")) << *r->srt_path;
}

TEST(ProcessVideo, runs_in_the_same_second_get_distinct_names) {
  Harness h;
  // One time for three runs: with the real clock a new second could begin between two of them, and
  // the names would differ without any suffix.
  const auto fixed = std::chrono::system_clock::now();
  std::vector<std::string> names;
  // The harness lives outside the loop, since it is the files of the earlier runs that occupy the
  // names. The first run gets no number, and the count then starts at 2.
  for (int i = 0; i < 3; ++i) {
    PipelineEnv env{h.state, h.sink,
                    [](const std::string&, std::stop_token) -> ServiceResult<std::unique_ptr<StageRunner>> {
                      return std::make_unique<FakeStages>();
                    }};
    env.now = [fixed] { return fixed; };
    auto r = process_video(h.request(true, false, false), env);
    ASSERT_TRUE(r) << r.error();
    names.push_back(r->srt_path->filename().string());
  }
  EXPECT_TRUE(names[0].ends_with("_fr.srt"));
  EXPECT_TRUE(names[1].ends_with("_fr_2.srt"));
  EXPECT_TRUE(names[2].ends_with("_fr_3.srt"));
}

TEST(ProcessVideo, long_video_names_are_shortened_so_that_every_output_fits) {
  // Two-byte and four-byte characters, so a cut in the middle of one would
  // show; each name is as long as a video's name may be.
  struct Case {
    std::string what;
    std::string stem;
  };
  std::string e_acute, clapper, mixed;
  // In bytes the stems are 125 × 2 = 250, 62 × 4 = 248 and 35 × (1 + 2 + 4) = 245.
  for (int i = 0; i < 125; ++i) e_acute += "é";
  for (int i = 0; i < 62; ++i) clapper += "🎬";
  for (int i = 0; i < 35; ++i) mixed += "aé🎬";
  const Case cases[] = {{"2-byte", e_acute}, {"4-byte", clapper}, {"mixed", mixed}};
  for (const auto& c : cases) {
    Harness h;
    const fs::path video = h.dir / "in" / (c.stem + ".mp4");
    // The limit is 255 bytes, not characters. With ".mp4" the three inputs take 254, 252 and 249,
    // which leaves no room for a time and "_fr_piste.mp4", so the run has to cut.
    ASSERT_LE(video.filename().native().size(), 255u) << c.what;
    write_file(video, kMp4Header);
    auto request = h.request_with_track(true, true, true);
    request.video_path = video.string();
    auto r = h.run(request);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    for (const auto& path : {*r->srt_path, *r->vtt_path, *r->video_path, *r->track_path}) {
      const std::string name = path.filename().string();
      EXPECT_LE(name.size(), 255u) << c.what;
      // A cut inside a character would leave broken UTF-8 at the join.
      EXPECT_TRUE(text::is_valid_utf8(name)) << c.what;
      EXPECT_TRUE(fs::is_regular_file(path)) << c.what << ": " << name;
      // The time begins with the century, so "_20" marks where the video's own name ends; the
      // stems contain no underscore. If the mark were missing, the whole name would be taken and
      // the next check would fail.
      const std::string kept = name.substr(0, name.find("_20"));
      EXPECT_TRUE(c.stem.starts_with(kept)) << c.what << ": " << name;
      // Guards the other side: a cut far shorter than the limit requires would also fit, but would
      // lose more of the name.
      EXPECT_GT(kept.size(), 150u) << c.what << ": no more is cut than needed";
    }
  }
}

TEST(ProcessVideo, refuses_relative_paths_before_any_work) {
  struct Case {
    std::string video;
    std::string out;
    std::string want;
  };
  // One harness serves all the cases, because a refused request must leave no event behind for the
  // next.
  Harness h;
  const std::string video = (h.dir / "in" / "My talk.mp4").string();
  // The names include a colon and a leading dash; what decides is that none of them is an absolute
  // path.
  const Case cases[] = {
      {"2024-05-01T10:00.mp4", (h.dir / "out").string(), "Video path must be absolute"},
      {video, "-out", "Output folder must be absolute"},
      {video, "out/sub", "Output folder must be absolute"},
  };
  for (const auto& c : cases) {
    auto request = h.request(true, false, true);
    request.video_path = c.video;
    request.output_dir = c.out;
    auto r = h.run(request);
    ASSERT_FALSE(r) << c.video << " " << c.out;
    EXPECT_EQ(r.error(), c.want);
    EXPECT_TRUE(h.sink.stages.empty());
  }
}

TEST(ProcessVideo, moves_the_services_times_by_where_the_sound_starts) {
  struct Case {
    // May hold an error instead of a number, which is what the last case uses.
    Result<double> offset;
    double want_start, want_end;
  };
  // The fake's segment runs from 0 to 2 seconds, so an offset of 1.95 gives 0 + 1.95 = 1.95 and 2
  // + 1.95 = 3.95.
  const Case cases[] = {
      {1.95, 1.95, 3.95},
      {0.0, 0.0, 2.0},
      // Not knowing is no reason to fail the run: the times stay as they are.
      {fail("FFmpeg failed: x"), 0.0, 2.0},
  };
  for (const auto& c : cases) {
    Harness h;
    h.sound_offset = c.offset;
    auto r = h.run(h.request(true, false, false));
    ASSERT_TRUE(r) << r.error();
    // An assertion, because the next two lines index the list. The times are read at the entry to
    // the translation, so the shift must be made before that stage.
    ASSERT_EQ(h.last.sent_to_translation.size(), 1u);
    EXPECT_DOUBLE_EQ(h.last.sent_to_translation[0].start, c.want_start);
    EXPECT_DOUBLE_EQ(h.last.sent_to_translation[0].end, c.want_end);
  }
}

}  // namespace
}  // namespace voxadeo
