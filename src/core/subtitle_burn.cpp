/*
 * Burns a SubRip file into a video, adds it as a track, or does both, as one cancellable run. The
 * request is checked and the cues are read first; then the output names are reserved, the cues are
 * rewritten into a temporary folder, and FFmpeg works from that copy. `created` is told of the
 * output folders and files along the way, so that a stop can take them back. The run ends in a
 * failure text, in cancelled(), or in a result once run.finish() has agreed.
 */
#include "core/subtitle_burn.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "base/logging.hpp"
#include "base/temp_folder.hpp"
#include "core/output_naming.hpp"
#include "core/run_outputs.hpp"
#include "core/stage_events.hpp"
#include "core/video_validation.hpp"
#include "ffmpeg/media.hpp"
#include "ffmpeg/subtitle_track.hpp"
#include "subtitles/subrip_file.hpp"
#include "types/run_registry.hpp"

namespace voxadeo {
namespace fs = std::filesystem;
namespace {

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<ProcessVideoResult, std::string> burn_existing_subtitles(const BurnSubtitlesRequest& request,
                                                                       BurnEnv& env, std::stop_token stop) {
  RunRegistry::Handle run = env.state.runs().start(std::move(stop));
  // From here on the run's own token is polled; the caller's `stop` has been moved into the
  // registry.
  const std::stop_token cancel = run.token();
  CreatedByRun created;
  // Declared after `created`, so it is destroyed first, while `created` still exists. Its
  // `succeeded` is set only at the end of a full run, so every earlier return leaves it unset.
  DropUnwrittenOnFailure unwritten{created};
  std::optional<TempFolder> temp;
  const auto cancelled = [&]() -> std::unexpected<std::string> {
    created.take_back();
    // A stop that comes before the temporary folder is made finds `temp` empty.
    if (temp) temp->remove();
    logging::core()->info("Processing cancelled; its files were removed");
    return failure(std::string(kProcessingCancelled));
  };

  if (!request.burn_in && !request.subtitle_track) return failure("Select at least one output format");
  const std::optional<FFmpegManager> ffmpeg = env.state.ffmpeg();
  if (!ffmpeg) return failure("FFmpeg not installed");
  if (!fs::path(request.video_path).is_absolute()) return failure("Video path must be absolute");
  if (!fs::path(request.subtitles_path).is_absolute()) return failure("Subtitles path must be absolute");
  if (!fs::path(request.output_dir).is_absolute()) return failure("Output folder must be absolute");
  if (auto valid = validate_video_file_path(request.video_path); !valid) return failure(valid.error().message);
  // Read before anything is made: a broken file costs nothing.
  auto cues = read_subrip_file(request.subtitles_path);
  if (!cues) return failure(cues.error().message);
  if (cancel.stop_requested()) return cancelled();
  logging::core()->info("Burning existing subtitles: {} ({} cues) into {}", request.subtitles_path, cues->size(),
                        request.video_path);

  const fs::path output_dir = request.output_dir;
  struct stat dir_stat {};
  // An existing file at this path gets its own message; a path that does not exist yet passes and
  // is created below.
  if (::stat(output_dir.c_str(), &dir_stat) == 0 && !S_ISDIR(dir_stat.st_mode)) {
    return failure("Output destination is not a directory");
  }
  // Must come before create_directories: afterwards the folders this run made could not be told
  // from those that were already there.
  created.folders_to_create(output_dir);
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) return failure("Failed to create output directory: " + ec.message());
  const std::string base_name = build_base_name(request.video_path, env.now(), file_name_limit(output_dir));
  // No .srt or .vtt name is wanted, since the subtitles are the person's own file.
  const OutputWanted wanted{.srt = false, .vtt = false, .mp4 = request.burn_in, .track = request.subtitle_track};
  auto reserved = reserve_output_paths(output_dir, base_name, wanted);
  if (!reserved) return failure(reserved.error().message);
  const OutputPaths paths = *reserved;
  created.reserved(paths, wanted);

  auto made = TempFolder::create();
  if (!made) return failure("Failed to create temp directory: " + made.error().message);
  temp.emplace(std::move(*made));
  if (env.on_temp_folder) env.on_temp_folder(temp->path());
  // FFmpeg reads the cues as they were checked, in one plain form, whatever
  // the person's file looked like (byte order mark, "\r\n", numbering).
  const fs::path srt = temp->path() / "subtitles.fr.srt";
  if (auto written = write_subrip_file(*cues, srt); !written) {
    return failure("SRT generation failed: " + written.error().message);
  }

  std::optional<fs::path> track_path;
  if (request.subtitle_track) {
    if (cancel.stop_requested()) return cancelled();
    send_stage(env.events, kAddingTrack);
    // The band ends at 89, one below the burn-in's 90, so the percentage does not fall back when
    // both outputs are wanted.
    StageBand adding(env.events, kAddingTrack, 89);
    // Both names of the track are held; which one it takes is known only
    // once the video is read.
    auto added = add_subtitle_track(*ffmpeg, request.video_path, srt, paths.track, cancel, adding.media());
    // Asked before the error is looked at, so that an FFmpeg call ended by a stop is reported as
    // cancelled and not as a failed track. The burn-in below keeps the same order.
    if (cancel.stop_requested()) return cancelled();
    if (!added) return failure("Subtitle track failed: " + added.error().message);
    track_path = *added;
    created.written(*added);
    // The name that was not used is given up: when the track went to paths.track, paths.track_mkv
    // is released, and the other way round.
    created.release(*added == paths.track ? paths.track_mkv : paths.track);
  }
  if (request.burn_in) {
    if (cancel.stop_requested()) return cancelled();
    send_stage(env.events, kBurning);
    StageBand burning(env.events, kBurning, 99);
    // Told before FFmpeg starts, so that a half-written video is already known to `created` if the
    // run ends midway.
    created.file_to_write(paths.mp4);
    auto burned = burn_subtitles(*ffmpeg, request.video_path, srt, paths.mp4, cancel, burning.media(), request.style);
    if (cancel.stop_requested()) return cancelled();
    if (!burned) return failure("Subtitle burning failed: " + burned.error().text());
    created.written(paths.mp4);
  }

  // The last point where the run can still turn out cancelled: a false answer takes back even
  // finished outputs. Done is sent only after it, so a cancelled run does not announce completion.
  if (!run.finish()) return cancelled();
  send_stage(env.events, kDone);
  temp->remove();
  unwritten.succeeded = true;
  ProcessVideoResult result;
  if (request.burn_in) result.video_path = paths.mp4;
  result.track_path = track_path;
  return result;
}

}  // namespace voxadeo
