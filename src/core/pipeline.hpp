#pragma once
// process_video: from one video to French subtitle files and, on request, a
// subtitled MP4. The stages' work sits behind StageRunner so the
// orchestration (order, events, failure texts, clean-up) is tested on its own.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.hpp"
#include "base/permits.hpp"
#include "core/piecewise_transcription.hpp"
#include "core/service_settings.hpp"
#include "error/app_error.hpp"
#include "error/result.hpp"
#include "error/service_error.hpp"
#include "ffmpeg/burn_in_style.hpp"
#include "ffmpeg/media.hpp"
#include "subtitles/writers.hpp"
#include "types/app_state.hpp"
#include "types/ffmpeg_manager.hpp"
#include "types/segments.hpp"

namespace voxadeo {

namespace kairo {
class RateGate;
}

struct ProcessVideoRequest {
  std::string video_path;  // both absolute: callers resolve what users type
  std::string output_dir;
  std::string api_key;  // passed on untouched
  bool generate_srt = false;
  bool generate_vtt = false;
  bool burn_in = false;
  bool subtitle_track = false;  // the video copied with a French subtitle track
  BurnInStyle burn_in_style;    // the burned subtitles' look
  // Wait, once the subtitle files are written, for the French to be read and
  // corrected (continue_review) before the track and the burn-in.
  bool review_before_burn_in = false;
};

struct ProcessVideoResult {
  std::optional<std::filesystem::path> srt_path;
  std::optional<std::filesystem::path> vtt_path;
  std::optional<std::filesystem::path> video_path;
  // Only in the answer of a run that asked for it.
  std::optional<std::filesystem::path> track_path;

  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The work of one run's stages.
class StageRunner {
 public:
  virtual ~StageRunner() = default;
  // Whether the service must be started before extraction (the engines of
  // this computer), as a stage of its own; `progress` goes from 0 to 1.
  [[nodiscard]] virtual bool has_start_step() const { return false; }
  virtual ServiceResult<void> start_service(const std::function<void(double)>& /*progress*/, std::stop_token /*stop*/) {
    return {};
  }
  // `progress` follows the long FFmpeg runs (extraction, burn-in) from 0 to 1.
  virtual std::expected<void, AppError> extract_audio(const FFmpegManager& ffmpeg, const std::filesystem::path& video,
                                                      const std::filesystem::path& audio, const MediaProgress& progress,
                                                      std::stop_token stop) = 0;
  // How many seconds after the picture the sound starts.
  virtual Result<double> audio_start_offset(const FFmpegManager& ffmpeg, const std::filesystem::path& video,
                                            std::stop_token stop) = 0;
  // Audio over the upload limit goes up in pieces; `progress` counts them.
  virtual ServiceResult<std::vector<TranscriptionSegment>> transcribe(const FFmpegManager& ffmpeg,
                                                                      const std::filesystem::path& audio,
                                                                      const PieceProgress& progress,
                                                                      std::stop_token stop) = 0;
  virtual ServiceResult<std::vector<TranslatedSegment>> translate(std::vector<TranscriptionSegment> segments,
                                                                  std::stop_token stop) = 0;
  virtual ServiceResult<void> write_srt(std::span<const TranslatedSegment> segments,
                                        const std::filesystem::path& path) = 0;
  virtual ServiceResult<void> write_vtt(std::span<const TranslatedSegment> segments,
                                        const std::filesystem::path& path) = 0;
  // The SubRip copy the burn-in draws from, with markup characters written
  // so that they are drawn as text.
  virtual ServiceResult<void> write_burn_in_srt(std::span<const TranslatedSegment> segments,
                                                const std::filesystem::path& path) = 0;
  // A subtitle file from cues already cut and timed: those corrected by hand
  // before the burn-in.
  virtual ServiceResult<void> write_cues(std::span<const SubtitleCue> cues, const std::filesystem::path& path,
                                         SubtitleFormat format) {
    return voxadeo::write_cues(cues, path, format);
  }
  virtual std::expected<void, AppError> burn_subtitles(const FFmpegManager& ffmpeg, const std::filesystem::path& video,
                                                       const std::filesystem::path& srt,
                                                       const std::filesystem::path& out_mp4, const BurnInStyle& style,
                                                       const MediaProgress& progress, std::stop_token stop) = 0;
  // Answers the file written: `out_mp4`, or the same name ending in ".mkv"
  // when MP4 cannot hold the picture.
  virtual Result<std::filesystem::path> add_subtitle_track(const FFmpegManager& ffmpeg,
                                                           const std::filesystem::path& video,
                                                           const std::filesystem::path& srt,
                                                           const std::filesystem::path& out_mp4,
                                                           const MediaProgress& progress, std::stop_token stop) = 0;
};

// Makes the stage runner of one run: its service client is built for the
// run's API key. `stop` is the run's: a credential store read on the way
// ends with it. The error is the client's own text.
using StageRunnerFactory =
    std::function<ServiceResult<std::unique_ptr<StageRunner>>(const std::string& api_key, std::stop_token stop)>;

// The servers a run talks to, the server the run's API key belongs to
// (unset: these settings' chat server; another one's key is not used, the
// chat server's stored key is), and the transcription server's key (unset:
// transcription_key_for() the chat key).
struct ServiceChoice {
  ServiceSettings settings;
  std::optional<std::string> transcription_api_key;
  std::optional<std::string> api_key_server;
  // Set: whether the chat server is asked to hold its answers to a JSON
  // schema, for servers known to (a llama.cpp server started by hand);
  // unset: only the engines this computer runs are.
  std::optional<bool> json_schema_answers;
};

// What the runs of a batch share on the service's side: one rate-limit gate
// and one limit of requests in flight, where a run of a lower precedence
// goes first.
struct SharedService {
  std::shared_ptr<kairo::RateGate> rate_gate;
  std::shared_ptr<Permits> request_permits;
  std::size_t precedence = 0;
};

// The real stages: FFmpeg, the speech and translation service, the writers.
// Unset `choice`: effective_service_settings() when each run starts. Unset
// `shared`: each run's client has a gate of its own.
[[nodiscard]] StageRunnerFactory real_stage_runners(std::optional<ServiceChoice> choice = std::nullopt,
                                                    std::optional<SharedService> shared = std::nullopt);

struct PipelineEnv {
  AppState& state;
  EventSink& events;
  StageRunnerFactory runners;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Tells the caller where the run's temporary folder is, once created
  // (tests check that it is gone afterwards).
  std::function<void(const std::filesystem::path&)> on_temp_folder;
  // Set by process_batch for its own videos; any other run is refused while
  // a batch is open.
  bool batch_video = false;
};

// A run or a batch asked for while a batch (or, for a batch, a run) is going.
inline constexpr std::string_view kBatchBusy = "Un traitement est déjà en cours.";

// The failure text of a run that was stopped, whatever stage it was in.
inline constexpr std::string_view kProcessingCancelled = "Processing cancelled";

// The answer, or the failure text the front end shows. A stop request (from
// `stop` or from cancel_processing through the state's run registry) ends the
// run within moments: FFmpeg is terminated, service requests and retry waits
// are aborted, the temporary folder and every output file the run created
// are removed, and the answer is kProcessingCancelled.
[[nodiscard]] std::expected<ProcessVideoResult, std::string> process_video(const ProcessVideoRequest& request,
                                                                           PipelineEnv& env, std::stop_token stop = {});

}  // namespace voxadeo
