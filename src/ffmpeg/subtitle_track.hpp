#pragma once
// A copy of a video with the French subtitles as a track of their own, which
// players switch on and off: the picture and the sound are copied as they
// are (seconds, no loss), only what MP4 cannot hold is treated otherwise.
// This is the plan; add_subtitle_track (media.hpp) runs it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace voxadeo {

// FFmpeg's names of the codecs of a file's first picture (cover art left
// out) and first sound; empty when there is none.
struct SourceStreams {
  std::string video_codec;
  std::string audio_codec;
};

// Reads them from FFmpeg's description of the file (`ffmpeg -i FILE` on
// standard error), input #0 only.
[[nodiscard]] SourceStreams banner_streams(std::string_view banner);

enum class TrackContainer { Mp4, Matroska };

struct SubtitleTrackPlan {
  TrackContainer container = TrackContainer::Mp4;
  bool audio_to_aac = false;  // the only re-encode there may be
};

// MP4 (subtitles as MP4 timed text) whenever the picture can go there as it
// is; a sound MP4 cannot hold is then re-encoded to AAC. Otherwise Matroska,
// which holds both as they are (the SubRip cues too).
[[nodiscard]] SubtitleTrackPlan plan_subtitle_track(const SourceStreams& streams);

// The file a plan writes for the name `out_mp4`: itself, or the same name
// ending in ".mkv".
[[nodiscard]] std::filesystem::path subtitle_track_output(const std::filesystem::path& out_mp4,
                                                          TrackContainer container);

// The title players show for the track.
inline constexpr std::string_view kSubtitleTrackTitle = "Français";

// FFmpeg's arguments (after the program) that write `output` from `video` and
// the SubRip file `srt`, which is taken as it is, times included.
[[nodiscard]] std::vector<std::string> subtitle_track_args(const std::filesystem::path& video,
                                                           const std::filesystem::path& srt,
                                                           const SubtitleTrackPlan& plan,
                                                           const std::filesystem::path& output);

}  // namespace voxadeo
