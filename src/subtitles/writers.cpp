#include "subtitles/writers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "subtitles/buffered_file.hpp"
#include "subtitles/cues.hpp"

namespace voxadeo {
namespace {

using Format = SubtitleFormat;

// What a byte of a cue's text is written as; empty keeps the byte.
std::string_view vtt_escape(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return {};
  }
}

// For the burn-in: the word joiner (U+2060) draws nothing, and placed after
// a character it keeps the decoder and libass from reading a tag or an
// override code there.
std::string_view burn_in_escape(char c) {
  switch (c) {
    // "\N", "\n", "\h", "\{" are libass escapes.
    case '\\': return "\\\u2060";
    // libass draws "\{" as a brace; the joiner keeps the decoder from
    // dropping "{\...}" and "{X:...}" itself.
    case '{': return "\\{\u2060";
    // Not followed by a tag name, "<" is text to the decoder.
    case '<': return "<\u2060";
    default: return {};
  }
}

using TextEscape = std::string_view (*)(char);

std::error_code write_text(BufferedFile& file, std::string_view text, TextEscape escape) {
  if (escape == nullptr) return file.write(text);
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view replacement = escape(text[i]);
    if (replacement.empty()) continue;
    if (auto error = file.write(text.substr(run, i - run))) return error;
    if (auto error = file.write(replacement)) return error;
    run = i + 1;
  }
  return file.write(text.substr(run));
}

// Longest time stamp: ten hour digits (the 32-bit maximum) + ":MM:SS,mmm",
// with room to spare.
using TimestampBuffer = std::array<char, 24>;

std::uint32_t saturating_u32(double value) {
  if (!(value > 0.0)) return 0;  // also NaN
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

char* put_padded(char* out, std::uint32_t value, int min_digits) {
  std::array<char, 10> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  const auto count = static_cast<int>(end - digits.data());
  for (int i = count; i < min_digits; ++i) *out++ = '0';
  for (const char* d = digits.data(); d != end; ++d) *out++ = *d;
  return out;
}

std::string_view format_timestamp(double t, char millis_separator, TimestampBuffer& buffer) {
  // Milliseconds are cut from the stored value, never rounded: 2.3 s is
  // 2.29999… and reads 02,299.
  const std::uint32_t hours = saturating_u32(t / 3600.0);
  const std::uint32_t minutes = saturating_u32(std::fmod(t, 3600.0) / 60.0);
  const std::uint32_t secs = saturating_u32(std::fmod(t, 60.0));
  const std::uint32_t millis = saturating_u32((t - std::trunc(t)) * 1000.0);

  char* out = buffer.data();
  out = put_padded(out, hours, 2);
  *out++ = ':';
  out = put_padded(out, minutes, 2);
  *out++ = ':';
  out = put_padded(out, secs, 2);
  *out++ = millis_separator;
  out = put_padded(out, millis, 3);
  return {buffer.data(), static_cast<std::size_t>(out - buffer.data())};
}

char millis_separator(Format format) { return format == Format::vtt ? '.' : ','; }

TextEscape text_escape(Format format) {
  switch (format) {
    case Format::srt: return nullptr;
    case Format::vtt: return vtt_escape;
    case Format::burn_in_srt: return burn_in_escape;
  }
  return nullptr;
}

std::error_code write_cue(BufferedFile& file, Format format, std::int32_t number, const SubtitleCue& cue) {
  TimestampBuffer stamp;
  if (format != Format::vtt) {
    std::array<char, 12> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    if (auto error = file.write({digits.data(), static_cast<std::size_t>(end - digits.data())})) return error;
    if (auto error = file.write("\n")) return error;
  }
  if (auto error = file.write(format_timestamp(cue.start, millis_separator(format), stamp))) return error;
  if (auto error = file.write(" --> ")) return error;
  if (auto error = file.write(format_timestamp(cue.end, millis_separator(format), stamp))) return error;
  if (auto error = file.write("\n")) return error;
  if (auto error = write_text(file, cue.text, text_escape(format))) return error;
  return file.write("\n\n");
}

// `each_cue` hands every cue to the writer in order.
using CueSource = std::function<std::error_code(const CueSink&)>;

ServiceResult<void> write_subtitles(const CueSource& each_cue, const std::filesystem::path& path, Format format) {
  auto file = BufferedFile::create(path);
  if (!file) {
    return std::unexpected(
        ServiceError(format == Format::vtt ? "Failed to create VTT file" : "Failed to create SRT file",
                     ServiceError(file.error().message())));
  }
  const auto io_failure = [](std::error_code error) { return std::unexpected(ServiceError(error.message())); };

  if (format == Format::vtt) {
    if (auto error = file->write("WEBVTT\n\n")) return io_failure(error);
  }
  // 2^31 cues would need far more memory than any run has.
  std::int32_t number = 1;
  const auto written = each_cue([&](const SubtitleCue& cue) {
    auto error = write_cue(*file, format, number, cue);
    ++number;
    return error;
  });
  if (written) return io_failure(written);
  if (auto error = file->close()) return io_failure(error);
  return {};
}

ServiceResult<void> write_subtitles(std::span<const TranslatedSegment> segments, const std::filesystem::path& path,
                                    Format format) {
  return write_subtitles([&](const CueSink& emit) { return for_each_cue(segments, emit); }, path, format);
}

}  // namespace

std::string format_srt_timestamp(double seconds) {
  TimestampBuffer buffer;
  return std::string(format_timestamp(seconds, ',', buffer));
}

std::string format_vtt_timestamp(double seconds) {
  TimestampBuffer buffer;
  return std::string(format_timestamp(seconds, '.', buffer));
}

ServiceResult<void> generate_srt(std::span<const TranslatedSegment> segments, const std::filesystem::path& path) {
  return write_subtitles(segments, path, Format::srt);
}

ServiceResult<void> generate_vtt(std::span<const TranslatedSegment> segments, const std::filesystem::path& path) {
  return write_subtitles(segments, path, Format::vtt);
}

ServiceResult<void> generate_burn_in_srt(std::span<const TranslatedSegment> segments,
                                         const std::filesystem::path& path) {
  return write_subtitles(segments, path, Format::burn_in_srt);
}

ServiceResult<void> write_cues(std::span<const SubtitleCue> cues, const std::filesystem::path& path,
                               SubtitleFormat format) {
  return write_subtitles(
      [&](const CueSink& emit) {
        for (const auto& cue : cues) {
          if (auto error = emit(cue)) return error;
        }
        return std::error_code{};
      },
      path, format);
}

}  // namespace voxadeo
