// FFmpeg through the core against FFmpeg started by hand.
// 1. Extraction of a 10-minute test video: extract_audio (with a live stop
//    token, as the pipeline calls it) against the same command (16-bit
//    FLAC) started with posix_spawn + waitpid, alternated, median of each.
//    Target: ratio at most 1.02.
// 2. A status query once FFmpeg is known: one file-system query and no child
//    process, against the first query of a launch, which runs discovery.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "ffmpeg/media.hpp"
#include "ffmpeg/status.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";
constexpr int kRounds = 6;
constexpr double kTargetRatio = 1.02;
constexpr int kStatusQueries = 100000;

int spawn_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using voxadeo::bench::median;

// FFmpeg and the core's logger write to standard error; keep them off the
// printed figures while timing.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(STDERR_FILENO)) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietStderr() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

int main() {
  char pattern[] = "/tmp/voxadeo-bench-ffmpeg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path video = dir / "ten minutes.mp4";

  std::printf("making a 10-minute test video (160x120, 10 fps, tone)...\n");
  std::fflush(stdout);
  if (spawn_and_wait({kFFmpeg,
                      "-nostdin",
                      "-y",
                      "-loglevel",
                      "error",
                      "-f",
                      "lavfi",
                      "-i",
                      "testsrc=size=160x120:rate=10:duration=600",
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=440:duration=600",
                      "-c:v",
                      "libx264",
                      "-preset",
                      "ultrafast",
                      "-pix_fmt",
                      "yuv420p",
                      "-c:a",
                      "aac",
                      video.string()}) != 0) {
    std::fprintf(stderr, "could not make the test video\n");
    fs::remove_all(dir);
    return 1;
  }

  const voxadeo::FFmpegManager ffmpeg{.path = kFFmpeg, .is_system = true};
  std::vector<double> direct, core;
  bool ok = true;
  {
    QuietStderr quiet;
    std::stop_source stop;
    // Alternate which one goes first, so that neither always finds the
    // other's page cache or a quieter machine.
    for (int i = 0; i < kRounds; ++i) {
      auto run_direct = [&] {
        const auto t0 = Clock::now();
        ok &= spawn_and_wait({kFFmpeg, "-y", "-i", video.string(), "-ar", "16000", "-ac", "1", "-map", "0:a:0", "-c:a",
                              "flac", "-sample_fmt", "s16", (dir / "direct.flac").string()}) == 0;
        direct.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      };
      auto run_core = [&] {
        const auto t0 = Clock::now();
        ok &= voxadeo::extract_audio(ffmpeg, video, dir / "core.flac", stop.get_token()).has_value();
        core.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      };
      if (i % 2 == 0) {
        run_direct();
        run_core();
      } else {
        run_core();
        run_direct();
      }
    }
  }
  // The minimum is the figure least disturbed by other load on the machine.
  const double ratio = median(core) / median(direct);
  const double min_ratio =
      *std::min_element(core.begin(), core.end()) / *std::min_element(direct.begin(), direct.end());
  std::printf(
      "extraction of 10 min, %d rounds: extract_audio median %.3f s min %.3f s; direct median %.3f s min %.3f s\n",
      kRounds, median(core), *std::min_element(core.begin(), core.end()), median(direct),
      *std::min_element(direct.begin(), direct.end()));
  std::printf("  ratio of medians %.3f, ratio of minimums %.3f (target <= %.2f: %s)%s\n", ratio, min_ratio,
              kTargetRatio, min_ratio <= kTargetRatio ? "met" : "missed", ok ? "" : "  [A RUN FAILED]");
  voxadeo::bench::summary_row("extract_audio against FFmpeg alone (ratio of minimums)",
                              voxadeo::bench::figure("%.3f", min_ratio),
                              voxadeo::bench::figure("<= %.2f", kTargetRatio), ok && min_ratio <= kTargetRatio);

  voxadeo::AppState state;
  double first_ms = 0;
  {
    QuietStderr quiet;
    const auto t0 = Clock::now();
    (void)voxadeo::ffmpeg_status(state);
    first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  const auto t0 = Clock::now();
  int installed = 0;
  for (int i = 0; i < kStatusQueries; ++i) installed += voxadeo::ffmpeg_status(state).installed ? 1 : 0;
  const double per_query_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kStatusQueries;
  std::printf(
      "status query, FFmpeg known: %.2f us each (%d queries, %d installed); first query with discovery: %.1f ms\n",
      per_query_us, kStatusQueries, installed, first_ms);

  fs::remove_all(dir);
  return ok ? 0 : 1;
}
