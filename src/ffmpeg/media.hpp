#pragma once
// The two media operations of a run: the audio track as mono 16 kHz FLAC for
// speech recognition, and the French subtitles burned into a new video.
// Both run FFmpeg without a shell and without a time limit, in a process
// group of its own (a terminal's Ctrl+C reaches us, not FFmpeg); a stop
// request terminates it.

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "types/ffmpeg_manager.hpp"

namespace voxadeo {

// The force_style of the burned subtitles: Arial 24, white on a
// half-transparent dark box, bottom centre.
inline constexpr std::string_view kSubtitleStyle =
    "FontName=Arial,FontSize=24,PrimaryColour=&H00FFFFFF,OutlineColour=&H80282828,BackColour=&H80282828,"
    "BorderStyle=3,Outline=8,Shadow=0,Alignment=2,MarginV=36";

// Writes the first audio stream of `video` to `audio_out` as FLAC, 16 kHz,
// one channel, overwriting it.
[[nodiscard]] std::expected<void, AppError> extract_audio(const FFmpegManager& ffmpeg,
                                                          const std::filesystem::path& video,
                                                          const std::filesystem::path& audio_out,
                                                          std::stop_token stop = {});

// Re-encodes `video` into `out_mp4` with the subtitles of `srt` in the
// picture and AAC audio at 192 kbit/s, overwriting it.
[[nodiscard]] std::expected<void, AppError> burn_subtitles(const FFmpegManager& ffmpeg,
                                                           const std::filesystem::path& video,
                                                           const std::filesystem::path& srt,
                                                           const std::filesystem::path& out_mp4,
                                                           std::stop_token stop = {});

// The `subtitles` filter for one SRT file with the fixed style. Paths are
// escaped for FFmpeg's filter syntax; the form chosen reads back as exactly
// the given path.
[[nodiscard]] std::string build_subtitle_filter(std::string_view srt_path);
[[nodiscard]] std::string build_subtitle_filter(const std::filesystem::path& srt);

}  // namespace voxadeo
