/*
 * Runs several videos through process_video on a few worker threads and gathers one answer. The
 * workers take videos from a shared queue, and each video gets its own event filter and its own
 * stage runner. That runner takes the batch's single FFmpeg permit before extracting, measuring
 * the audio offset, burning in or copying a track, and its first extraction permit also releases
 * the event the filter held back. The workers are joined before the queue is closed and the answer
 * is built. A video that fails becomes an item of the answer and does not end the batch.
 */
#include "core/batch.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/logging.hpp"
#include "kairo/rate_limit.hpp"
#include "types/batch_queue.hpp"
#include "types/run_registry.hpp"

namespace voxadeo {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::ordered_json;

// The error of a stage whose wait for the permit was stopped; the inner stage has not been called
// then.
constexpr std::string_view kCancelledByStop = "Stopped while waiting for FFmpeg";

// Every progress event of one video's run, with the video's path added. The
// run announces its extraction before it waits for its FFmpeg turn; that
// announcement is held back until the turn comes, so that the video reads as
// waiting meanwhile.
class VideoEvents final : public EventSink {
 public:
  // Keeps only a reference to the sink, which must outlive this object.
  VideoEvents(EventSink& events, std::string video_path) : events_(events), video_path_(std::move(video_path)) {}

  void emit(std::string_view event, const Json& payload) override {
    // Copied because the caller's payload is const. A payload that is not an object cannot take
    // the extra key and passes through unchanged.
    Json tagged = payload;
    if (tagged.is_object()) tagged["videoPath"] = video_path_;
    {
      std::lock_guard lock(mutex_);
      // Only the extraction stage is held; other events go out even before the turn. There is room
      // for one held event, so a repeated announcement replaces the earlier one.
      if (!turn_taken_ && tagged.is_object() && tagged.value("stage", "") == "extracting_audio") {
        held_ = {std::string(event), std::move(tagged)};
        return;
      }
    }
    // Sent after the lock is released, so a slow sink does not block turn_taken() on the mutex.
    events_.emit(event, tagged);
  }

  // The video's first FFmpeg job may start now.
  void turn_taken() {
    // The held event is swapped out under the lock and sent after it. Both extraction stages call
    // this, and the second call returns early, so the announcement goes out at most once.
    std::optional<std::pair<std::string, Json>> held;
    {
      std::lock_guard lock(mutex_);
      if (turn_taken_) return;
      turn_taken_ = true;
      held.swap(held_);
    }
    if (held) events_.emit(held->first, held->second);
  }

 private:
  EventSink& events_;
  std::string video_path_;
  std::mutex mutex_;
  bool turn_taken_ = false;
  std::optional<std::pair<std::string, Json>> held_;
};

// Every extraction goes before every burn-in or track copy.
constexpr std::size_t kLaterJobs = std::size_t{1} << 32U;

// One video's stages, taking turns on FFmpeg with the other videos of the
// batch. Extraction goes before burn-in: the next video's requests then
// start while a finished translation waits to be burned in. Among jobs of
// one kind, the earlier video goes first.
class TakingTurns final : public StageRunner {
 public:
  // Turn numbers put the smaller first. Video 2 extracts with turn 2 and burns in with 4294967296
  // + 2 = 4294967298, so even the extraction of video 5 (turn 5) goes before the burn-in of video
  // 0 (turn 4294967296).
  TakingTurns(std::unique_ptr<StageRunner> inner, Permits& ffmpeg, std::size_t video, VideoEvents& events)
      : inner_(std::move(inner)),
        ffmpeg_(ffmpeg),
        extraction_turn_(video),
        burn_turn_(kLaterJobs + video),
        events_(events) {}

  [[nodiscard]] bool has_start_step() const override { return inner_->has_start_step(); }
  ServiceResult<void> start_service(const std::function<void(double)>& progress, std::stop_token stop) override {
    return inner_->start_service(progress, stop);
  }
  std::expected<void, AppError> extract_audio(const FFmpegManager& ffmpeg, const fs::path& video, const fs::path& audio,
                                              const MediaProgress& progress, std::stop_token stop) override {
    // The permit lives in this variable until the inner call has returned. Without the name it
    // would be a temporary, gone before FFmpeg starts.
    const auto turn = ffmpeg_.acquire(stop, extraction_turn_);
    if (!turn) return std::unexpected(AppError::audio_extraction(std::string(kCancelledByStop)));
    events_.turn_taken();
    return inner_->extract_audio(ffmpeg, video, audio, progress, stop);
  }
  Result<double> audio_start_offset(const FFmpegManager& ffmpeg, const fs::path& video, std::stop_token stop) override {
    // Takes a permit of its own instead of keeping the one from extract_audio(), so another
    // video's job may run between the two. It has the same turn number and also releases the held
    // event, whichever of the two stages comes first.
    const auto turn = ffmpeg_.acquire(stop, extraction_turn_);
    if (!turn) return fail(std::string(kCancelledByStop));
    events_.turn_taken();
    return inner_->audio_start_offset(ffmpeg, video, stop);
  }
  ServiceResult<std::vector<TranscriptionSegment>> transcribe(const FFmpegManager& ffmpeg, const fs::path& audio,
                                                              const PieceProgress& progress,
                                                              std::stop_token stop) override {
    // Forwarded without taking a turn, so another video can hold the permit while this one waits
    // on the service.
    return inner_->transcribe(ffmpeg, audio, progress, stop);
  }
  ServiceResult<std::vector<TranslatedSegment>> translate(std::vector<TranscriptionSegment> segments,
                                                          std::stop_token stop) override {
    return inner_->translate(std::move(segments), stop);
  }
  ServiceResult<void> write_srt(std::span<const TranslatedSegment> segments, const fs::path& path) override {
    return inner_->write_srt(segments, path);
  }
  ServiceResult<void> write_vtt(std::span<const TranslatedSegment> segments, const fs::path& path) override {
    return inner_->write_vtt(segments, path);
  }
  ServiceResult<void> write_burn_in_srt(std::span<const TranslatedSegment> segments, const fs::path& path) override {
    return inner_->write_burn_in_srt(segments, path);
  }
  ServiceResult<void> write_cues(std::span<const SubtitleCue> cues, const fs::path& path,
                                 SubtitleFormat format) override {
    return inner_->write_cues(cues, path, format);
  }
  std::expected<void, AppError> burn_subtitles(const FFmpegManager& ffmpeg, const fs::path& video, const fs::path& srt,
                                               const fs::path& out_mp4, const BurnInStyle& style,
                                               const MediaProgress& progress, std::stop_token stop) override {
    // Uses the later turn, so this job waits behind any video that is queued to extract.
    const auto turn = ffmpeg_.acquire(stop, burn_turn_);
    if (!turn) return std::unexpected(AppError::subtitle_burning(std::string(kCancelledByStop)));
    return inner_->burn_subtitles(ffmpeg, video, srt, out_mp4, style, progress, stop);
  }
  Result<fs::path> add_subtitle_track(const FFmpegManager& ffmpeg, const fs::path& video, const fs::path& srt,
                                      const fs::path& out_mp4, const MediaProgress& progress,
                                      std::stop_token stop) override {
    // Copying a track shares the burn-in's turn number; the two rank equally for one video.
    const auto turn = ffmpeg_.acquire(stop, burn_turn_);
    if (!turn) return fail(std::string(kCancelledByStop));
    return inner_->add_subtitle_track(ffmpeg, video, srt, out_mp4, progress, stop);
  }

 private:
  std::unique_ptr<StageRunner> inner_;
  Permits& ffmpeg_;
  std::size_t extraction_turn_, burn_turn_;
  VideoEvents& events_;
};

// Builds the answer's entry for one video. Cancelled and failed are told apart only by the error
// text, which must equal kProcessingCancelled exactly to count as cancelled.
Json item_of(const std::string& video_path, const std::expected<ProcessVideoResult, std::string>& outcome) {
  Json item;
  item["videoPath"] = video_path;
  if (outcome) {
    item["status"] = "done";
    // Kept in a named variable because items() only refers to the object; looping over a
    // temporary's items would read a destroyed value.
    const Json outputs = outcome->to_json();
    for (const auto& [key, value] : outputs.items()) item[key] = value;
  } else {
    item["status"] = outcome.error() == kProcessingCancelled ? "cancelled" : "failed";
    item["error"] = outcome.error();
  }
  return item;
}

// The item must already hold "videoPath", as item_of() ensures. Progress is 100 for failed and
// cancelled videos too: it marks the end, not success.
void send_finished(EventSink& events, const Json& item) {
  Json payload;
  payload["stage"] = kVideoFinished;
  payload["progress"] = 100;
  payload["message"] = "";
  payload["videoPath"] = item["videoPath"];
  payload["result"] = item;
  // A worker calls this outside its own try block, so an exception from the sink would otherwise
  // leave the thread and end the program.
  try {
    events.emit("processing-stage", payload);
  } catch (const std::exception& e) {
    logging::core()->warn("Could not send progress event: {}", e.what());
  }
}

// Takes the batch out of the state on every way out.
struct OpenBatch {
  explicit OpenBatch(AppState& s) : state(s) {}
  AppState& state;
  OpenBatch(const OpenBatch&) = delete;
  OpenBatch& operator=(const OpenBatch&) = delete;
  ~OpenBatch() { state.close_batch(); }
};

}  // namespace

BatchRunnerFactory real_batch_runners(std::optional<ServiceChoice> choice) {
  // Created once per factory, so the runners of one factory share the gate and the permits, while
  // two factories share neither.
  const SharedService shared{.rate_gate = std::make_shared<kairo::RateGate>(),
                             .request_permits = std::make_shared<Permits>(kBatchRequestsInFlight)};
  return [choice = std::move(choice), shared](const std::string& api_key, std::size_t video,
                                              std::stop_token stop) -> ServiceResult<std::unique_ptr<StageRunner>> {
    // The copy gives this video its own precedence, while the shared pointers in it still lead to
    // the same gate and permits.
    SharedService mine = shared;
    mine.precedence = video;
    return real_stage_runners(choice, mine)(api_key, std::move(stop));
  };
}

std::expected<Json, std::string> process_batch(const std::vector<std::string>& video_paths, const BatchOptions& options,
                                               BatchEnv& env, std::stop_token stop) {
  if (video_paths.empty()) return std::unexpected(std::string(kBatchEmpty));
  auto queue = std::make_shared<BatchQueue>(video_paths);
  // A refusal must return before OpenBatch exists; its destructor would otherwise close the batch
  // that is already open.
  if (!env.state.open_batch(queue)) return std::unexpected(std::string(kBatchBusy));
  const OpenBatch open{env.state};
  // Registered like a run, so that cancel_processing stops the videos not
  // yet started too, and waits until the batch has ended.
  RunRegistry::Handle batch_run = env.state.runs().start(std::move(stop));
  // The workers and their videos watch this token, not `stop`, which was moved into the
  // registration.
  const std::stop_token cancel = batch_run.token();

  // Declared before the workers, so it outlives every thread that waits on it.
  Permits ffmpeg_turns(1);
  const auto runners_of = [&](std::size_t video, VideoEvents& events) -> StageRunnerFactory {
    // The index is copied because this function is used after runners_of() has returned. The
    // events object is only referred to and lives in the worker's loop until process_video has
    // returned.
    return [&, video](const std::string& api_key,
                      std::stop_token run_stop) -> ServiceResult<std::unique_ptr<StageRunner>> {
      auto inner = env.runners(api_key, video, std::move(run_stop));
      if (!inner) return std::unexpected(std::move(inner.error()));
      return std::make_unique<TakingTurns>(std::move(*inner), ffmpeg_turns, video, events);
    };
  };

  const auto work = [&] {
    // An empty answer ends this worker.
    while (const auto next = queue->take_next(cancel)) {
      const auto& [index, video_path] = *next;
      Json item;
      // Nothing thrown may leave the thread; the video then fails alone.
      try {
        VideoEvents events(env.events, video_path);
        PipelineEnv run_env{env.state, events, runners_of(index, events), env.now, {}, /*batch_video=*/true};
        const ProcessVideoRequest request{.video_path = video_path,
                                          .output_dir = options.output_dir,
                                          .api_key = options.api_key,
                                          .generate_srt = options.generate_srt,
                                          .generate_vtt = options.generate_vtt,
                                          .burn_in = options.burn_in,
                                          .subtitle_track = options.subtitle_track,
                                          .burn_in_style = options.burn_in_style,
                                          .review_before_burn_in = options.review_before_burn_in};
        item = item_of(video_path, process_video(request, run_env, cancel));
      } catch (const std::exception& e) {
        // This text differs from kProcessingCancelled, so a video that threw is counted as failed.
        item = item_of(video_path, std::unexpected(std::string("Processing failed: ") + e.what()));
      }
      // Must come before the next line, which moves the item into the queue.
      send_finished(env.events, item);
      queue->end(index, std::move(item));
    }
  };
  {
    // Leaving this block joins the threads, so the queue is closed only after the last worker is
    // done. The stop request that jthread makes on destruction has no effect here, as the workers
    // do not take its token.
    std::vector<std::jthread> workers;
    // A setting of 0 still starts one worker.
    for (std::size_t i = 0; i < std::max<std::size_t>(env.videos_in_flight, 1); ++i) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error& e) {
        logging::core()->warn("Batch runs with {} videos at once: {}", workers.size(), e.what());
        // One running worker is enough to empty the queue, so the batch goes on with fewer. If the
        // second thread cannot start, the log says 1 and that worker takes all the videos. With no
        // worker at all the batch fails.
        if (!workers.empty()) break;
        return std::unexpected(std::string("Processing failed: ") + e.what());
      }
    }
  }

  Json videos = Json::array();
  std::size_t succeeded = 0, failed = 0, cancelled = 0;
  for (auto& entry : queue->close()) {
    // Each video a worker took was marked as ended before the join, so what remains gets its item
    // and its finish event here.
    if (entry.state != BatchQueue::State::ended) {
      // Never started: the batch was stopped first.
      entry.item = item_of(entry.video_path, std::unexpected(std::string(kProcessingCancelled)));
      send_finished(env.events, entry.item);
    }
    // Read before the item is moved into the answer. item_of() sets one of three statuses, so the
    // counts add up to the number of videos: five videos stopped after two were done and one
    // failed, with two still waiting, give 2, 1 and 2.
    const std::string status = entry.item["status"];
    succeeded += status == "done" ? 1 : 0;
    failed += status == "failed" ? 1 : 0;
    cancelled += status == "cancelled" ? 1 : 0;
    videos.push_back(std::move(entry.item));
  }
  logging::core()->info("Batch ended: {} done, {} failed, {} cancelled", succeeded, failed, cancelled);
  Json answer;
  answer["videos"] = std::move(videos);
  answer["succeeded"] = succeeded;
  answer["failed"] = failed;
  answer["cancelled"] = cancelled;
  return answer;
}

}  // namespace voxadeo
