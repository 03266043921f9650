#include "ffmpeg/media.hpp"

#include "ffmpeg/discovery.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;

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
std::string quoted_form(std::string_view path) {
  std::string p;
  p.reserve(path.size() + 8);
  for (char c : path) p += c == '\\' ? '/' : c;
  // The backslash replacement above runs first, so the escapes added here
  // all survive.
  p = escaped(p, "':[]()");
  return "subtitles=filename='" + p + "':force_style='" + std::string(kSubtitleStyle) + "'";
}

// Without quotes: one escaping level for the option value (\ ' :), then one
// for the filter graph (\ ' [ ] , ;). Each parser removes its own level.
std::string escaped_form(std::string_view path) {
  const std::string value = escaped(escaped(path, "\\':"), "\\'[],;");
  return "subtitles=filename=" + value + ":force_style='" + std::string(kSubtitleStyle) + "'";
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

}  // namespace

std::string build_subtitle_filter(std::string_view srt_path) {
  if (srt_path.find_first_of("'\\") != std::string_view::npos) return escaped_form(srt_path);
  return quoted_form(srt_path);
}

std::string build_subtitle_filter(const fs::path& srt) { return build_subtitle_filter(std::string_view(srt.native())); }

std::expected<void, AppError> extract_audio(const FFmpegManager& ffmpeg, const fs::path& video,
                                            const fs::path& audio_out, std::stop_token stop) {
  auto log = logging::ffmpeg();
  log->info("🎵 Extracting audio...");
  if (!utf8(video) || !utf8(audio_out)) return std::unexpected(AppError::invalid_utf8_path());

  // Standard input stays closed: FFmpeg reads keys from it, and a "q" there
  // would end the extraction early with status 0 and a truncated file.
  auto run = Process::run(
      {
          .program = ffmpeg::runnable(ffmpeg.path),
          .args = {"-y", "-i", video.native(), "-ar", "16000", "-ac", "1", "-map", "0:a:0", "-c:a", "flac",
                   audio_out.native()},
          .stdin_mode = InputMode::Null,
          .stdout_mode = OutputMode::Inherit,
          .stderr_mode = OutputMode::Inherit,
          .own_process_group = true,
      },
      stop);
  if (!run) return std::unexpected(AppError::audio_extraction("Failed to execute FFmpeg: " + run.error().message));
  if (!run->success()) return std::unexpected(AppError::audio_extraction("FFmpeg process failed"));
  log->info("✅ Audio extracted: {}", quoted(audio_out));
  return {};
}

std::expected<void, AppError> burn_subtitles(const FFmpegManager& ffmpeg, const fs::path& video, const fs::path& srt,
                                             const fs::path& out_mp4, std::stop_token stop) {
  auto log = logging::ffmpeg();
  log->info("🔥 Burning subtitles...");
  log->info("  Video: {}", quoted(video));
  log->info("  SRT: {}", quoted(srt));
  log->info("  Output: {}", quoted(out_mp4));
  if (!utf8(video) || !utf8(srt) || !utf8(out_mp4)) return std::unexpected(AppError::invalid_utf8_path());

  const std::string filter = build_subtitle_filter(srt);
  log->info("  Filter: {}", filter);
  auto run = Process::run(
      {
          .program = ffmpeg::runnable(ffmpeg.path),
          .args = {"-y", "-i", video.native(), "-vf", filter, "-c:a", "aac", "-b:a", "192k", out_mp4.native()},
          .stdin_mode = InputMode::Null,
          .stdout_mode = OutputMode::Capture,
          .stderr_mode = OutputMode::Capture,
          .own_process_group = true,
      },
      stop);
  if (!run) return std::unexpected(AppError::subtitle_burning("Failed to execute FFmpeg: " + run.error().message));
  if (!run->success()) {
    const std::string err = text::to_utf8_lossy(run->err);
    log->error("FFmpeg stderr: {}", err);
    return std::unexpected(AppError::subtitle_burning("FFmpeg failed: " + last_line(err)));
  }
  log->info("✅ Video with subtitles: {}", quoted(out_mp4));
  return {};
}

}  // namespace voxadeo
