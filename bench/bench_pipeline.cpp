// process_video on a 60-second video with all three outputs, against the
// loopback stand-in answering after fixed latencies, side by side with the
// sum of its parts measured in the same run: the two FFmpeg commands run
// directly, plus the stand-in's latencies along the run's critical path.
// Prints the overhead; the target is at most 5 %.

#include <algorithm>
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
#include "core/pipeline.hpp"
#include "ffmpeg/media.hpp"
#include "support/standin.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using voxadeo::Process;

// 24 segments spaced 2.5 s apart fill exactly the 60 seconds of the test video. Changing the count
// means changing the video's duration and the direct subtitle file with it.
constexpr int kSegments = 24;  // one every 2.5 s
constexpr int kTranscriptionMs = 400;
constexpr int kChatMs = 60;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Waits for the command to end and discards its output. A failure throws, so an aborted command
// can't be recorded as a fast one.
void run_ffmpeg(const std::vector<std::string>& args) {
  auto r = Process::run({.program = "/usr/bin/ffmpeg",
                         .args = args,
                         .stdout_mode = voxadeo::OutputMode::Null,
                         .stderr_mode = voxadeo::OutputMode::Null});
  if (!r || !r->success()) throw std::runtime_error("ffmpeg failed");
}

using voxadeo::bench::median;

}  // namespace

int main() {
  auto scratch = voxadeo::TempFolder::create("voxadeo-bench-");
  if (!scratch) return 1;
  const fs::path dir = scratch->path();
  const fs::path video = dir / "talk.mp4";
  std::printf("Making a 60-second 640x360 test video...\n");
  // The picture and the tone are generated by FFmpeg itself, so the benchmark needs no sample
  // file. It is made once, before any timing, and every round reads the same video.
  run_ffmpeg({"-nostdin",  "-y",
              "-f",        "lavfi",
              "-i",        "testsrc=size=640x360:rate=25:duration=60",
              "-f",        "lavfi",
              "-i",        "sine=frequency=300:duration=60",
              "-c:v",      "libx264",
              "-preset",   "veryfast",
              "-pix_fmt",  "yuv420p",
              "-c:a",      "aac",
              "-shortest", video.string()});

  Json segments = Json::array();
  // Each segment lasts 2.4 s and leaves a gap of 0.1 s before the next. The last one runs from
  // 57.5 to 59.9 s, still inside the video.
  for (int i = 0; i < kSegments; ++i) {
    segments.push_back({{"start", i * 2.5},
                        {"end", i * 2.5 + 2.4},
                        {"text", " Sentence number " + std::to_string(i) + " of the talk."}});
  }
  const Json script = {{"transcription_segments", segments},
                       {"responses",
                        {{"transcriptions", {{{"action", "default"}, {"delay_ms", kTranscriptionMs}, {"times", 0}}}},
                         {"translation", {{{"action", "default"}, {"delay_ms", kChatMs}, {"times", 0}}}},
                         {"review", {{{"action", "default"}, {"delay_ms", kChatMs}, {"times", 0}}}}}}};
  auto standin = voxadeo::testing::Standin::start();
  if (!standin || !standin->script(script)) {
    std::fprintf(stderr, "cannot start the stand-in\n");
    return 1;
  }
  ::setenv("VOXADEO_API_BASE_URL", standin->base_url().c_str(), 1);

  // Critical path of the service: one transcription, the translations three
  // at a time, one review request per batch of 40.
  const int review_batches = (kSegments + 39) / 40;
  // Both divisions round up, since a partly filled group still costs a full answer. For 24
  // segments that is 400 ms for the transcription, 8 groups of three at 60 ms and 1 review batch
  // at 60 ms: 940 ms, or 0.94 s.
  const double service_s = (kTranscriptionMs + ((kSegments + 2) / 3) * kChatMs + review_batches * kChatMs) / 1000.0;

  // A subtitle file like the run's, for the direct burn.
  const fs::path srt = dir / "direct.srt";
  {
    std::FILE* f = std::fopen(srt.c_str(), "w");
    for (int i = 0; i < kSegments; ++i) {
      // Times are computed in whole milliseconds to avoid rounding trouble. For i = 1 the cue runs
      // from 2500 to 4900 ms, written 00:00:02,500 --> 00:00:04,900. The minutes are fixed at 00,
      // so cues must end before the first minute is over.
      std::fprintf(f, "%d\n00:00:%02d,%03d --> 00:00:%02d,%03d\nFR: Phrase numéro %d de la présentation.\n\n", i + 1,
                   (i * 2500) / 1000 % 60, (i * 2500) % 1000, (i * 2500 + 2400) / 1000 % 60, (i * 2500 + 2400) % 1000,
                   i);
    }
    std::fclose(f);
  }
  // The filter, like the encoder arguments below, comes from the application's own functions, so
  // the direct burn follows any change made to them.
  const std::string filter = voxadeo::build_burn_in_filter(srt);

  std::vector<double> pipeline_s, parts_s, extract_s, burn_s;
  for (int round = 0; round < kRounds; ++round) {
    // The parts, run directly.
    auto t = Clock::now();
    // Takes the first audio track only and turns it into 16 kHz, mono, 16-bit FLAC.
    run_ffmpeg({"-y", "-i", video.string(), "-ar", "16000", "-ac", "1", "-map", "0:a:0", "-c:a", "flac", "-sample_fmt",
                "s16", (dir / "direct.flac").string()});
    extract_s.push_back(seconds_since(t));
    t = Clock::now();
    std::vector<std::string> burn = {"-y", "-i", video.string(), "-vf", filter};
    for (const auto& arg : voxadeo::burn_in_video_encoding()) burn.push_back(arg);
    // FFmpeg applies output options to the file named after them, so the path must remain the last
    // argument.
    burn.insert(burn.end(), {"-c:a", "aac", "-b:a", "192k", (dir / "direct.mp4").string()});
    run_ffmpeg(burn);
    burn_s.push_back(seconds_since(t));
    // The service share is the computed constant, as no request is made in this part. The three
    // are simply added, which supposes that extraction, service and burn-in follow one another.
    parts_s.push_back(extract_s.back() + burn_s.back() + service_s);

    // The whole run.
    voxadeo::AppState state;
    // The state is new in each round, so nothing is carried over from the previous one, and it
    // names the same FFmpeg binary as the direct commands.
    state.set_ffmpeg({"/usr/bin/ffmpeg", true});
    voxadeo::NullEventSink events;
    voxadeo::PipelineEnv env{state, events, voxadeo::real_stage_runners()};
    // A folder per round keeps a run from meeting the files of an earlier one.
    const fs::path out = dir / ("out" + std::to_string(round));
    t = Clock::now();
    auto result = voxadeo::process_video({video.string(), out.string(), "sk-bench", true, true, true}, env);
    pipeline_s.push_back(seconds_since(t));
    if (!result) {
      std::fprintf(stderr, "process_video failed: %s\n", result.error().c_str());
      return 1;
    }
  }

  // The medians of the two sides are taken separately and then compared: 5.20 s against 5.00 s
  // gives +4.0 %. A run quicker than its parts shows a minus sign.
  const double whole = median(pipeline_s);
  const double parts = median(parts_s);
  std::printf("process_video, 60 s video, SRT + VTT + burn-in, %d segments, %d rounds (medians):\n", kSegments,
              kRounds);
  std::printf("  extraction run directly:  %.3f s\n", median(extract_s));
  std::printf("  burn-in run directly:     %.3f s\n", median(burn_s));
  std::printf("  service critical path:    %.3f s (%d ms transcription, %d ms per chat answer)\n", service_s,
              kTranscriptionMs, kChatMs);
  std::printf("  sum of the parts:         %.3f s\n", parts);
  std::printf("  process_video:            %.3f s\n", whole);
  std::printf("  overhead:                 %+.1f %% (target at most 5 %%)\n", (whole / parts - 1.0) * 100.0);
  voxadeo::bench::summary_row("process_video over the sum of its parts",
                              voxadeo::bench::figure("%+.1f %%", (whole / parts - 1.0) * 100.0), "<= 5 %",
                              whole / parts - 1.0 <= 0.05);
  // A missed target doesn't change the exit code; it shows only in the printed figures and the
  // summary row.
  return 0;
}
