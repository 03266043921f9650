#include "ffmpeg/media.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"
#include "ffmpeg/audio_pieces.hpp"
#include "ffmpeg/discovery.hpp"
#include "ffmpeg/subtitle_track.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;

// 4:2:0 pictures need even sizes: an odd last row or column is cropped,
// which keeps every other pixel sharp (scaling would blur them all).
constexpr std::string_view kEvenSizeFilter = "crop=trunc(iw/2)*2:trunc(ih/2)*2:0:0";

std::string escaped(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Inside single quotes FFmpeg's graph parser keeps everything up to the next
// apostrophe, and the option parser then drops one backslash level. That
// works for every character but an apostrophe (it ends the quote whatever
// precedes it) and a backslash (which the quoted form cannot carry).
std::string quoted_form(std::string_view path, const BurnInStyle& style) {
  std::string p;
  p.reserve(path.size() + 8);
  for (char c : path) p += c == '\\' ? '/' : c;
  // The backslash replacement above runs first, so the escapes added here
  // all survive.
  p = escaped(p, "':[]()");
  return "subtitles=filename='" + p + "':force_style='" + subtitle_force_style(style) + "'";
}

// Without quotes: one escaping level for the option value (\ ' :), then one
// for the filter graph (\ ' [ ] , ;). Each parser removes its own level.
std::string escaped_form(std::string_view path, const BurnInStyle& style) {
  const std::string value = escaped(escaped(path, "\\':"), "\\'[],;");
  return "subtitles=filename=" + value + ":force_style='" + subtitle_force_style(style) + "'";
}

// The last line of FFmpeg's standard error: lines end at "\n" (a "\r" before
// it is dropped); a final line end does not start another line.
std::string last_line(const std::string& text) {
  if (text.empty()) return "Unknown error";
  std::string_view rest(text);
  const bool ended = rest.ends_with('\n');
  if (ended) rest.remove_suffix(1);
  const auto nl = rest.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
  if (ended && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

bool utf8(const fs::path& path) { return text::is_valid_utf8(path.native()); }

std::string quoted(const fs::path& path) { return text::debug_quoted(path.native()); }

// FFmpeg takes an argument starting with "-" for an option and "name:rest"
// for a URL; an absolute path is always a file. Callers make paths absolute
// where they come in; this is the last line of defence.
std::optional<std::string> relative_path_problem(std::initializer_list<const fs::path*> paths) {
  for (const fs::path* path : paths) {
    if (!path->is_absolute()) return "Path must be absolute: " + quoted(*path);
  }
  return std::nullopt;
}

// The subtitles filter cannot open an SRT without any cue, which is what a
// video without speech gives. A file that cannot be read counts as having
// cues: FFmpeg then reports why it cannot read it.
bool has_cues(const fs::path& srt) {
  std::ifstream in(srt, std::ios::binary);
  if (!in) return true;
  for (std::string line; std::getline(in, line);) {
    if (line.find("-->") != std::string::npos) return true;
  }
  return false;
}

// Every line of FFmpeg's standard error; its progress lines end with "\r".
std::vector<std::string_view> stderr_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// FFmpeg words system errors as the C library does ("…: No space left on
// device").
bool ends_with_system_error(std::string_view line) {
  static const std::vector<std::string> endings = [] {
    std::vector<std::string> out;
    for (int code = 1; code < 134; ++code) {
      std::string message = std::generic_category().message(code);
      if (!message.starts_with("Unknown error")) out.push_back(": " + message);
    }
    return out;
  }();
  for (const auto& ending : endings) {
    if (line.ends_with(ending)) return true;
  }
  return false;
}

bool mentions_error(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find("error") != std::string::npos;
}

constexpr std::string_view kGenericFailure = "Conversion failed!";

// The line that says why a conversion failed: the first one that ends with a
// system error (later ones are its consequences), else the last one that
// mentions an error.
std::optional<std::string> failure_cause(std::string_view err) {
  const auto lines = stderr_lines(err);
  for (const auto line : lines) {
    if (ends_with_system_error(line)) return std::string(line);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (*it != kGenericFailure && mentions_error(*it)) return std::string(*it);
  }
  return std::nullopt;
}

// FFmpeg exits with status 0 when the trailer or the final close fails, with
// a truncated file; those lines make it a failure.
bool output_not_finished(std::string_view err) {
  for (const auto line : stderr_lines(err)) {
    if (line.starts_with("Error writing trailer of ") || line.starts_with("Error closing file ")) return true;
  }
  return false;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A file beside the final output that FFmpeg writes into, renamed over the
// final name once complete and removed on every other path. It is created
// here (exclusively, with the usual permissions) so that no other run picks
// the same name; the final name's extension still chooses the container.
class PendingOutput {
 public:
  static Result<PendingOutput> create(const fs::path& final_path) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::array<char, 17> hex{};
      const std::uint64_t bits = (static_cast<std::uint64_t>(random()) << 32) ^ random();
      std::to_chars(hex.data(), hex.data() + 16, bits, 16);
      const fs::path path =
          final_path.parent_path() / (".voxadeo-" + std::string(hex.data()) + final_path.extension().string());
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        return PendingOutput(path, final_path);
      }
      if (errno != EEXIST) return fail(std::string("Failed to create output file: ") + std::strerror(errno));
    }
    return fail("Failed to create output file: no free temporary name");
  }

  PendingOutput(PendingOutput&& other) noexcept
      : path_(std::exchange(other.path_, {})), final_(std::move(other.final_)) {}
  PendingOutput& operator=(PendingOutput&&) = delete;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  ~PendingOutput() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  [[nodiscard]] const fs::path& path() const { return path_; }

  // Puts the finished file under its final name, replacing what was there.
  [[nodiscard]] Status commit() {
    if (::rename(path_.c_str(), final_.c_str()) != 0) {
      return fail(std::string("Failed to move the video into place: ") + std::strerror(errno));
    }
    path_.clear();
    return {};
  }

 private:
  PendingOutput(fs::path path, fs::path final_path) : path_(std::move(path)), final_(std::move(final_path)) {}
  fs::path path_;
  fs::path final_;
};

// Shorter videos are done before a progress bar could say anything useful,
// and keep exactly one event per stage.
constexpr double kProgressMinSeconds = 10.0;

// FFmpeg's -progress report on standard output: blocks of "key=value"
// lines, each block ending with "progress=continue" (or "end"). The
// position is "out_time_us" (microseconds of output written).
class ProgressReader {
 public:
  ProgressReader(LateDuration duration, const MediaProgress& progress)
      : duration_(std::move(duration)), progress_(progress) {}

  void line(std::string_view text) {
    if (text.starts_with("out_time_us=")) {
      std::int64_t us = 0;
      const auto value = text.substr(12);
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
      if (ec == std::errc() && us >= 0) position_ = static_cast<double>(us) / 1e6;
    } else if (text == "progress=continue" && position_ >= 0.0) {
      // The closing "progress=end" block says nothing the caller's own
      // next step does not.
      const auto duration = duration_();
      if (!duration || *duration < kProgressMinSeconds) return;
      progress_(std::clamp(position_ / *duration, 0.0, 1.0));
    }
  }

 private:
  LateDuration duration_;
  const MediaProgress& progress_;
  double position_ = -1.0;
};

// The arguments and line handler that report progress, when it is asked for
// and the duration is known; nothing otherwise (the run goes on without).
struct ProgressWiring {
  std::vector<std::string> args;
  std::shared_ptr<ProgressReader> reader;
};

ProgressWiring wire_progress(const MediaProgress& progress, double duration) {
  if (!progress || duration < kProgressMinSeconds) return {};
  return {{"-progress", "pipe:1", "-nostats"},
          std::make_shared<ProgressReader>([duration] { return std::optional<double>(duration); }, progress)};
}

// Against a duration known already, or else FFmpeg's description of the file.
ProgressWiring wire_progress(const FFmpegManager& ffmpeg, const fs::path& video, const MediaProgress& progress,
                             std::optional<double> known, std::stop_token stop) {
  if (!progress) return {};
  if (known) return wire_progress(progress, *known);
  auto duration = media_duration(ffmpeg, video, stop);
  if (!duration) {
    logging::ffmpeg()->debug("No duration for progress: {}", duration.error().message);
    return {};
  }
  return wire_progress(progress, *duration);
}

// Against a duration that comes while FFmpeg already runs: the report is
// always asked for, and read once the duration is known.
ProgressWiring wire_progress(const MediaProgress& progress, const LateDuration& duration) {
  if (!progress) return {};
  return {{"-progress", "pipe:1", "-nostats"}, std::make_shared<ProgressReader>(duration, progress)};
}

// The input's duration from the lines FFmpeg writes on standard error as it
// opens the file, read while it runs. Only whole lines are looked at, and
// nothing after the input's description.
class OpeningDuration {
 public:
  void take(std::string_view text) {
    if (settled_) return;
    head_.append(text);
    const auto end = head_.rfind('\n');
    if (end == std::string::npos) return;
    const std::string_view lines(head_.data(), end + 1);
    if (lines.find("Duration: ") != std::string_view::npos) {
      seconds = banner_duration(lines);
      settled_ = true;
    } else if (lines.find("Stream mapping:") != std::string_view::npos ||
               lines.find("Output #") != std::string_view::npos || head_.size() > kMaxHead) {
      settled_ = true;
    }
    if (settled_) std::string().swap(head_);
  }

  std::optional<double> seconds;

 private:
  static constexpr std::size_t kMaxHead = 256 * 1024;
  std::string head_;
  bool settled_ = false;
};

// FFmpeg's description of a file: what it holds and how long it lasts.
Result<std::string> describe_file(const FFmpegManager& ffmpeg, const fs::path& video, std::stop_token stop) {
  // Without an output FFmpeg describes the input and stops (status 1).
  auto run = Process::run(
      {
          .program = ffmpeg::runnable(ffmpeg.path),
          .args = {"-hide_banner", "-nostdin", "-i", video.native()},
          .stdin_mode = InputMode::Null,
          .stdout_mode = OutputMode::Null,
          .stderr_mode = OutputMode::Capture,
      },
      stop);
  if (!run) return fail("Failed to execute FFmpeg: " + run.error().message);
  return text::to_utf8_lossy(run->err);
}

}  // namespace

// How the burned picture is encoded. H.264 in 8-bit 4:2:0 is what players,
// browsers, phones and TVs all open; left to itself FFmpeg keeps the
// source's pixel format (10-bit, 4:4:4), whose H.264 profiles most of them
// refuse. "veryfast" was measured against FFmpeg's "medium" on 1080p
// (bench_burn_in): about 0.6 of the time for an SSIM lower by less than
// 0.001, and a smaller file.
std::vector<std::string> burn_in_video_encoding() {
  return {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
}

std::optional<double> banner_duration(std::string_view banner) {
  const auto at = banner.find("Duration: ");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view value = banner.substr(at + 10, 11);  // HH:MM:SS.cc
  int h = 0, m = 0;
  double sec = 0.0;
  if (value.size() < 8 || value[2] != ':' || value[5] != ':') return std::nullopt;
  const auto whole = [](std::string_view t, int& out) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size();
  };
  if (!whole(value.substr(0, 2), h) || !whole(value.substr(3, 2), m)) return std::nullopt;
  std::string_view rest = value.substr(6);
  if (const auto comma = rest.find(','); comma != std::string_view::npos) rest = rest.substr(0, comma);
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), sec);
  if (ec != std::errc() || !std::isfinite(sec) || sec < 0.0 || h < 0 || m < 0) return std::nullopt;
  return h * 3600.0 + m * 60.0 + sec;
}

Result<double> media_duration(const FFmpegManager& ffmpeg, const fs::path& video, std::stop_token stop) {
  if (auto problem = relative_path_problem({&video})) return fail(*problem);
  auto described = describe_file(ffmpeg, video, stop);
  if (!described) return std::unexpected(described.error());
  if (auto seconds = banner_duration(*described)) return *seconds;
  return fail("No duration in FFmpeg's description of the file");
}

std::string build_subtitle_filter(std::string_view srt_path, const BurnInStyle& style) {
  if (srt_path.find_first_of("'\\") != std::string_view::npos) return escaped_form(srt_path, style);
  return quoted_form(srt_path, style);
}

std::string build_subtitle_filter(const fs::path& srt, const BurnInStyle& style) {
  return build_subtitle_filter(std::string_view(srt.native()), style);
}

std::string build_burn_in_filter(const fs::path& srt, const BurnInStyle& style, std::optional<double> seek) {
  std::string chain;
  if (seek) {
    // An input seeked to T starts its frames at 0; the subtitles filter
    // draws by the frame's time.
    char shift[64];
    std::snprintf(shift, sizeof shift, "setpts=PTS+%.6f/TB,", *seek);
    chain = shift;
  }
  chain += kEvenSizeFilter;
  if (has_cues(srt)) chain += "," + build_subtitle_filter(srt, style);
  return chain;
}

std::expected<void, AppError> extract_audio(const FFmpegManager& ffmpeg, const fs::path& video,
                                            const fs::path& audio_out, std::stop_token stop,
                                            const MediaProgress& progress, const fs::path& silences_out,
                                            const LateDuration& duration) {
  auto log = logging::ffmpeg();
  log->info("🎵 Extracting audio...");
  if (!utf8(video) || !utf8(audio_out)) return std::unexpected(AppError::invalid_utf8_path());
  if (auto problem = relative_path_problem({&video, &audio_out})) {
    return std::unexpected(AppError::audio_extraction(*problem));
  }

  auto wiring = duration ? wire_progress(progress, duration) : wire_progress(ffmpeg, video, progress, {}, stop);
  std::vector<std::string> args = {"-y",   "-i",    video.native(), "-ar",  "16000",       "-ac", "1",
                                   "-map", "0:a:0", "-c:a",         "flac", "-sample_fmt", "s16"};
  args.insert(args.end(), wiring.args.begin(), wiring.args.end());
  if (!silences_out.empty()) {
    if (auto problem = relative_path_problem({&silences_out})) {
      return std::unexpected(AppError::audio_extraction(*problem));
    }
    // The detector passes the audio through unchanged, so it sits in the
    // extraction's own chain, after the conversion to what the file holds:
    // it reads the 16 kHz mono samples rather than the source's, with no
    // second output to feed (the options above then have nothing left to
    // convert, and the file is the same byte for byte).
    args.insert(args.end(), {"-af", "aresample=16000,aformat=sample_fmts=s16:channel_layouts=mono," +
                                        silence_detection_filter(silences_out)});
  }
  args.push_back(audio_out.native());
  // Standard input stays closed: FFmpeg reads keys from it, and a "q" there
  // would end the extraction early with status 0 and a truncated file.
  ProcessOptions options{
      .program = ffmpeg::runnable(ffmpeg.path),
      .args = std::move(args),
      .stdin_mode = InputMode::Null,
      .stdout_mode = wiring.reader ? OutputMode::Capture : OutputMode::Inherit,
      .stderr_mode = OutputMode::Inherit,
      .own_process_group = true,
  };
  if (wiring.reader) options.on_stdout_line = [reader = wiring.reader](std::string_view line) { reader->line(line); };
  auto run = Process::run(options, stop);
  if (!run) return std::unexpected(AppError::audio_extraction("Failed to execute FFmpeg: " + run.error().message));
  if (!run->success()) return std::unexpected(AppError::audio_extraction("FFmpeg process failed"));
  log->info("✅ Audio extracted: {}", quoted(audio_out));
  return {};
}

Result<std::map<int, double>> first_frame_times(std::string_view framecrc) {
  // "#tb 0: 1/22050" gives a stream's time base; then one line per frame:
  // "0,      43064,      43064,     1024,     2048, 0x9652bcf7" (stream,
  // dts, pts, duration, size, checksum).
  std::map<int, std::pair<std::int64_t, std::int64_t>> time_bases;
  std::map<int, double> first;
  const auto number = [](std::string_view text, auto& value) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
  };
  for (const auto line : stderr_lines(framecrc)) {
    if (line.starts_with("#tb ")) {
      const auto colon = line.find(':');
      const auto slash = line.find('/');
      int stream = 0;
      std::int64_t num = 0, den = 0;
      if (colon == std::string_view::npos || slash == std::string_view::npos || slash < colon ||
          !number(line.substr(4, colon - 4), stream) || !number(line.substr(colon + 1, slash - colon - 1), num) ||
          !number(line.substr(slash + 1), den) || num <= 0 || den <= 0) {
        return fail("Unreadable time base: " + std::string(line));
      }
      time_bases[stream] = {num, den};
      continue;
    }
    if (line.starts_with("#")) continue;
    std::array<std::string_view, 3> fields;
    std::string_view rest = line;
    for (auto& field : fields) {
      const auto comma = rest.find(',');
      if (comma == std::string_view::npos) return fail("Unreadable frame line: " + std::string(line));
      field = rest.substr(0, comma);
      rest.remove_prefix(comma + 1);
    }
    int stream = 0;
    std::int64_t pts = 0;
    if (!number(fields[0], stream) || !number(fields[2], pts)) {
      return fail("Unreadable frame line: " + std::string(line));
    }
    const auto base = time_bases.find(stream);
    if (base == time_bases.end()) return fail("No time base for stream " + std::to_string(stream));
    if (!first.contains(stream)) {
      first[stream] =
          static_cast<double>(pts) * static_cast<double>(base->second.first) / static_cast<double>(base->second.second);
    }
  }
  return first;
}

namespace {

struct FirstFrame {
  std::optional<double> time;
  // FFmpeg's description of its input, when asked for.
  std::string description;
};

// When the first decoded frame of the stream `map` selects is shown, counted
// from the file's start as players count; nothing when there is no frame.
// One stream per run: FFmpeg ends the whole output once any of its streams
// has reached its frame limit. With `describe`, FFmpeg describes its input
// as well, as describe_file's run does.
Result<FirstFrame> first_frame(const FFmpegManager& ffmpeg, const fs::path& video, const std::string& map,
                               bool describe, std::stop_token stop) {
  std::vector<std::string> args = describe ? std::vector<std::string>{"-hide_banner", "-nostdin", "-nostats"}
                                           : std::vector<std::string>{"-v", "error"};
  args.insert(args.end(), {"-i", video.native(), "-map", map, "-frames", "1", "-f", "framecrc", "-"});
  auto run = Process::run(
      {
          .program = ffmpeg::runnable(ffmpeg.path),
          .args = std::move(args),
          .stdin_mode = InputMode::Null,
          .stdout_mode = OutputMode::Capture,
          .stderr_mode = OutputMode::Capture,
      },
      stop);
  if (!run) return fail("Failed to execute FFmpeg: " + run.error().message);
  std::string err = text::to_utf8_lossy(run->err);
  if (!run->success()) return fail("FFmpeg failed: " + last_line(err));
  auto times = first_frame_times(run->out);
  if (!times) return std::unexpected(times.error());
  FirstFrame found;
  if (const auto first = times->find(0); first != times->end()) found.time = first->second;
  if (describe) found.description = std::move(err);
  return found;
}

}  // namespace

Result<SoundStart> sound_start_and_duration(const FFmpegManager& ffmpeg, const fs::path& video, std::stop_token stop) {
  if (auto problem = relative_path_problem({&video})) return fail(*problem);
  auto sound = first_frame(ffmpeg, video, "0:a:0", true, stop);
  if (!sound) return std::unexpected(sound.error());
  const std::optional<double> sound_time = sound->time;
  if (!sound_time) return fail("No audio frame");
  // "V": a picture stream that is not cover art. Without one (or when it
  // cannot be read) the file's start stands for the picture's.
  auto picture = first_frame(ffmpeg, video, "0:V:0?", false, stop);
  const double picture_start = picture ? picture->time.value_or(0.0) : 0.0;
  const double offset = *sound_time - picture_start;
  return SoundStart{.offset = offset > 0.0 ? offset : 0.0, .duration = banner_duration(sound->description)};
}

Result<double> audio_start_offset(const FFmpegManager& ffmpeg, const fs::path& video, std::stop_token stop) {
  auto found = sound_start_and_duration(ffmpeg, video, stop);
  if (!found) return std::unexpected(found.error());
  return found->offset;
}

std::expected<void, AppError> burn_subtitles(const FFmpegManager& ffmpeg, const fs::path& video, const fs::path& srt,
                                             const fs::path& out_mp4, std::stop_token stop,
                                             const MediaProgress& progress, const BurnInStyle& style,
                                             std::optional<double> duration) {
  auto log = logging::ffmpeg();
  log->info("🔥 Burning subtitles...");
  log->info("  Video: {}", quoted(video));
  log->info("  SRT: {}", quoted(srt));
  log->info("  Output: {}", quoted(out_mp4));
  if (!utf8(video) || !utf8(srt) || !utf8(out_mp4)) return std::unexpected(AppError::invalid_utf8_path());
  if (auto problem = relative_path_problem({&video, &srt, &out_mp4})) {
    return std::unexpected(AppError::subtitle_burning(*problem));
  }

  if (!has_cues(srt)) log->info("  No subtitles to burn: the video is re-encoded without them");
  const std::string filter = build_burn_in_filter(srt, style);
  log->info("  Filter: {}", filter);

  auto pending = PendingOutput::create(out_mp4);
  if (!pending) return std::unexpected(AppError::subtitle_burning(pending.error().message));
  // Without a known duration, the one FFmpeg prints as it opens the video
  // serves: describing the file first would cost a second FFmpeg start.
  auto opening = std::make_shared<OpeningDuration>();
  auto wiring = duration ? wire_progress(progress, *duration)
                         : wire_progress(progress, LateDuration([opening] { return opening->seconds; }));
  std::vector<std::string> args = {"-y", "-i", video.native(), "-vf", filter};
  for (auto& arg : burn_in_video_encoding()) args.push_back(std::move(arg));
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
  args.insert(args.end(), wiring.args.begin(), wiring.args.end());
  args.push_back(pending->path().native());
  ProcessOptions options{
      .program = ffmpeg::runnable(ffmpeg.path),
      .args = std::move(args),
      .stdin_mode = InputMode::Null,
      .stdout_mode = OutputMode::Capture,
      .stderr_mode = OutputMode::Capture,
      .own_process_group = true,
  };
  if (wiring.reader) {
    options.on_stdout_line = [reader = wiring.reader](std::string_view line) { reader->line(line); };
    if (!duration) options.on_stderr_text = [opening](std::string_view text) { opening->take(text); };
  }
  auto run = Process::run(options, stop);
  if (!run) return std::unexpected(AppError::subtitle_burning("Failed to execute FFmpeg: " + run.error().message));
  const std::string err = text::to_utf8_lossy(run->err);
  if (!run->success() || output_not_finished(err)) {
    log->error("FFmpeg stderr: {}", err);
    std::string line = last_line(err);
    if (run->success() || line == kGenericFailure) {
      line = failure_cause(err).value_or(line);
      // The reader knows the video by its final name.
      replace_all(line, pending->path().native(), out_mp4.native());
    }
    return std::unexpected(AppError::subtitle_burning("FFmpeg failed: " + line));
  }
  if (auto moved = pending->commit(); !moved) return std::unexpected(AppError::subtitle_burning(moved.error().message));
  log->info("✅ Video with subtitles: {}", quoted(out_mp4));
  return {};
}

Result<std::string> render_burn_in_frame(const FFmpegManager& ffmpeg, const fs::path& video, const fs::path& srt,
                                         double seconds, const BurnInStyle& style, std::stop_token stop) {
  if (!utf8(video) || !utf8(srt)) return fail("Invalid UTF-8 in path");
  if (auto problem = relative_path_problem({&video, &srt})) return fail(*problem);
  if (!std::isfinite(seconds) || seconds < 0.0) seconds = 0.0;
  char at[64];
  std::snprintf(at, sizeof at, "%.6f", seconds);
  // Seeking before the input decodes from the key frame before `at` only,
  // which keeps a frame in the middle of a long video as quick as the first.
  auto run = Process::run(
      {
          .program = ffmpeg::runnable(ffmpeg.path),
          .args = {"-nostdin",
                   "-v",
                   "error",
                   "-ss",
                   at,
                   "-i",
                   video.native(),
                   "-vf",
                   build_burn_in_filter(srt, style, seconds),
                   "-frames:v",
                   "1",
                   "-an",
                   "-sn",
                   "-f",
                   "image2pipe",
                   "-c:v",
                   "mjpeg",
                   "-q:v",
                   "2",
                   "-"},
          .stdin_mode = InputMode::Null,
          .stdout_mode = OutputMode::Capture,
          .stderr_mode = OutputMode::Capture,
          .own_process_group = true,
      },
      stop);
  if (!run) return fail("Failed to execute FFmpeg: " + run.error().message);
  if (!run->success()) return fail("FFmpeg failed: " + last_line(text::to_utf8_lossy(run->err)));
  // Seeking past the last frame ends without an error and without a frame.
  if (run->out.empty()) return fail("No frame at " + std::string(at) + " s");
  return std::move(run->out);
}

std::string jpeg_data_url(std::string_view jpeg) {
  constexpr std::string_view prefix = "data:image/jpeg;base64,";
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string url(prefix);
  const std::size_t encoded = sodium_base64_ENCODED_LEN(jpeg.size(), variant);
  url.resize(prefix.size() + encoded);
  // libsodium wants a real buffer even for no bytes at all.
  static const unsigned char kNothing = 0;
  const auto* bytes = jpeg.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(jpeg.data());
  sodium_bin2base64(url.data() + prefix.size(), encoded, bytes, jpeg.size(), variant);
  url.resize(prefix.size() + encoded - 1);  // its closing NUL
  return url;
}

Result<fs::path> add_subtitle_track(const FFmpegManager& ffmpeg, const fs::path& video, const fs::path& srt,
                                    const fs::path& out_mp4, std::stop_token stop, const MediaProgress& progress) {
  auto log = logging::ffmpeg();
  log->info("🎬 Adding the subtitle track...");
  log->info("  Video: {}", quoted(video));
  log->info("  SRT: {}", quoted(srt));
  if (!utf8(video) || !utf8(srt) || !utf8(out_mp4)) return fail("Invalid UTF-8 in path");
  if (auto problem = relative_path_problem({&video, &srt, &out_mp4})) return fail(*problem);

  auto banner = describe_file(ffmpeg, video, stop);
  if (!banner) return std::unexpected(banner.error());
  const SourceStreams streams = banner_streams(*banner);
  if (streams.video_codec.empty()) return fail("No picture in the video");
  const SubtitleTrackPlan plan = plan_subtitle_track(streams);
  const fs::path out = subtitle_track_output(out_mp4, plan.container);
  if (plan.container == TrackContainer::Matroska) {
    log->warn("⚠️ MP4 cannot hold this picture ({}) as it is: the video with the subtitle track is Matroska, {}",
              streams.video_codec, quoted(out));
  } else if (plan.audio_to_aac) {
    log->info("  MP4 cannot hold this sound ({}) as it is: only the sound is re-encoded, to AAC", streams.audio_codec);
  }
  log->info("  Output: {}", quoted(out));

  auto pending = PendingOutput::create(out);
  if (!pending) return std::unexpected(pending.error());
  std::vector<std::string> args = subtitle_track_args(video, srt, plan, pending->path());
  ProgressWiring wiring;
  if (const auto duration = banner_duration(*banner)) wiring = wire_progress(progress, *duration);
  args.insert(args.end() - 1, wiring.args.begin(), wiring.args.end());
  ProcessOptions options{
      .program = ffmpeg::runnable(ffmpeg.path),
      .args = std::move(args),
      .stdin_mode = InputMode::Null,
      .stdout_mode = OutputMode::Capture,
      .stderr_mode = OutputMode::Capture,
      .own_process_group = true,
  };
  if (wiring.reader) options.on_stdout_line = [reader = wiring.reader](std::string_view line) { reader->line(line); };
  auto run = Process::run(options, stop);
  if (!run) return fail("Failed to execute FFmpeg: " + run.error().message);
  const std::string err = text::to_utf8_lossy(run->err);
  if (!run->success() || output_not_finished(err)) {
    log->error("FFmpeg stderr: {}", err);
    std::string line = last_line(err);
    if (run->success() || line == kGenericFailure) line = failure_cause(err).value_or(line);
    replace_all(line, pending->path().native(), out.native());
    return fail("FFmpeg failed: " + line);
  }
  if (auto moved = pending->commit(); !moved) return std::unexpected(moved.error());
  log->info("✅ Video with a subtitle track: {}", quoted(out));
  return out;
}

}  // namespace voxadeo
