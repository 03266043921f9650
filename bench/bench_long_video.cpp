// A two-hour video (a tiny picture, speech with pauses) end to end against
// the loopback stand-in, which refuses uploads over the default limit and
// takes a fixed time per transcription. Prints the pieces and their sizes,
// and process_video's wall time against the critical path measured in the
// same run: extraction + silence detection + the slowest chain of piece
// transcriptions at three at once + translation. Targets: wall time at most
// 1.10 x that path; silence detection at most 0.25 x the extraction.
// The machine this runs on is shared, so the extraction's figures are
// medians of alternated rounds, given both as wall time and as FFmpeg's own
// CPU time (which others' load moves far less), and the whole run is the
// median of three. The video is made once and kept under the build folder.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/events.hpp"
#include "base/process.hpp"
#include "base/temp_folder.hpp"
#include "bench_support.hpp"
#include "config/service_config.hpp"
#include "core/pipeline.hpp"
#include "ffmpeg/audio_pieces.hpp"
#include "ffmpeg/media.hpp"
#include "kairo/client.hpp"
#include "support/standin.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";
constexpr int kSeconds = 2 * 3600;
constexpr int kTranscriptionMs = 3000;  // the service's time per piece
constexpr double kAnswerEvery = 5.0;    // seconds per answered segment

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds (user + system) of the children waited for so far.
double children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

using voxadeo::bench::median;

void run(const fs::path& program, const std::vector<std::string>& args) {
  auto r = voxadeo::Process::run({.program = program,
                                  .args = args,
                                  .stdout_mode = voxadeo::OutputMode::Null,
                                  .stderr_mode = voxadeo::OutputMode::Capture});
  if (!r || !r->success()) throw std::runtime_error(program.string() + " failed: " + (r ? r->err : r.error().message));
}

fs::path two_hour_video() {
  const fs::path dir = fs::path(VOXADEO_BINARY_DIR) / "bench-media";
  const fs::path video = dir / "two-hours.mp4";
  if (fs::exists(video)) return video;
  std::printf("Making a two-hour test video (once, kept in %s)...\n", dir.c_str());
  fs::create_directories(dir);
  run("espeak-ng", {"-v", "en-us", "-s", "150", "-w", (dir / "a.wav").string(),
                    "Welcome back to the lecture. Today we look at the second chapter of the book."});
  run("espeak-ng", {"-v", "en-us", "-s", "150", "-w", (dir / "b.wav").string(),
                    "As you can see on this slide, the results are quite different from what we expected."});
  // Each phrase padded to 7 s (speech, then a pause), taking turns.
  const fs::path work = dir / "two-hours.work.mp4";
  run(kFFmpeg, {"-nostdin",
                "-loglevel",
                "error",
                "-y",
                "-f",
                "lavfi",
                "-i",
                "color=c=gray:size=64x48:rate=1:duration=" + std::to_string(kSeconds),
                "-i",
                (dir / "a.wav").string(),
                "-i",
                (dir / "b.wav").string(),
                "-filter_complex",
                "[1]apad=whole_dur=7[a];[2]apad=whole_dur=7[b];[a][b]concat=n=2:v=0:a=1,aloop=loop=-1:size=2000000000,"
                "atrim=duration=" +
                    std::to_string(kSeconds) + "[s]",
                "-map",
                "0:v",
                "-map",
                "[s]",
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-c:a",
                "aac",
                "-b:a",
                "48k",
                work.string()});
  fs::rename(work, video);
  return video;
}

// Pieces taken in order by three workers, each as soon as one is free.
double makespan_of_three(const std::vector<double>& times) {
  std::vector<double> free_at(3, 0.0);
  for (double t : times) {
    auto first = std::min_element(free_at.begin(), free_at.end());
    *first += t;
  }
  return *std::max_element(free_at.begin(), free_at.end());
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);  // one log line per segment otherwise
  const fs::path video = two_hour_video();
  auto scratch = voxadeo::TempFolder::create("voxadeo-bench-");
  if (!scratch) return 1;
  const fs::path dir = scratch->path();

  const Json script = {
      {"upload_limit_bytes", voxadeo::config::kMaxUploadBytes},
      {"segments_from_audio", kAnswerEvery},
      {"responses", {{"transcriptions", {{{"action", "default"}, {"delay_ms", kTranscriptionMs}, {"times", 0}}}}}}};
  auto standin = voxadeo::testing::Standin::start();
  if (!standin || !standin->script(script)) {
    std::fprintf(stderr, "cannot start the stand-in\n");
    return 1;
  }
  ::setenv("VOXADEO_API_BASE_URL", standin->base_url().c_str(), 1);
  ::unsetenv(voxadeo::config::kMaxUploadEnv.data());
  const voxadeo::FFmpegManager ffmpeg{kFFmpeg, true};

  // The parts, one after the other. The silence detection runs inside the
  // extraction: its cost is what it adds to the extraction alone (the
  // median of alternated rounds), plus reading the frames and the report.
  const fs::path audio = dir / "audio.flac";
  std::vector<double> plain_s, with_s, plain_cpu, with_cpu;
  for (int round = 0; round < 5; ++round) {
    const auto plain = [&] {
      const auto t0 = Clock::now();
      const double c0 = children_cpu();
      if (!voxadeo::extract_audio(ffmpeg, video, dir / "plain.flac")) throw std::runtime_error("extraction failed");
      plain_s.push_back(since(t0));
      plain_cpu.push_back(children_cpu() - c0);
    };
    const auto with = [&] {
      const auto t0 = Clock::now();
      const double c0 = children_cpu();
      if (!voxadeo::extract_audio(ffmpeg, video, audio, {}, {}, voxadeo::silences_beside(audio))) {
        throw std::runtime_error("extraction failed");
      }
      with_s.push_back(since(t0));
      with_cpu.push_back(children_cpu() - c0);
    };
    if (round % 2 == 0) {
      plain();
      with();
    } else {
      with();
      plain();
    }
  }
  const double extraction = median(plain_s);
  const double extraction_cpu = median(plain_cpu);
  const double added_cpu = std::max(0.0, median(with_cpu) - extraction_cpu);
  auto t = Clock::now();
  auto layout = voxadeo::scan_audio(ffmpeg, audio);
  const double reading = since(t);
  const double added = std::max(0.0, median(with_s) - extraction);
  const double detection = added + reading;
  if (!layout) {
    std::fprintf(stderr, "scan failed: %s\n", layout.error().message.c_str());
    return 1;
  }
  const std::uint64_t limit = voxadeo::config::kMaxUploadBytes;
  const std::uint64_t budget = limit - voxadeo::kPieceHeaderBytes;
  const auto spans = voxadeo::plan_pieces(*layout, 0, layout->samples, budget);
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < spans.size(); ++i) paths.push_back(dir / ("piece-" + std::to_string(i) + ".flac"));
  t = Clock::now();
  if (!voxadeo::write_pieces(audio, *layout, spans, paths)) return 1;
  const double cutting = since(t);

  auto client = voxadeo::KairoClient::create("sk-bench");
  if (!client) return 1;
  std::vector<double> piece_times;
  std::vector<voxadeo::TranscriptionSegment> joined;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    t = Clock::now();
    auto segments = client->transcribe_audio(paths[i]);
    piece_times.push_back(since(t));
    if (!segments) {
      std::fprintf(stderr, "piece %zu: %s\n", i, segments.error().text().c_str());
      return 1;
    }
    const double offset = static_cast<double>(spans[i].start) / layout->sample_rate;
    for (auto& s : *segments) joined.push_back({s.start + offset, s.end + offset, s.text});
  }
  const double chain = makespan_of_three(piece_times);
  t = Clock::now();
  auto translated = client->translate_segments(joined);
  const double translation = since(t);
  if (!translated) return 1;
  const double critical = extraction + detection + chain + translation;

  // The whole run, three times.
  std::vector<double> walls;
  for (int round = 0; round < 3; ++round) {
    voxadeo::AppState state;
    state.set_ffmpeg(ffmpeg);
    voxadeo::NullEventSink events;
    voxadeo::PipelineEnv env{state, events, voxadeo::real_stage_runners()};
    t = Clock::now();
    auto result = voxadeo::process_video({video.string(), (dir / "out").string(), "sk-bench", true, false, false}, env);
    walls.push_back(since(t));
    if (!result) {
      std::fprintf(stderr, "process_video failed: %s\n", result.error().c_str());
      return 1;
    }
  }
  const double wall = median(walls);

  std::printf("Two-hour video, default upload limit %.1f MB, %d ms per transcription, %zu segments:\n",
              static_cast<double>(limit) / 1e6, kTranscriptionMs, joined.size());
  std::printf("  audio: %.1f MB\n", static_cast<double>(fs::file_size(audio)) / 1e6);
  std::printf("  pieces: %zu:", paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::printf(" %.2f MB (%.0f s)", static_cast<double>(fs::file_size(paths[i])) / 1e6,
                static_cast<double>(spans[i].end - spans[i].start) / layout->sample_rate);
  }
  std::printf("\n");
  std::printf("  extraction:          %.2f s\n", extraction);
  std::printf("  extraction noting the silences: %.2f s\n", median(with_s));
  std::printf(
      "  silence detection:   %.2f s (%.2f s added to the extraction + %.2f s reading the frames and the\n"
      "                       report; %.2f x extraction, target at most 0.25)\n",
      detection, added, reading, detection / extraction);
  std::printf("  in FFmpeg's CPU time: extraction %.2f s, the detector adds %.2f s; with the reading, %.2f x\n",
              extraction_cpu, added_cpu, (added_cpu + reading) / extraction_cpu);
  std::printf("  cutting the pieces:  %.2f s (frames copied; on the run's path, not in the critical path below)\n",
              cutting);
  std::printf("  slowest chain of piece transcriptions, three at once: %.2f s\n", chain);
  std::printf("  translation:         %.2f s\n", translation);
  std::printf("  critical path:       %.2f s\n", critical);
  std::printf(
      "  process_video:       %.2f s (%.3f x the critical path, target at most 1.10; runs %.2f, %.2f, %.2f s)\n", wall,
      wall / critical, walls[0], walls[1], walls[2]);
  voxadeo::bench::summary_row("silence detection against the extraction",
                              voxadeo::bench::figure("%.2f", detection / extraction), "<= 0.25",
                              detection / extraction <= 0.25);
  voxadeo::bench::summary_row("two-hour process_video against the critical path",
                              voxadeo::bench::figure("%.3f", wall / critical), "<= 1.10", wall / critical <= 1.10);
  return 0;
}
