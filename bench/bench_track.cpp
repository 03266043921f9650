// The video with a French subtitle track against the burn-in, on the same
// 60-second 1080p clip with the same subtitles, in one run: the burn-in once
// (it is the long one), the track over several rounds (median). Target: the
// track takes at most 0.05 x the burn-in's time.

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

// The same binary makes the clip and serves both timed operations, so the ratio compares two ways
// of working and not two FFmpeg builds.
constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";
// The subtitle loop writes one cue for every two seconds, so 60 gives 30 cues. The bit rate
// printed at the end also divides by this length.
constexpr int kClipSeconds = 60;
// An odd count gives the median a true middle: with 5 rounds it takes index 5 / 2 = 2, the third
// smallest time.
constexpr int kTrackRounds = 5;
constexpr double kTarget = 0.05;

// An empty result means the process could not be run, so the message comes from the error; an
// unsuccessful exit is explained by the child's captured standard error instead.
void run_ffmpeg(const std::vector<std::string>& args) {
  auto r = voxadeo::Process::run({.program = kFFmpeg,
                                  .args = args,
                                  .stdout_mode = voxadeo::OutputMode::Null,
                                  .stderr_mode = voxadeo::OutputMode::Capture});
  if (!r || !r->success()) throw std::runtime_error("ffmpeg failed: " + (r ? r->err : r.error().message));
}

// The clock is monotonic, so a change of the system time during the long burn-in cannot distort
// the figure.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

// Exit code 0 means the target was met, 1 that a measured step could not be done, and 2 that both
// were timed but the track took too large a share.
int main() {
  auto scratch = voxadeo::TempFolder::create("voxadeo-bench-");
  if (!scratch) return 1;
  const fs::path dir = scratch->path();
  const fs::path source = dir / "source.mp4";
  std::printf("Making a %d-second 1920x1080 clip...\n", kClipSeconds);
  // About the bit rate of a camera or phone file (10-20 Mbit/s): the copy's
  // time is mostly reading and writing it.
  run_ffmpeg({"-nostdin",  "-y",
              "-f",        "lavfi",
              "-i",        "testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(kClipSeconds),
              "-f",        "lavfi",
              "-i",        "sine=frequency=300:duration=" + std::to_string(kClipSeconds),
              "-c:v",      "libx264",
              "-preset",   "ultrafast",
              "-crf",      "18",
              "-pix_fmt",  "yuv420p",
              "-c:a",      "aac",
              "-shortest", source.string()});
  const fs::path srt = dir / "subtitles.srt";
  {
    std::FILE* f = std::fopen(srt.c_str(), "w");
    // Cue i runs from second 2i to 2i + 1.9, so cues never overlap: the last, i = 29, spans
    // 00:58,000 to 00:59,900, inside the clip. SubRip numbering starts at 1, hence i + 1, while
    // the text carries i itself.
    for (int i = 0; i < kClipSeconds / 2; ++i) {
      std::fprintf(f,
                   "%d\n00:%02d:%02d,000 --> 00:%02d:%02d,900\nFR: Phrase numéro %d de la présentation,\nsur deux "
                   "lignes.\n\n",
                   i + 1, i * 2 / 60, i * 2 % 60, (i * 2 + 1) / 60, (i * 2 + 1) % 60, i);
    }
    std::fclose(f);
  }
  // Decimal megabytes, so that times 8 and divided by the seconds gives Mbit/s directly: 120 MB
  // over 60 s is 16 Mbit/s.
  const double megabytes = static_cast<double>(fs::file_size(source)) / 1e6;

  const voxadeo::FFmpegManager ffmpeg{kFFmpeg, true};
  std::printf("Burning in...\n");
  auto start = Clock::now();
  if (!voxadeo::burn_subtitles(ffmpeg, source, srt, dir / "burned.mp4")) {
    std::fprintf(stderr, "burn_subtitles failed\n");
    return 1;
  }
  // Taken before anything else is done, because start is reused by the rounds below.
  const double burn_s = seconds_since(start);

  std::vector<double> track_s;
  for (int round = 0; round < kTrackRounds; ++round) {
    // A separate name for each round, so that no round writes over the output of an earlier one.
    const fs::path out = dir / ("track-" + std::to_string(round) + "_piste.mp4");
    start = Clock::now();
    auto made = voxadeo::add_subtitle_track(ffmpeg, source, srt, out);
    if (!made) {
      std::fprintf(stderr, "add_subtitle_track failed: %s\n", made.error().message.c_str());
      return 1;
    }
    // The time is taken before the output is deleted, so the deletion does not count. The file
    // removed is the one the call reports in its result.
    track_s.push_back(seconds_since(start));
    fs::remove(*made);
  }

  const double track = voxadeo::bench::median(track_s);
  // With a burn-in of 40 s, a median track time of 2 s gives 0.05, which still meets the target
  // since the comparison includes equality.
  const double ratio = track / burn_s;
  std::printf("Video with a subtitle track against the burn-in, %d s 1080p clip (%.1f MB, %.1f Mbit/s):\n",
              kClipSeconds, megabytes, megabytes * 8.0 / kClipSeconds);
  std::printf("  burn-in (%s): %.2f s\n", "libx264 veryfast", burn_s);
  std::printf("  subtitle track (streams copied), median of %d: %.3f s\n", kTrackRounds, track);
  std::printf("  time ratio: %.4f (target at most %.2f)\n", ratio, kTarget);
  return ratio <= kTarget ? 0 : 2;
}
