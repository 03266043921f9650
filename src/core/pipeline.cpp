#include "core/pipeline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "base/temp_folder.hpp"
#include "base/unicode.hpp"
#include "core/output_naming.hpp"
#include "core/review.hpp"
#include "core/run_outputs.hpp"
#include "core/stage_events.hpp"
#include "core/video_validation.hpp"
#include "types/progress.hpp"
#include "types/run_registry.hpp"

namespace voxadeo {
namespace fs = std::filesystem;
namespace {

std::string one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// The extracted audio starts at its first sample, so the service's times
// count from there; the video's time line starts `offset` seconds earlier.
// (Padding the audio with silence instead would not do: speech models tend to
// place the first words at 0 whatever silence comes before them.)
double sound_start(StageRunner& stages, const FFmpegManager& ffmpeg, const fs::path& video, std::stop_token stop) {
  auto offset = stages.audio_start_offset(ffmpeg, video, stop);
  if (!offset) {
    logging::core()->warn("Cannot tell where the sound starts, subtitles are timed from its first sample: {}",
                          offset.error().message);
    return 0.0;
  }
  if (*offset > 0.0) {
    logging::core()->info("The sound starts {:.3f} s after the picture: subtitles are moved by as much", *offset);
  }
  return *offset;
}

}  // namespace

nlohmann::ordered_json ProcessVideoResult::to_json() const {
  const auto as_json = [](const std::optional<fs::path>& p) -> nlohmann::ordered_json {
    if (!p) return nullptr;
    return text::to_utf8_lossy(p->string());
  };
  nlohmann::ordered_json j;
  j["srt_path"] = as_json(srt_path);
  j["vtt_path"] = as_json(vtt_path);
  j["video_path"] = as_json(video_path);
  if (track_path) j["track_path"] = as_json(track_path);
  return j;
}

namespace {

// One run of process_video, step by step. Each step answers the failure text
// the front end shows, or nothing; a stop seen after a step wins over the
// step's own outcome (the step failed because of it, or its work is about to
// be taken back anyway).
class VideoRun {
 public:
  using Step = std::expected<void, std::string>;

  VideoRun(const ProcessVideoRequest& request, PipelineEnv& env, std::stop_token stop)
      : request_(request), env_(env), run_(env.state.runs().start(std::move(stop))), cancel_(run_.token()) {}

  [[nodiscard]] bool stopped() const { return cancel_.stop_requested(); }

  // Takes back everything the run created; the answer is the cancel text.
  std::unexpected<std::string> cancelled() {
    created_.take_back();
    if (temp_) temp_->remove();
    logging::core()->info("Processing cancelled; its files were removed");
    return failure(std::string(kProcessingCancelled));
  }

  Step check_request();
  Step prepare_output_folder();
  Step reserve_outputs();
  Step make_work_folder();
  Step make_stage_runner();
  Step start_engines();
  Step extract_audio();
  Step transcribe();
  Step translate();
  Step write_subtitle_files();
  Step review_subtitles();
  Step add_subtitle_track();
  Step burn_subtitles();
  // False when a cancel came first: from here on the outputs are final.
  [[nodiscard]] bool finish();
  [[nodiscard]] ProcessVideoResult result() const;

 private:
  // Writes one subtitle file the run keeps (SubRip or WebVTT).
  Step write_output(const fs::path& path, const char* what,
                    ServiceResult<void> (StageRunner::*write)(std::span<const TranslatedSegment>, const fs::path&));
  // The track holds the SubRip text as the user gets it, not the burn-in's
  // copy made for libass.
  [[nodiscard]] fs::path track_srt_path() const {
    return request_.generate_srt ? paths_.srt : temp_->path() / "track.fr.srt";
  }
  Step write_work_copy(const fs::path& path,
                       ServiceResult<void> (StageRunner::*write)(std::span<const TranslatedSegment>, const fs::path&));
  // Sends the waiting stage and answers the corrected French; nothing when
  // the review was given up or the run stopped.
  std::optional<std::vector<std::string>> wait_for_review(std::vector<ReviewCue> cues);
  // Every file written so far, again from the reviewed cues.
  Step rewrite_from_cues(std::span<const SubtitleCue> cues);

  const ProcessVideoRequest& request_;
  PipelineEnv& env_;
  // Registered for its whole life so that cancel_processing can reach it; the
  // caller's own stop (a closing window) cancels it the same way.
  RunRegistry::Handle run_;
  std::stop_token cancel_;
  CreatedByRun created_;
  DropUnwrittenOnFailure unwritten_{created_};
  std::optional<TempFolder> temp_;
  std::optional<FFmpegManager> ffmpeg_;
  OutputPaths paths_;
  std::unique_ptr<StageRunner> stages_;
  fs::path audio_path_;
  // The burn-in draws from a copy of its own: the user's SRT keeps the text
  // as written, markup characters included.
  fs::path burn_srt_path_;
  double sound_offset_ = 0.0;
  std::vector<TranscriptionSegment> transcription_;
  std::vector<TranslatedSegment> translation_;
  std::optional<fs::path> track_path_;
};

VideoRun::Step VideoRun::check_request() {
  // Checked once registered: a batch opening meanwhile sees this run and
  // refuses itself, so the two never overlap. A run of its own would skip
  // the batch's FFmpeg turns, and one cancel would stop both.
  if (!env_.batch_video && env_.state.batch()) return failure(std::string(kBatchBusy));
  if (!request_.generate_srt && !request_.generate_vtt && !request_.burn_in && !request_.subtitle_track) {
    return failure("Select at least one output format");
  }
  ffmpeg_ = env_.state.ffmpeg();
  if (!ffmpeg_) return failure("FFmpeg not installed");

  // Every path reaches FFmpeg, which reads "a:b" as a URL and "-x" as an
  // option; absolute paths are always files.
  if (!fs::path(request_.video_path).is_absolute()) return failure("Video path must be absolute");
  if (!fs::path(request_.output_dir).is_absolute()) return failure("Output folder must be absolute");

  if (auto valid = validate_video_file_path(request_.video_path); !valid) return failure(valid.error().message);
  return {};
}

VideoRun::Step VideoRun::prepare_output_folder() {
  struct stat video_stat {};
  if (::stat(request_.video_path.c_str(), &video_stat) != 0) {
    return failure(std::string("Cannot read file metadata: ") + std::strerror(errno));
  }
  logging::core()->info("Processing video: {} ({} MB)", request_.video_path,
                        one_decimal(static_cast<double>(video_stat.st_size) / 1048576.0));

  const fs::path output_dir = request_.output_dir;
  struct stat dir_stat {};
  if (::stat(output_dir.c_str(), &dir_stat) == 0 && !S_ISDIR(dir_stat.st_mode)) {
    return failure("Output destination is not a directory");
  }
  created_.folders_to_create(output_dir);
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) return failure("Failed to create output directory: " + ec.message());
  return {};
}

VideoRun::Step VideoRun::reserve_outputs() {
  const fs::path output_dir = request_.output_dir;
  // Decided before any work: a name the folder cannot hold would only fail
  // once everything has been paid for.
  const std::string base_name = build_base_name(request_.video_path, env_.now(), file_name_limit(output_dir));
  // The names are held from now on: a run choosing at the same moment,
  // here or in another program, takes the next ones.
  const OutputWanted wanted{.srt = request_.generate_srt,
                            .vtt = request_.generate_vtt,
                            .mp4 = request_.burn_in,
                            .track = request_.subtitle_track};
  auto reserved = reserve_output_paths(output_dir, base_name, wanted);
  if (!reserved) return failure(reserved.error().message);
  paths_ = *reserved;
  created_.reserved(paths_, wanted);
  return {};
}

VideoRun::Step VideoRun::make_work_folder() {
  auto made = TempFolder::create();
  if (!made) return failure("Failed to create temp directory: " + made.error().message);
  temp_.emplace(std::move(*made));
  if (env_.on_temp_folder) env_.on_temp_folder(temp_->path());
  audio_path_ = temp_->path() / "audio.flac";
  burn_srt_path_ = temp_->path() / "subtitles.fr.srt";
  return {};
}

VideoRun::Step VideoRun::make_stage_runner() {
  auto runner = env_.runners(request_.api_key, cancel_);
  if (!runner) return failure("Failed to create Groq client: " + runner.error().text());
  stages_ = std::move(*runner);
  return {};
}

VideoRun::Step VideoRun::start_engines() {
  if (!stages_->has_start_step()) return {};
  send_stage(env_.events, kStartingEngines);
  StageBand starting(env_.events, kStartingEngines, 9);
  auto started = stages_->start_service(starting.media(), cancel_);
  if (!started) return failure(started.error().text());
  return {};
}

VideoRun::Step VideoRun::extract_audio() {
  send_stage(env_.events, kExtracting);
  StageBand extracting(env_.events, kExtracting, 29);
  // Where the sound starts needs only the video: it is read while the
  // extraction runs rather than after it: two short FFmpeg runs that held
  // back the first upload by about half a second.
  std::jthread finding_start([&] {
    // Nothing thrown may leave the thread; the offset is best effort anyway.
    try {
      sound_offset_ = sound_start(*stages_, *ffmpeg_, request_.video_path, cancel_);
    } catch (const std::exception& e) {
      logging::core()->warn("Cannot tell where the sound starts: {}", e.what());
    }
  });
  auto extracted = stages_->extract_audio(*ffmpeg_, request_.video_path, audio_path_, extracting.media(), cancel_);
  finding_start.join();
  if (!extracted) return failure("Audio extraction failed: " + extracted.error().text());
  return {};
}

VideoRun::Step VideoRun::transcribe() {
  send_stage(env_.events, kTranscribing);
  StageBand transcribing(env_.events, kTranscribing, 59);
  auto transcription = stages_->transcribe(*ffmpeg_, audio_path_, transcribing.pieces(), cancel_);
  if (!transcription) return failure("Transcription failed: " + transcription.error().text());
  transcription_ = std::move(*transcription);
  for (auto& segment : transcription_) {
    segment.start += sound_offset_;
    segment.end += sound_offset_;
  }
  return {};
}

VideoRun::Step VideoRun::translate() {
  send_stage(env_.events, kTranslating);
  auto translation = stages_->translate(std::move(transcription_), cancel_);
  if (!translation) return failure("Translation failed: " + translation.error().text());
  translation_ = std::move(*translation);
  if (translation_.empty()) {
    // Still a success: every output is written, empty of subtitles.
    logging::core()->warn("No speech found in the video: the subtitles are empty");
  }
  return {};
}

VideoRun::Step VideoRun::write_output(const fs::path& path, const char* what,
                                      ServiceResult<void> (StageRunner::*write)(std::span<const TranslatedSegment>,
                                                                                const fs::path&)) {
  created_.file_to_write(path);
  auto written = ((*stages_).*write)(translation_, path);
  if (stopped()) return failure(std::string(kProcessingCancelled));
  if (!written) return failure(std::string(what) + " generation failed: " + written.error().text());
  created_.written(path);
  return {};
}

VideoRun::Step VideoRun::write_work_copy(const fs::path& path,
                                         ServiceResult<void> (StageRunner::*write)(std::span<const TranslatedSegment>,
                                                                                   const fs::path&)) {
  auto written = ((*stages_).*write)(translation_, path);
  if (stopped()) return failure(std::string(kProcessingCancelled));
  if (!written) return failure("SRT generation failed: " + written.error().text());
  return {};
}

VideoRun::Step VideoRun::write_subtitle_files() {
  send_stage(env_.events, kGenerating);
  if (request_.generate_srt) {
    if (auto step = write_output(paths_.srt, "SRT", &StageRunner::write_srt); !step) return step;
  }
  if (request_.subtitle_track && !request_.generate_srt) {
    if (auto step = write_work_copy(track_srt_path(), &StageRunner::write_srt); !step) return step;
  }
  if (request_.burn_in) {
    if (auto step = write_work_copy(burn_srt_path_, &StageRunner::write_burn_in_srt); !step) return step;
  }
  if (request_.generate_vtt) {
    if (auto step = write_output(paths_.vtt, "VTT", &StageRunner::write_vtt); !step) return step;
  }
  return {};
}

std::optional<std::vector<std::string>> VideoRun::wait_for_review(std::vector<ReviewCue> cues) {
  ReviewDesk::Handle review = env_.state.reviews().open(request_.video_path, std::move(cues));
  try {
    auto payload = ProgressUpdate{kReviewing.id, kReviewing.progress, kReviewing.message}.to_json();
    payload["reviewId"] = review.id();
    env_.events.emit("processing-stage", payload);
  } catch (const std::exception& e) {
    logging::core()->warn("Could not send progress event: {}", e.what());
  }
  logging::core()->info("Waiting for the subtitles of {} to be reviewed", request_.video_path);
  auto french = review.wait(cancel_);
  // Given up in the editor: the run ends as a cancelled one, its files gone.
  if (!french && !stopped()) run_.stop();
  return french;
}

VideoRun::Step VideoRun::rewrite_from_cues(std::span<const SubtitleCue> cues) {
  const auto rewrite = [&](const fs::path& path, SubtitleFormat format, const char* what) -> Step {
    auto written = stages_->write_cues(cues, path, format);
    if (!written) return failure(std::string(what) + " generation failed: " + written.error().text());
    return {};
  };
  if (request_.generate_srt) {
    if (auto step = rewrite(paths_.srt, SubtitleFormat::srt, "SRT"); !step) return step;
  }
  if (request_.subtitle_track && !request_.generate_srt) {
    if (auto step = rewrite(track_srt_path(), SubtitleFormat::srt, "SRT"); !step) return step;
  }
  if (request_.burn_in) {
    if (auto step = rewrite(burn_srt_path_, SubtitleFormat::burn_in_srt, "SRT"); !step) return step;
  }
  if (request_.generate_vtt) {
    if (auto step = rewrite(paths_.vtt, SubtitleFormat::vtt, "VTT"); !step) return step;
  }
  return {};
}

VideoRun::Step VideoRun::review_subtitles() {
  if (!request_.review_before_burn_in) return {};
  std::vector<ReviewCue> cues = review_cues(translation_);
  auto french = wait_for_review(cues);
  if (!french) return failure(std::string(kProcessingCancelled));
  send_stage(env_.events, kGenerating);
  return rewrite_from_cues(reviewed_cues(cues, *french));
}

VideoRun::Step VideoRun::add_subtitle_track() {
  if (!request_.subtitle_track) return {};
  send_stage(env_.events, kAddingTrack);
  StageBand adding(env_.events, kAddingTrack, 89);
  // Both names of the track are held; which one it takes is known only once
  // the video is read. The SubRip file as written, text and times; its times
  // already follow where the sound starts, as the burn-in's do.
  auto added = stages_->add_subtitle_track(*ffmpeg_, request_.video_path, track_srt_path(), paths_.track,
                                           adding.media(), cancel_);
  if (!added) return failure("Subtitle track failed: " + added.error().message);
  track_path_ = *added;
  created_.written(*added);
  created_.release(*added == paths_.track ? paths_.track_mkv : paths_.track);
  return {};
}

VideoRun::Step VideoRun::burn_subtitles() {
  if (!request_.burn_in) return {};
  send_stage(env_.events, kBurning);
  StageBand burning(env_.events, kBurning, 99);
  created_.file_to_write(paths_.mp4);
  auto burned = stages_->burn_subtitles(*ffmpeg_, request_.video_path, burn_srt_path_, paths_.mp4,
                                        request_.burn_in_style, burning.media(), cancel_);
  if (!burned) return failure("Subtitle burning failed: " + burned.error().text());
  created_.written(paths_.mp4);
  return {};
}

bool VideoRun::finish() {
  if (!run_.finish()) return false;
  send_stage(env_.events, kDone);
  temp_->remove();
  logging::core()->info("Temporary audio file cleaned up");
  unwritten_.succeeded = true;
  return true;
}

ProcessVideoResult VideoRun::result() const {
  ProcessVideoResult result;
  if (request_.generate_srt) result.srt_path = paths_.srt;
  if (request_.generate_vtt) result.vtt_path = paths_.vtt;
  if (request_.burn_in) result.video_path = paths_.mp4;
  result.track_path = track_path_;
  return result;
}

}  // namespace

std::expected<ProcessVideoResult, std::string> process_video(const ProcessVideoRequest& request, PipelineEnv& env,
                                                             std::stop_token stop) {
  VideoRun run(request, env, std::move(stop));

  if (auto checked = run.check_request(); !checked) return std::unexpected(checked.error());
  if (run.stopped()) return run.cancelled();

  // The steps before any work fail plainly: what they made is left to the
  // run's clean-up of unwritten outputs. From the extraction on, a stop seen
  // after a step wins over the step's own outcome.
  using Step = VideoRun::Step (VideoRun::*)();
  constexpr Step kPreparing[] = {&VideoRun::prepare_output_folder, &VideoRun::reserve_outputs,
                                 &VideoRun::make_work_folder, &VideoRun::make_stage_runner};
  for (const Step step : kPreparing) {
    if (auto done = (run.*step)(); !done) return std::unexpected(done.error());
  }
  constexpr Step kWorking[] = {&VideoRun::start_engines,        &VideoRun::extract_audio,
                               &VideoRun::transcribe,           &VideoRun::translate,
                               &VideoRun::write_subtitle_files, &VideoRun::review_subtitles,
                               &VideoRun::add_subtitle_track,   &VideoRun::burn_subtitles};
  for (const Step step : kWorking) {
    if (run.stopped()) return run.cancelled();
    auto done = (run.*step)();
    if (run.stopped()) return run.cancelled();
    if (!done) return std::unexpected(done.error());
  }

  if (!run.finish()) return run.cancelled();
  return run.result();
}

}  // namespace voxadeo
