#pragma once
// SubRip and WebVTT writers: every segment is cut into cues and each cue is
// written as one block, in order, UTF-8 with "\n" line ends. A cue too brief
// to be read runs on into the silence after it (extend_brief_cue).

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "error/service_error.hpp"
#include "subtitles/cues.hpp"
#include "types/segments.hpp"

namespace voxadeo {

// The burn-in's SubRip is read by FFmpeg's SubRip decoder, then drawn by
// libass: each gives markup characters a meaning of its own.
enum class SubtitleFormat { srt, vtt, burn_in_srt };

// Creates or truncates `path`. Failures: "Failed to create SRT file" (the OS
// reason wrapped, not shown), or the OS message of a failed write.
[[nodiscard]] ServiceResult<void> generate_srt(std::span<const TranslatedSegment> segments,
                                               const std::filesystem::path& path);

// The same for WebVTT ("Failed to create VTT file"). Cue text is text: "&",
// "<" and ">" are written as "&amp;", "&lt;" and "&gt;" (SubRip has no
// escapes; its readers show the characters as they are).
[[nodiscard]] ServiceResult<void> generate_vtt(std::span<const TranslatedSegment> segments,
                                               const std::filesystem::path& path);

// The SubRip file the burn-in draws from: the same cues, with every
// character that FFmpeg's SubRip decoder or libass would take for markup
// ("{\an8}", "{comment}", "<i>", "\N") written in the form they draw as
// text. Failures as generate_srt's.
[[nodiscard]] ServiceResult<void> generate_burn_in_srt(std::span<const TranslatedSegment> segments,
                                                       const std::filesystem::path& path);

// A file of `format` from cues already cut and timed (corrected by hand, for
// one), each written as it is. Failures as generate_srt's and generate_vtt's.
[[nodiscard]] ServiceResult<void> write_cues(std::span<const SubtitleCue> cues, const std::filesystem::path& path,
                                             SubtitleFormat format);

// "HH:MM:SS,mmm" and "HH:MM:SS.mmm". Every part is truncated toward zero and
// saturates to an unsigned 32-bit value (negative and NaN give 0); hours take
// as many digits as they need, at least two.
[[nodiscard]] std::string format_srt_timestamp(double seconds);
[[nodiscard]] std::string format_vtt_timestamp(double seconds);

}  // namespace voxadeo
