#include "ffmpeg/audio_pieces.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "ffmpeg/discovery.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;

// Quieter than this for at least this long is a silence: speech pauses
// between sentences, not the gaps between words.
constexpr std::string_view kSilenceFilter = "silencedetect=noise=-35dB:d=0.4";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

template <class T>
bool number(std::string_view text, T& out) {
  text = trim(text);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    if (end != 0) lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The value after `key` on a silencedetect line ("silence_start: 3.42").
std::optional<double> value_after(std::string_view line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim(line.substr(at + key.size()));
  rest = rest.substr(0, rest.find_first_of(" |"));
  double value = 0.0;
  if (!number(rest, value)) return std::nullopt;
  return value;
}

std::string last_line_of(const std::string& text) {
  const auto lines = lines_of(text);
  return lines.empty() ? std::string("Unknown error") : std::string(lines.back());
}

// Index of the first frame starting at or after `sample`.
std::size_t first_frame_from(const AudioLayout& layout, std::int64_t sample) {
  const auto it = std::lower_bound(layout.frames.begin(), layout.frames.end(), sample,
                                   [](const AudioFrame& f, std::int64_t s) { return f.sample < s; });
  return static_cast<std::size_t>(it - layout.frames.begin());
}

}  // namespace

Result<AudioLayout> read_audio_layout(std::string_view framecrc, std::string_view log) {
  AudioLayout layout;
  std::int64_t tb_num = 0, tb_den = 0;
  std::int64_t end_sample = 0;
  for (const auto line : lines_of(framecrc)) {
    if (line.starts_with("#tb 0:")) {
      const auto value = trim(line.substr(6));
      const auto slash = value.find('/');
      if (slash == std::string_view::npos || !number(value.substr(0, slash), tb_num) ||
          !number(value.substr(slash + 1), tb_den) || tb_num <= 0 || tb_den <= 0) {
        return fail("Unreadable time base: " + std::string(line));
      }
      continue;
    }
    if (line.starts_with("#sample_rate 0:")) {
      if (!number(line.substr(15), layout.sample_rate) || layout.sample_rate <= 0) {
        return fail("Unreadable sample rate: " + std::string(line));
      }
      continue;
    }
    if (line.starts_with("#")) continue;
    // "0, dts, pts, duration, size, checksum"
    std::vector<std::string_view> fields;
    for (std::string_view rest = line;;) {
      const auto comma = rest.find(',');
      fields.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    std::int64_t pts = 0, duration = 0;
    std::uint64_t size = 0;
    if (fields.size() < 5 || !number(fields[2], pts) || !number(fields[3], duration) || !number(fields[4], size)) {
      return fail("Unreadable frame line: " + std::string(line));
    }
    if (tb_den == 0 || layout.sample_rate == 0) return fail("Frame before its stream's description");
    const auto to_samples = [&](std::int64_t t) {
      return static_cast<std::int64_t>(std::llround(static_cast<double>(t) * static_cast<double>(tb_num) *
                                                    layout.sample_rate / static_cast<double>(tb_den)));
    };
    layout.frames.push_back({to_samples(pts), size});
    end_sample = std::max(end_sample, to_samples(pts + duration));
  }
  if (layout.frames.empty()) return fail("No audio frames");
  layout.samples = end_sample;

  const double rate = layout.sample_rate;
  std::int64_t open = -1;  // the start of a silence whose end is still to come
  for (const auto line : lines_of(log)) {
    if (line.find("silencedetect") == std::string_view::npos) continue;
    if (const auto start = value_after(line, "silence_start:")) {
      open = std::max<std::int64_t>(0, std::llround(*start * rate));
    } else if (const auto end = value_after(line, "silence_end:"); end && open >= 0) {
      layout.silences.push_back({open, std::min(layout.samples, static_cast<std::int64_t>(std::llround(*end * rate)))});
      open = -1;
    }
  }
  // A silence that lasts to the end of the file may be left without its end.
  if (open >= 0 && open < layout.samples) layout.silences.push_back({open, layout.samples});
  return layout;
}

Result<AudioLayout> scan_audio(const FFmpegManager& ffmpeg, const fs::path& flac, std::stop_token stop) {
  if (!flac.is_absolute()) return fail("Path must be absolute: " + text::debug_quoted(flac.native()));
  // One read of the file: the frames copied as they are (their sizes), and
  // the same stream decoded for the silence detector.
  auto run = Process::run(
      {
          .program = ffmpeg::runnable(ffmpeg.path),
          .args = {"-hide_banner", "-nostdin", "-nostats", "-i", flac.native(), "-map", "0:a:0", "-c", "copy", "-f",
                   "framecrc", "pipe:1", "-map", "0:a:0", "-af", std::string(kSilenceFilter), "-f", "null", "-"},
          .stdin_mode = InputMode::Null,
          .stdout_mode = OutputMode::Capture,
          .stderr_mode = OutputMode::Capture,
          .own_process_group = true,
      },
      stop);
  if (!run) return fail("Failed to execute FFmpeg: " + run.error().message);
  if (!run->success()) return fail("FFmpeg failed: " + last_line_of(text::to_utf8_lossy(run->err)));
  return read_audio_layout(run->out, run->err);
}

std::uint64_t frame_bytes(const AudioLayout& layout, std::int64_t from, std::int64_t to) {
  std::uint64_t total = 0;
  for (std::size_t i = first_frame_from(layout, from); i < layout.frames.size() && layout.frames[i].sample < to; ++i) {
    total += layout.frames[i].bytes;
  }
  return total;
}

std::int64_t next_cut(const AudioLayout& layout, std::int64_t from, std::int64_t to, std::uint64_t budget) {
  std::uint64_t used = 0;
  std::optional<std::int64_t> limit;
  std::size_t i = first_frame_from(layout, from);
  for (; i < layout.frames.size() && layout.frames[i].sample < to; ++i) {
    if (used + layout.frames[i].bytes > budget) {
      limit = layout.frames[i].sample;
      break;
    }
    used += layout.frames[i].bytes;
  }
  if (!limit) return to;
  // A first frame larger than the whole budget still makes a piece.
  if (*limit <= from) limit = i + 1 < layout.frames.size() ? layout.frames[i + 1].sample : to;
  if (*limit >= to) return to;

  const std::int64_t window = from + (*limit - from) * 9 / 10;
  std::optional<std::int64_t> cut;
  for (const auto& silence : layout.silences) {
    if (silence.start >= *limit) break;
    if (silence.end <= window) continue;
    // The middle of the silence's part before the limit, kept in the window:
    // still inside the silence, as far from either word as it can be.
    const std::int64_t middle = (std::max(silence.start, from) + std::min(silence.end, *limit)) / 2;
    cut = std::clamp(middle, window, *limit);
  }
  const std::int64_t at = cut.value_or(*limit);
  return at > from ? at : *limit;
}

std::vector<PieceSpan> plan_pieces(const AudioLayout& layout, std::int64_t from, std::int64_t to,
                                   std::uint64_t budget) {
  std::vector<PieceSpan> spans;
  while (from < to) {
    const std::int64_t cut = next_cut(layout, from, to, budget);
    spans.push_back({from, cut});
    from = cut;
  }
  return spans;
}

std::vector<PieceSpan> halve_piece(const AudioLayout& layout, PieceSpan span) {
  const std::uint64_t half = std::max<std::uint64_t>(1, frame_bytes(layout, span.start, span.end) / 2);
  std::int64_t cut = next_cut(layout, span.start, span.end, half);
  if (cut <= span.start || cut >= span.end) cut = span.start + (span.end - span.start) / 2;
  return {{span.start, cut}, {cut, span.end}};
}

Status write_pieces(const FFmpegManager& ffmpeg, const fs::path& flac, const std::vector<PieceSpan>& spans,
                    const std::vector<fs::path>& paths, std::stop_token stop) {
  if (spans.empty() || spans.size() != paths.size()) return fail("No pieces to write");
  // One decode: the spans' whole range trimmed at exact samples, then split
  // at the cuts, counted from the range's start.
  const std::int64_t first = spans.front().start;
  std::string graph = "[0:a:0]atrim=start_sample=" + std::to_string(first) +
                      ":end_sample=" + std::to_string(spans.back().end) + ",asetpts=PTS-STARTPTS";
  if (spans.size() > 1) {
    graph += ",asegment=samples=";
    for (std::size_t i = 1; i < spans.size(); ++i) {
      if (i > 1) graph += '|';
      graph += std::to_string(spans[i].start - first);
    }
  }
  for (std::size_t i = 0; i < spans.size(); ++i) graph += "[p" + std::to_string(i) + "]";

  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-y",
                                   "-i",           flac.native(), "-filter_complex", graph};
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (!paths[i].is_absolute()) return fail("Path must be absolute: " + text::debug_quoted(paths[i].native()));
    args.insert(args.end(), {"-map", "[p" + std::to_string(i) + "]", "-c:a", "flac", "-sample_fmt", "s16",
                             paths[i].native()});
  }
  auto run = Process::run(
      {
          .program = ffmpeg::runnable(ffmpeg.path),
          .args = std::move(args),
          .stdin_mode = InputMode::Null,
          .stdout_mode = OutputMode::Null,
          .stderr_mode = OutputMode::Capture,
          .own_process_group = true,
      },
      stop);
  if (!run) return fail("Failed to execute FFmpeg: " + run.error().message);
  if (!run->success()) return fail("FFmpeg failed: " + last_line_of(text::to_utf8_lossy(run->err)));
  return {};
}

}  // namespace voxadeo
