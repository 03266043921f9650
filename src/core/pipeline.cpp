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
#include "core/video_validation.hpp"
#include "ffmpeg/subtitle_track.hpp"
#include "types/progress.hpp"
#include "types/run_registry.hpp"

namespace voxadeo {
namespace fs = std::filesystem;
namespace {

struct Stage {
  const char* id;
  std::uint8_t progress;
  const char* message;
};

constexpr Stage kExtracting{"extracting_audio", 10, "Extracting audio from video..."};
constexpr Stage kTranscribing{"transcribing", 30, "Transcribing audio with Whisper..."};
constexpr Stage kTranslating{"translating", 60, "Translating EN→FR..."};
constexpr Stage kGenerating{"generating_subtitles", 80, "Generating subtitle files..."};
// A copy of the streams: seconds, so it comes before the long burn-in.
constexpr Stage kAddingTrack{"adding_subtitle_track", 85, "Adding subtitle track to video..."};
constexpr Stage kBurning{"burning_subtitles", 90, "Burning subtitles into video..."};
constexpr Stage kDone{"done", 100, "Processing complete!"};

void send(EventSink& events, const Stage& stage) {
  // Delivery is best effort: a listener's trouble never stops the run.
  try {
    events.emit("processing-stage", ProgressUpdate{stage.id, stage.progress, stage.message}.to_json());
  } catch (const std::exception& e) {
    logging::core()->warn("Could not send progress event: {}", e.what());
  }
}

void send(EventSink& events, const Stage& stage, std::uint8_t progress, const std::string& message) {
  try {
    events.emit("processing-stage", ProgressUpdate{stage.id, progress, message}.to_json());
  } catch (const std::exception& e) {
    logging::core()->warn("Could not send progress event: {}", e.what());
  }
}

// Further events of a long stage, inside its band: from the stage's own
// percentage (already sent as its first event) up to `top`. An event goes
// out only when the whole percentage grows, which keeps them to a few per
// second at most.
class StageBand {
 public:
  StageBand(EventSink& events, const Stage& stage, std::uint8_t top) : events_(events), stage_(stage), top_(top) {}

  [[nodiscard]] MediaProgress media() {
    return [this](double fraction) { advance(fraction, stage_.message); };
  }

  // k of n pieces done: the message counts them.
  [[nodiscard]] PieceProgress pieces() {
    return [this](std::size_t done, std::size_t total) {
      if (total < 2) return;
      const double fraction = static_cast<double>(done) / static_cast<double>(total);
      send(events_, stage_, level(fraction),
           std::string(stage_.message) + " (" + std::to_string(done) + "/" + std::to_string(total) + ")");
    };
  }

 private:
  void advance(double fraction, const char* message) {
    const std::uint8_t before = last_;
    const std::uint8_t at = level(fraction);
    if (at == before) return;
    send(events_, stage_, at, message);
  }

  // Never lower than what was already sent: a piece cut in two adds to the
  // count.
  std::uint8_t level(double fraction) {
    const double span = top_ - stage_.progress;
    const auto at = static_cast<std::uint8_t>(stage_.progress + std::clamp(fraction, 0.0, 1.0) * span);
    last_ = std::max(last_, std::min(at, top_));
    return last_;
  }

  EventSink& events_;
  const Stage& stage_;
  std::uint8_t top_;
  std::uint8_t last_ = stage_.progress;
};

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

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What a cancelled run takes back: the output files and folders it created,
// never anything that was there before it.
class CreatedByRun {
 public:
  // Records the missing folders of `dir` (deepest last) before they are made.
  void folders_to_create(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty() && !exists_no_follow(p); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    folders_.insert(folders_.end(), missing.rbegin(), missing.rend());
  }

  // Outputs this run created empty to hold their names.
  void reserved(const OutputPaths& paths, OutputWanted wanted) {
    const std::pair<const fs::path*, bool> outputs[] = {
        {&paths.srt, wanted.srt}, {&paths.vtt, wanted.vtt}, {&paths.mp4, wanted.mp4}};
    for (const auto& [path, want] : outputs) {
      if (!want) continue;
      files_.push_back(*path);
      unwritten_.push_back(*path);
    }
  }

  // Records `file` when it does not exist yet; call just before writing it.
  void file_to_write(const fs::path& file) {
    if (std::find(unwritten_.begin(), unwritten_.end(), file) != unwritten_.end()) return;  // reserved: recorded
    if (!exists_no_follow(file)) files_.push_back(file);
  }

  // A reserved output now holds what the run wrote: a later failure keeps it.
  void written(const fs::path& file) { std::erase(unwritten_, file); }

  // A failed run leaves no empty output behind; what it wrote stays.
  void drop_unwritten() {
    std::error_code ec;
    for (const auto& file : unwritten_) fs::remove(file, ec);
    unwritten_.clear();
  }

  void take_back() {
    std::error_code ec;
    unwritten_.clear();
    for (const auto& file : files_) fs::remove(file, ec);
    // Folders go only when empty: something else may have been put there.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::rmdir(it->c_str());
    files_.clear();
    folders_.clear();
  }

 private:
  std::vector<fs::path> folders_;
  std::vector<fs::path> files_;
  std::vector<fs::path> unwritten_;
};

// On every way out but success, the reserved outputs never written go.
struct DropUnwrittenOnFailure {
  explicit DropUnwrittenOnFailure(CreatedByRun& run) : created(run) {}
  CreatedByRun& created;
  bool succeeded = false;
  DropUnwrittenOnFailure(const DropUnwrittenOnFailure&) = delete;
  DropUnwrittenOnFailure& operator=(const DropUnwrittenOnFailure&) = delete;
  ~DropUnwrittenOnFailure() {
    if (!succeeded) created.drop_unwritten();
  }
};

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
  Step extract_audio();
  Step transcribe();
  Step translate();
  Step write_subtitle_files();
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
  auto runner = env_.runners(request_.api_key);
  if (!runner) return failure("Failed to create Groq client: " + runner.error().text());
  stages_ = std::move(*runner);
  return {};
}

VideoRun::Step VideoRun::extract_audio() {
  send(env_.events, kExtracting);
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
  send(env_.events, kTranscribing);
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
  send(env_.events, kTranslating);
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
  send(env_.events, kGenerating);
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

VideoRun::Step VideoRun::add_subtitle_track() {
  if (!request_.subtitle_track) return {};
  send(env_.events, kAddingTrack);
  StageBand adding(env_.events, kAddingTrack, 89);
  // Which of the two names it takes is known only once the video is read.
  created_.file_to_write(paths_.track);
  created_.file_to_write(subtitle_track_output(paths_.track, TrackContainer::Matroska));
  // The SubRip file as written, text and times; its times already follow
  // where the sound starts, as the burn-in's do.
  auto added = stages_->add_subtitle_track(*ffmpeg_, request_.video_path, track_srt_path(), paths_.track,
                                           adding.media(), cancel_);
  if (!added) return failure("Subtitle track failed: " + added.error().message);
  track_path_ = *added;
  return {};
}

VideoRun::Step VideoRun::burn_subtitles() {
  if (!request_.burn_in) return {};
  send(env_.events, kBurning);
  StageBand burning(env_.events, kBurning, 99);
  created_.file_to_write(paths_.mp4);
  auto burned =
      stages_->burn_subtitles(*ffmpeg_, request_.video_path, burn_srt_path_, paths_.mp4, burning.media(), cancel_);
  if (!burned) return failure("Subtitle burning failed: " + burned.error().text());
  created_.written(paths_.mp4);
  return {};
}

bool VideoRun::finish() {
  if (!run_.finish()) return false;
  send(env_.events, kDone);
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
  constexpr Step kWorking[] = {&VideoRun::extract_audio,      &VideoRun::transcribe,
                               &VideoRun::translate,          &VideoRun::write_subtitle_files,
                               &VideoRun::add_subtitle_track, &VideoRun::burn_subtitles};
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
