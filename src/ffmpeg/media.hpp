#pragma once
// The two media operations of a run: the audio track as mono 16 kHz FLAC for
// speech recognition, and the French subtitles burned into a new video.
// Both run FFmpeg without a shell and without a time limit, in a process
// group of its own (a terminal's Ctrl+C reaches us, not FFmpeg); a stop
// request terminates it. Every path handed to FFmpeg must be absolute: a
// relative one could read as an option ("-x") or a URL ("a:b").

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "error/result.hpp"
#include "types/ffmpeg_manager.hpp"

namespace voxadeo {

// The force_style of the burned subtitles: Arial 24, white on a
// half-transparent dark box, bottom centre.
inline constexpr std::string_view kSubtitleStyle =
    "FontName=Arial,FontSize=24,PrimaryColour=&H00FFFFFF,OutlineColour=&H80282828,BackColour=&H80282828,"
    "BorderStyle=3,Outline=8,Shadow=0,Alignment=2,MarginV=36";

// How far a long FFmpeg run has come, from 0 to 1, as FFmpeg itself reports
// it (about twice a second). Called on the thread that runs FFmpeg.
using MediaProgress = std::function<void(double fraction)>;

// The video's duration when another FFmpeg run reads it while a step is
// already under way: asked at each progress report, nothing while unknown.
using LateDuration = std::function<std::optional<double>()>;

// Writes the first audio stream of `video` to `audio_out` as FLAC, 16 kHz,
// one channel, 16-bit samples (what speech recognisers work on; half the
// size of the decoder's 24 bits), overwriting it. The audio starts at the
// stream's first sample. `progress`, when given, follows the extraction
// against the video's duration: `duration` when given (the extraction then
// starts at once, without describing the file first), else FFmpeg's
// description of the file. With `silences_out`, the silences of the
// sound are noted there on the way (read by scan_audio), at almost no cost:
// the sound is decoded once for both.
[[nodiscard]] std::expected<void, AppError> extract_audio(const FFmpegManager& ffmpeg,
                                                          const std::filesystem::path& video,
                                                          const std::filesystem::path& audio_out,
                                                          std::stop_token stop = {}, const MediaProgress& progress = {},
                                                          const std::filesystem::path& silences_out = {},
                                                          const LateDuration& duration = {});

// The duration FFmpeg gives for the whole file, in seconds.
[[nodiscard]] Result<double> media_duration(const FFmpegManager& ffmpeg, const std::filesystem::path& video,
                                            std::stop_token stop = {});

// The duration in FFmpeg's banner ("  Duration: 00:01:02.50, start: ..."),
// nothing when it has none (or "N/A").
[[nodiscard]] std::optional<double> banner_duration(std::string_view banner);

// The encoder arguments of a burn-in's picture, chosen in this one place so
// that another encoder (a hardware one) can take its place.
[[nodiscard]] std::vector<std::string> burn_in_video_encoding();

// How many seconds after the picture the first audio stream starts: where
// the extracted audio's time 0 sits on the video's time line. 0 when the
// sound starts with or before the picture, or when there is no picture.
[[nodiscard]] Result<double> audio_start_offset(const FFmpegManager& ffmpeg, const std::filesystem::path& video,
                                                std::stop_token stop = {});

// audio_start_offset, and the duration FFmpeg gives for the whole file, read
// by the same two short FFmpeg runs (the first one's description of its
// input): a run needs both and need not describe the file again.
struct SoundStart {
  double offset = 0.0;
  std::optional<double> duration;
};
[[nodiscard]] Result<SoundStart> sound_start_and_duration(const FFmpegManager& ffmpeg,
                                                          const std::filesystem::path& video,
                                                          std::stop_token stop = {});

// The time of the first frame of each output stream in FFmpeg's framecrc
// output, in seconds, by stream index.
[[nodiscard]] Result<std::map<int, double>> first_frame_times(std::string_view framecrc);

// Re-encodes `video` into `out_mp4` with the subtitles of `srt` in the
// picture and AAC audio at 192 kbit/s, replacing it. The picture is H.264 in
// 8-bit 4:2:0 with even sizes, which every player opens. An SRT without any
// cue (no speech) gives the same video with nothing drawn. FFmpeg writes
// under a temporary name in the same folder, renamed to `out_mp4` only once
// it has succeeded; nothing is left behind on failure. `progress` follows
// it against `duration` when known, else against FFmpeg's description of
// the file.
[[nodiscard]] std::expected<void, AppError> burn_subtitles(
    const FFmpegManager& ffmpeg, const std::filesystem::path& video, const std::filesystem::path& srt,
    const std::filesystem::path& out_mp4, std::stop_token stop = {}, const MediaProgress& progress = {},
    std::optional<double> duration = std::nullopt);

// Copies `video` with the cues of `srt` as a French subtitle track, default
// on, titled "Français" (subtitle_track.hpp has the plan): into `out_mp4`,
// or into the same name ending in ".mkv" when MP4 cannot hold the picture.
// Answers the file written. Like the burn-in it writes under a temporary
// name and renames only a finished file; nothing is left on failure.
[[nodiscard]] Result<std::filesystem::path> add_subtitle_track(
    const FFmpegManager& ffmpeg, const std::filesystem::path& video, const std::filesystem::path& srt,
    const std::filesystem::path& out_mp4, std::stop_token stop = {}, const MediaProgress& progress = {});

// The `subtitles` filter for one SRT file with the fixed style. Paths are
// escaped for FFmpeg's filter syntax; the form chosen reads back as exactly
// the given path.
[[nodiscard]] std::string build_subtitle_filter(std::string_view srt_path);
[[nodiscard]] std::string build_subtitle_filter(const std::filesystem::path& srt);

// The whole video filter of a burn-in: sizes made even, then the subtitles.
[[nodiscard]] std::string build_burn_in_filter(const std::filesystem::path& srt);

}  // namespace voxadeo
