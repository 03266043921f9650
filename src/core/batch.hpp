#pragma once
// process_batch: several videos through process_video, each as a run of its
// own, overlapped: while one video waits on the service, the next one's
// FFmpeg work runs. Over the whole batch at most one FFmpeg job runs at a
// time, the service's requests in flight and its rate-limit gate are shared,
// and a bounded number of videos is in progress at once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.hpp"
#include "base/permits.hpp"
#include "core/pipeline.hpp"
#include "types/app_state.hpp"

namespace voxadeo {

// Videos in progress at once: one in FFmpeg while the others wait on the
// service is what overlaps; more would only hold memory.
inline constexpr std::size_t kBatchVideosInFlight = 3;
// Requests in flight over the whole batch, as within one run.
inline constexpr std::size_t kBatchRequestsInFlight = 3;

// The same options for every video of the batch.
struct BatchOptions {
  std::string output_dir;
  std::string api_key;
  bool generate_srt = false;
  bool generate_vtt = false;
  bool burn_in = false;
  bool subtitle_track = false;
  BurnInStyle burn_in_style;
  // Each video waits on its own review; the others go on meanwhile.
  bool review_before_burn_in = false;
};

// Builds the stages of one video of a batch, `video` counting from 0 in the
// order the videos were queued: the earlier video's service requests go
// first.
using BatchRunnerFactory = std::function<ServiceResult<std::unique_ptr<StageRunner>>(
    const std::string& api_key, std::size_t video, std::stop_token stop)>;

struct BatchEnv {
  AppState& state;
  EventSink& events;
  // process_batch makes each video's stages take turns on FFmpeg.
  BatchRunnerFactory runners;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::size_t videos_in_flight = kBatchVideosInFlight;
};

// The real stages of one batch's videos: one rate-limit gate and one limit
// of requests in flight for the whole batch. Unset `choice` as for
// real_stage_runners().
[[nodiscard]] BatchRunnerFactory real_batch_runners(std::optional<ServiceChoice> choice = std::nullopt);

// {"videos": [ITEM...], "succeeded", "failed", "cancelled"}, the videos in the
// order they were queued; ITEM = {"videoPath", "status": "done" | "failed" |
// "cancelled", the outputs of process_video's answer when done, "error"
// otherwise}. Fails only when the batch cannot start (French text): no
// video, or a batch or a run already in progress. A stop (from `stop` or
// cancel_processing) ends the videos in progress as cancelled runs and the
// waiting ones without starting them.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> process_batch(
    const std::vector<std::string>& video_paths, const BatchOptions& options, BatchEnv& env, std::stop_token stop = {});

inline constexpr std::string_view kBatchEmpty = "Aucune vidéo à traiter.";
inline constexpr std::string_view kNoBatch = "Aucun lot de vidéos en cours.";

// The event a batch sends when one of its videos has ended.
inline constexpr std::string_view kVideoFinished = "video_finished";

}  // namespace voxadeo
