// The burn-in's encoder settings against FFmpeg's defaults for MP4 (libx264,
// preset "medium"), on the same 1080p clip with the same subtitles,
// alternated, median time of each, and the SSIM of each output against the
// source. Targets: the core's burn-in takes at most 0.7 x the defaults' time,
// with an SSIM no more than 0.002 below theirs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/temp_folder.hpp"
#include "bench_support.hpp"
#include "ffmpeg/media.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using voxadeo::Process;

constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";
constexpr int kRounds = 3;
constexpr int kClipSeconds = 4;

voxadeo::ProcessOutput run_ffmpeg(const std::vector<std::string>& args) {
  auto r = Process::run({.program = kFFmpeg,
                         .args = args,
                         .stdout_mode = voxadeo::OutputMode::Null,
                         .stderr_mode = voxadeo::OutputMode::Capture});
  if (!r || !r->success()) throw std::runtime_error("ffmpeg failed: " + (r ? r->err : r.error().message));
  return *r;
}

using voxadeo::bench::median;

// "... SSIM Y:0.98 U:0.99 V:0.99 All:0.987654 (19.1)"
double ssim(const fs::path& out, const fs::path& source) {
  const auto r =
      run_ffmpeg({"-nostdin", "-i", out.string(), "-i", source.string(), "-lavfi", "ssim", "-f", "null", "-"});
  const auto at = r.err.rfind("All:");
  if (at == std::string::npos) throw std::runtime_error("no SSIM in FFmpeg's output");
  return std::stod(r.err.substr(at + 4));
}

}  // namespace

int main() {
  auto scratch = voxadeo::TempFolder::create("voxadeo-bench-");
  if (!scratch) return 1;
  const fs::path dir = scratch->path();
  const fs::path source = dir / "source.mp4";
  std::printf("Making a %d-second 1920x1080 clip...\n", kClipSeconds);
  // A moving pattern with gradients and text, encoded close to losslessly
  // as a camera file would be. (Random grain in every frame would measure
  // how each encoder smooths noise rather than how it keeps the picture.)
  run_ffmpeg({"-nostdin",  "-y",
              "-f",        "lavfi",
              "-i",        "testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(kClipSeconds),
              "-f",        "lavfi",
              "-i",        "sine=frequency=300:duration=" + std::to_string(kClipSeconds),
              "-c:v",      "libx264",
              "-preset",   "ultrafast",
              "-crf",      "12",
              "-pix_fmt",  "yuv420p",
              "-c:a",      "aac",
              "-shortest", source.string()});
  const fs::path srt = dir / "subtitles.srt";
  {
    std::FILE* f = std::fopen(srt.c_str(), "w");
    for (int i = 0; i < kClipSeconds / 2; ++i) {
      std::fprintf(
          f, "%d\n00:00:%02d,000 --> 00:00:%02d,900\nFR: Phrase numéro %d de la présentation,\nsur deux lignes.\n\n",
          i + 1, i * 2, i * 2 + 1, i);
    }
    std::fclose(f);
  }

  const voxadeo::FFmpegManager ffmpeg{kFFmpeg, true};
  const fs::path ours = dir / "ours.mp4";
  const fs::path defaults = dir / "defaults.mp4";
  std::vector<double> ours_s, defaults_s;
  for (int round = 0; round < kRounds; ++round) {
    const auto run_ours = [&] {
      const auto t = Clock::now();
      if (!voxadeo::burn_subtitles(ffmpeg, source, srt, ours)) throw std::runtime_error("burn_subtitles failed");
      ours_s.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    };
    // The same filter and audio; the picture left to FFmpeg's defaults for
    // H.264 in MP4 (only the pixel format fixed, as ours).
    const auto run_defaults = [&] {
      const auto t = Clock::now();
      run_ffmpeg({"-nostdin", "-y", "-i", source.string(), "-vf", voxadeo::build_burn_in_filter(srt), "-c:v", "libx264",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", defaults.string()});
      defaults_s.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    };
    if (round % 2 == 0) {
      run_ours();
      run_defaults();
    } else {
      run_defaults();
      run_ours();
    }
  }

  std::string encoding;
  for (const auto& arg : voxadeo::burn_in_video_encoding()) encoding += arg + " ";
  const double ratio = median(ours_s) / median(defaults_s);
  const double ssim_ours = ssim(ours, source);
  const double ssim_defaults = ssim(defaults, source);
  std::printf("Burn-in of a %d s 1080p clip, %d rounds alternated (medians):\n", kClipSeconds, kRounds);
  std::printf("  FFmpeg's defaults (libx264 medium): %.2f s, SSIM %.5f, %.1f MB\n", median(defaults_s), ssim_defaults,
              static_cast<double>(fs::file_size(defaults)) / 1e6);
  std::printf("  ours (%s): %.2f s, SSIM %.5f, %.1f MB\n", encoding.c_str(), median(ours_s), ssim_ours,
              static_cast<double>(fs::file_size(ours)) / 1e6);
  std::printf("  time ratio: %.2f (target at most 0.70)\n", ratio);
  std::printf("  SSIM difference: %+.5f (target no lower than -0.002)\n", ssim_ours - ssim_defaults);
  voxadeo::bench::summary_row("burn-in time against FFmpeg's defaults", voxadeo::bench::figure("%.2f", ratio),
                              "<= 0.70", ratio <= 0.70);
  voxadeo::bench::summary_row("burn-in SSIM against FFmpeg's defaults",
                              voxadeo::bench::figure("%+.5f", ssim_ours - ssim_defaults), ">= -0.002",
                              ssim_ours - ssim_defaults >= -0.002);
  return ratio <= 0.70 && ssim_ours - ssim_defaults >= -0.002 ? 0 : 2;
}
