// The burn-in's look: how long the preview of one frame takes on a 1080p,
// 60-second video at its middle (target under 1 s), and `burn` of an
// existing SubRip file against the burn-in stage of a full run on the same
// video and cues (target: at most 1.02 x its time). Rounds alternate; the
// medians are compared.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/events.hpp"
#include "base/process.hpp"
#include "base/temp_folder.hpp"
#include "bench_support.hpp"
#include "core/subtitle_burn.hpp"
#include "ffmpeg/media.hpp"
#include "subtitles/subrip_file.hpp"
#include "subtitles/writers.hpp"
#include "types/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using voxadeo::bench::figure;
using voxadeo::bench::median;
using voxadeo::bench::summary_row;

constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";
// The preview and the stage get this value directly, `burn` gets it through AppState, so both
// sides of the comparison use the same FFmpeg.
const voxadeo::FFmpegManager kSystemFFmpeg{.path = kFFmpeg, .is_system = true};

// The clip is made outside the timed parts, hence the fastest preset. -shortest ends the file with
// the shorter of the two generated streams.
void make_video(const fs::path& out, int seconds) {
  auto r = voxadeo::Process::run(
      {.program = kFFmpeg,
       .args =
           {"-nostdin",  "-loglevel", "error",   "-y",
            "-f",        "lavfi",     "-i",      "testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(seconds),
            "-f",        "lavfi",     "-i",      "sine=frequency=440:duration=" + std::to_string(seconds),
            "-c:v",      "libx264",   "-preset", "ultrafast",
            "-pix_fmt",  "yuv420p",   "-c:a",    "aac",
            "-shortest", out.string()},
       .stdout_mode = voxadeo::OutputMode::Null,
       .stderr_mode = voxadeo::OutputMode::Capture});
  if (!r || !r->success()) throw std::runtime_error("cannot make the test video");
}

// One cue every 3 s, two lines each, as a translation gives them.
std::vector<voxadeo::TranslatedSegment> segments(int seconds) {
  std::vector<voxadeo::TranslatedSegment> out;
  // A cue is added only if its whole 3 s slot fits. For 10 s the starts are 0, 3 and 6, as 9 + 3 =
  // 12 is past the end; each cue ends 2.5 s after its start, which leaves half a second without
  // text before the next.
  for (int t = 0; t + 3 <= seconds; t += 3) {
    out.push_back({static_cast<double>(t), t + 2.5, "Hello",
                   "Une phrase de sous-titre assez longue pour tenir sur deux lignes, numéro " + std::to_string(t)});
  }
  return out;
}

// An exception from the work passes straight through, so a failed round ends the bench and never
// adds a time to the median.
template <class F>
double seconds_of(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void preview_time(const fs::path& dir) {
  const fs::path video = dir / "long1080.mp4";
  make_video(video, 60);
  const fs::path srt = dir / "preview.srt";
  // Times are in milliseconds: the one cue covers the whole 60 s video, so the frame asked for at
  // 30 s has text to draw.
  const std::vector<voxadeo::SubRipCue> cues = {{0, 60000, "Aperçu des sous-titres\nincrustés dans la vidéo"}};
  if (!voxadeo::write_subrip_file(cues, srt)) throw std::runtime_error("cannot write the SubRip file");
  const voxadeo::BurnInStyle look{voxadeo::SubtitleSize::large, voxadeo::SubtitlePosition::top,
                                  voxadeo::SubtitleBackground::box};
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    times.push_back(seconds_of([&] {
      // 30.0 is the middle of the 60 s video made above; the two numbers, and the end of the cue,
      // have to change together.
      auto frame = voxadeo::render_burn_in_frame(kSystemFFmpeg, video, srt, 30.0, look);
      if (!frame) throw std::runtime_error(frame.error().message);
    }));
  }
  // The median of five keeps one slow round, such as the first with cold file caches, from
  // deciding the figure.
  const double t = median(times);
  std::printf("preview, 1080p 60 s video at 30 s: %.3f s (median of 5; target < 1 s)\n", t);
  summary_row("burn-in preview, 1080p at the middle", figure("%.3f s", t), "< 1 s", t < 1.0);
}

void burn_against_stage(const fs::path& dir) {
  constexpr int kSeconds = 10;
  const fs::path video = dir / "clip1080.mp4";
  make_video(video, kSeconds);
  // Both SubRip files below come from this one list, so the two burn-ins have the same cues to
  // draw.
  const auto translated = segments(kSeconds);
  // The run's burn-in stage draws from the copy the pipeline writes for it;
  // `burn` from the person's SubRip file (here the run's own SubRip output).
  const fs::path stage_srt = dir / "stage.srt";
  const fs::path user_srt = dir / "mine.srt";
  // Both files are written before any clock starts; their cost belongs to neither side.
  if (!voxadeo::generate_burn_in_srt(translated, stage_srt) || !voxadeo::generate_srt(translated, user_srt)) {
    throw std::runtime_error("cannot write the SubRip files");
  }
  voxadeo::AppState state;
  state.set_ffmpeg(kSystemFFmpeg);
  voxadeo::NullEventSink events;
  std::vector<double> stage, burn;
  // Each round times the stage and then `burn`, so a slow drift of the machine touches both
  // medians alike instead of falling on one side.
  for (int round = 0; round < 3; ++round) {
    stage.push_back(seconds_of([&] {
      if (!voxadeo::burn_subtitles(kSystemFFmpeg, video, stage_srt, dir / "stage.mp4")) {
        throw std::runtime_error("the stage's burn-in failed");
      }
    }));
    burn.push_back(seconds_of([&] {
      // Each round gets a folder of its own, out0 to out2, so `burn` does not meet the output of
      // an earlier round.
      const fs::path out = dir / ("out" + std::to_string(round));
      voxadeo::BurnEnv env{state, events};
      auto done = voxadeo::burn_existing_subtitles(
          {.video_path = video, .subtitles_path = user_srt, .output_dir = out, .burn_in = true}, env);
      if (!done) throw std::runtime_error(done.error());
    }));
  }
  // `burn` includes whatever it does around the encoding, which is what the ratio shows: 5.10 s
  // against 5.00 s is 1.02 and still passes.
  const double ratio = median(burn) / median(stage);
  std::printf("burn of an existing .srt: %.2f s; burn-in stage of a run: %.2f s; ratio %.3f (target <= 1.02)\n",
              median(burn), median(stage), ratio);
  summary_row("burn of an existing .srt / a run's burn-in stage", figure("%.3f", ratio), "<= 1.02", ratio <= 1.02);
}

}  // namespace

// The exit code tells only whether the measurements could be made: 1 for any exception thrown
// above, 0 even when a target is missed.
int main() {
  try {
    auto dir = voxadeo::TempFolder::create("voxadeo-bench-look-");
    if (!dir) throw std::runtime_error(dir.error().message);
    preview_time(dir->path());
    burn_against_stage(dir->path());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_burn_look: %s\n", e.what());
    return 1;
  }
}
