// A batch of four 60-second 720p videos (speech with pauses), SubRip and
// burn-in, against the loopback stand-in answering after the latencies of a
// hosted service (3 s per transcription, 0.8 s per chat answer), side by side
// with the sum of four single runs of the same videos measured in the same
// process. Target: the batch takes at most 0.75 x that sum.
// Then the peak memory (VmHWM) of a process running a batch of 50 short
// videos against one running a single run of one of them, each in a child
// process of its own. Target: within 20 MB.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/events.hpp"
#include "base/process.hpp"
#include "base/temp_folder.hpp"
#include "bench_support.hpp"
#include "core/batch.hpp"
#include "core/pipeline.hpp"
#include "support/standin.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// The test videos, the timed runs and the peak-memory children all get this one path, so every
// figure comes from the same FFmpeg.
constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";
constexpr int kVideos = 4;
constexpr int kSeconds = 60;
constexpr int kTranscriptionMs = 3000;
constexpr int kChatMs = 800;
constexpr int kShortVideos = 50;
// The two targets shape the printed rows only. A missed target still ends with exit code 0, while
// a failed run ends with 1.
constexpr double kTargetRatio = 0.75;
constexpr double kTargetExtraMb = 20.0;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Throws with the program's captured stderr when it ran and failed, or with the error from
// Process::run when there is no result at all.
void run(const fs::path& program, const std::vector<std::string>& args) {
  auto r = voxadeo::Process::run({.program = program,
                                  .args = args,
                                  .stdout_mode = voxadeo::OutputMode::Null,
                                  .stderr_mode = voxadeo::OutputMode::Capture});
  if (!r || !r->success()) throw std::runtime_error(program.string() + " failed: " + (r ? r->err : r.error().message));
}

// Speech with pauses: two phrases, each padded to 7 s, taking turns, under a
// test pattern of `size`.
fs::path spoken_video(const fs::path& dir, const std::string& name, const std::string& size, int seconds) {
  const fs::path video = dir / name;
  // The file's name is the only key of this cache: size, length, phrases and filter are not
  // compared. After changing any of them, change the name or delete the kept file, or the old
  // video is measured.
  if (fs::exists(video)) return video;
  std::printf("Making %s (%s, %d s, kept in %s)...\n", name.c_str(), size.c_str(), seconds, dir.c_str());
  fs::create_directories(dir);
  run("espeak-ng", {"-v", "en-us", "-s", "150", "-w", (dir / "a.wav").string(),
                    "Welcome back to the lecture. Today we look at the second chapter of the book."});
  run("espeak-ng", {"-v", "en-us", "-s", "150", "-w", (dir / "b.wav").string(),
                    "As you can see on this slide, the results are quite different from what we expected."});
  // FFmpeg writes under a working name and the rename comes last, so a run broken off halfway
  // leaves nothing under the final name that the check above would take for a finished video. The
  // name still ends in .mp4 because FFmpeg picks the container from it.
  const fs::path work = dir / (name + ".work.mp4");
  // The two padded phrases make a 14 s block that aloop repeats without end, so atrim is what ends
  // the sound: 60 s is four whole blocks and the first 4 s of a fifth. -y lets a leftover working
  // file be overwritten.
  run(kFFmpeg, {"-nostdin",
                "-loglevel",
                "error",
                "-y",
                "-f",
                "lavfi",
                "-i",
                "testsrc=size=" + size + ":rate=25:duration=" + std::to_string(seconds),
                "-i",
                (dir / "a.wav").string(),
                "-i",
                (dir / "b.wav").string(),
                "-filter_complex",
                "[1]apad=whole_dur=7[a];[2]apad=whole_dur=7[b];[a][b]concat=n=2:v=0:a=1,aloop=loop=-1:size=2000000000,"
                "atrim=duration=" +
                    std::to_string(seconds) + "[s]",
                "-map",
                "0:v",
                "-map",
                "[s]",
                "-c:v",
                "libx264",
                "-preset",
                "veryfast",
                "-pix_fmt",
                "yuv420p",
                "-c:a",
                "aac",
                work.string()});
  fs::rename(work, video);
  return video;
}

// Segments as a transcription of the talk would have them: one per phrase.
Json segments_of(int seconds) {
  Json segments = Json::array();
  // A segment is added only if its 5 s fit. For 60 s the starts are 0, 7, 14 and so on up to 49,
  // eight segments, as 56 + 5 = 61 is past the end. The step of 7 matches the padded length of a
  // phrase in spoken_video.
  for (int start = 0; start + 5 <= seconds; start += 7) {
    // Starts are multiples of 7, so those divisible by 14 (0, 14, 28, 42) carry the first phrase
    // and the ones between (7, 21, 35, 49) the second, in the order in which the sound has them.
    segments.push_back({{"start", start + 0.2},
                        {"end", start + 5.0},
                        {"text", start % 14 == 0 ? " Welcome back to the lecture. Today we look at the second chapter."
                                                 : " As you can see on this slide, the results are quite different."}});
  }
  return segments;
}

// The extra braces round each rule make the JSON library build an array holding one object, not
// the object alone. Parameters allow long delays for the timing part and short ones for the memory
// part.
Json service_script(int seconds, int transcription_ms, int chat_ms) {
  return {{"transcription_segments", segments_of(seconds)},
          {"responses",
           {{"transcriptions", {{{"action", "default"}, {"delay_ms", transcription_ms}, {"times", 0}}}},
            {"chat", {{{"action", "default"}, {"delay_ms", chat_ms}, {"times", 0}}}}}}};
}

// These must ask for the same outputs as the positional true, false, true given to process_video
// elsewhere in this bench; otherwise the batch and the single runs would do different work.
voxadeo::BatchOptions batch_options(const fs::path& out) {
  return {.output_dir = out.string(), .api_key = "sk-bench", .generate_srt = true, .burn_in = true};
}

// When each stage of one run began, in seconds from the run's start.
class StageClock final : public voxadeo::EventSink {
 public:
  void emit(std::string_view, const Json& payload) override {
    const std::string stage = payload.value("stage", "");
    // Only the first event of a stage is kept, so later events within the same stage do not move
    // its beginning.
    if (!at_.contains(stage)) at_[stage] = since(start_);
  }
  // Throws std::out_of_range if the run never reported that stage.
  double at(const std::string& stage) const { return at_.at(stage); }

 private:
  // Time zero is the construction of the object, so it has to be made right before its run, and a
  // new one for each run.
  Clock::time_point start_ = Clock::now();
  std::map<std::string, double> at_;
};

// The kernel gives the value in kB: strtod skips the blanks after the six characters of "VmHWM:"
// and stops at the unit, so 204800 kB becomes 200.0. Without such a line the answer is 0.0.
double peak_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0.0;
}

// Child mode: one run, or the batch of every video in `videos`; prints the
// process's peak resident memory in MB.
int measure_peak(const std::string& what, const fs::path& videos, const fs::path& out) {
  // spdlog's default logger writes to stdout, where child_peak expects a number first; the raised
  // level keeps informational lines out of it.
  spdlog::set_level(spdlog::level::warn);
  voxadeo::AppState state;
  state.set_ffmpeg({kFFmpeg, true});
  voxadeo::NullEventSink events;
  std::vector<std::string> paths;
  for (const auto& e : fs::directory_iterator(videos)) paths.push_back(e.path().string());
  // directory_iterator gives no fixed order. Sorting makes "one" take the same clip every time and
  // the batch keep the same sequence.
  std::ranges::sort(paths);
  // Only "one" selects the single run; any other word runs the batch.
  if (what == "one") {
    voxadeo::PipelineEnv env{state, events, voxadeo::real_stage_runners()};
    auto result = voxadeo::process_video({paths.front(), out.string(), "sk-bench", true, false, true}, env);
    if (!result) return 1;
  } else {
    voxadeo::BatchEnv env{state, events, voxadeo::real_batch_runners()};
    auto answer = voxadeo::process_batch(paths, batch_options(out), env);
    // A batch that lost some videos could show a lower peak than a full one, so anything short of
    // all of them fails the child, and child_peak then throws.
    if (!answer || (*answer)["succeeded"] != paths.size()) return 1;
  }
  std::printf("%.1f\n", peak_mb());
  return 0;
}

// VmHWM is the highest value of a process's whole life and does not fall when memory is released,
// so each measurement needs a fresh process. The four arguments here plus the program's name are
// the argc of 5 that main looks for.
double child_peak(const char* self, const std::string& what, const fs::path& videos, const fs::path& out) {
  auto r = voxadeo::Process::run({.program = self,
                                  .args = {"--peak", what, videos.string(), out.string()},
                                  .stdout_mode = voxadeo::OutputMode::Capture,
                                  .stderr_mode = voxadeo::OutputMode::Capture});
  if (!r || !r->success()) throw std::runtime_error("the " + what + " child failed: " + (r ? r->err : ""));
  return std::strtod(r->out.c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--peak") return measure_peak(argv[2], argv[3], argv[4]);
  spdlog::set_level(spdlog::level::warn);
  const fs::path media = fs::path(VOXADEO_BINARY_DIR) / "bench-media";
  const fs::path talk = spoken_video(media, "talk-720p-60s.mp4", "1280x720", kSeconds);
  const fs::path clip = spoken_video(media, "clip-320p-4s.mp4", "320x240", 4);
  auto scratch = voxadeo::TempFolder::create("voxadeo-bench-");
  if (!scratch) return 1;
  const fs::path dir = scratch->path();

  auto standin = voxadeo::testing::Standin::start();
  // The script is loaded before the first run, as the delays and segments in it are part of what
  // is timed.
  if (!standin || !standin->script(service_script(kSeconds, kTranscriptionMs, kChatMs))) {
    std::fprintf(stderr, "cannot start the stand-in\n");
    return 1;
  }
  ::setenv("VOXADEO_API_BASE_URL", standin->base_url().c_str(), 1);

  std::vector<std::string> videos;
  for (int i = 0; i < kVideos; ++i) {
    // Copies of one talk under different names, talk1.mp4 to talk4.mp4, give each run equal work
    // while their outputs can share one folder.
    const fs::path copy = dir / "in" / ("talk" + std::to_string(i + 1) + ".mp4");
    fs::create_directories(copy.parent_path());
    fs::copy_file(talk, copy);
    videos.push_back(copy.string());
  }

  voxadeo::AppState state;
  state.set_ffmpeg({kFFmpeg, true});
  voxadeo::NullEventSink events;

  std::printf(
      "%d single runs of a %d s 720p talk, SubRip + burn-in (%d ms per transcription, %d ms per chat answer):\n",
      kVideos, kSeconds, kTranscriptionMs, kChatMs);
  double sum = 0.0;
  // The least a batch that runs one FFmpeg job at a time can take: the first
  // video's way to its burn-in, then every burn-in and the other videos'
  // extractions one after another.
  double floor = 0.0;
  for (std::size_t v = 0; v < videos.size(); ++v) {
    const auto& video = videos[v];
    // Declared inside the loop because it keeps the first time of each stage; a shared clock would
    // answer with the first video's times for all of them.
    StageClock clock;
    voxadeo::PipelineEnv env{state, clock, voxadeo::real_stage_runners()};
    const auto t = Clock::now();
    auto result = voxadeo::process_video({video, (dir / "single").string(), "sk-bench", true, false, true}, env);
    const double took = since(t);
    if (!result) {
      std::fprintf(stderr, "process_video failed: %s\n", result.error().c_str());
      return 1;
    }
    // A stage lasts until the next one reports, so extraction ends where "transcribing" begins and
    // the burn-in ends at "done".
    const double extraction = clock.at("transcribing") - clock.at("extracting_audio");
    const double burn = clock.at("done") - clock.at("burning_subtitles");
    std::printf("  %s: %.2f s (extraction %.2f s, service %.2f s, burn-in %.2f s)\n",
                fs::path(video).filename().c_str(), took, extraction, clock.at("burning_subtitles") - extraction, burn);
    sum += took;
    // With made-up times of 1 s for extraction, burn-in starting at 10 s and lasting 5 s, the
    // first video adds 15 and the other three 6 each: a floor of 33 s against a sum of 60 s, ratio
    // 0.55.
    floor += burn + (v == 0 ? clock.at("burning_subtitles") : extraction);
  }
  auto log = standin->log();
  // Taken while the log holds the single runs, before the reset below. The division is a
  // whole-number one, and an unreadable log gives 0.
  const std::size_t requests_per_video = log ? (*log)["requests"].size() / kVideos : 0;

  if (!standin->reset() || !standin->script(service_script(kSeconds, kTranscriptionMs, kChatMs))) return 1;
  voxadeo::BatchEnv env{state, events, voxadeo::real_batch_runners()};
  const auto t = Clock::now();
  auto answer = voxadeo::process_batch(videos, batch_options(dir / "batch"), env);
  const double batch = since(t);
  // A batch with a failed video would finish sooner and flatter the ratio, so it ends the bench
  // instead.
  if (!answer || (*answer)["succeeded"] != kVideos) {
    std::fprintf(stderr, "the batch failed: %s\n", answer ? answer->dump().c_str() : answer.error().c_str());
    return 1;
  }
  log = standin->log();
  // -1 marks a log that could not be read, as 0 could be mistaken for a count.
  const int peak_requests = log ? (*log)["peak_concurrency"].get<int>() : -1;
  const double ratio = batch / sum;
  std::printf("  requests per video: %zu\n", requests_per_video);
  std::printf("  sum of the single runs:  %.2f s\n", sum);
  std::printf("  the batch of %d:          %.2f s (peak %d requests in flight)\n", kVideos, batch, peak_requests);
  std::printf("  ratio:                   %.3f (target at most %.2f)\n", ratio, kTargetRatio);
  std::printf("  floor with one FFmpeg job at a time: %.2f s, ratio %.3f (the burn-ins as measured above)\n", floor,
              floor / sum);
  voxadeo::bench::summary_row("batch of 4 x 60 s over the sum of single runs", voxadeo::bench::figure("%.3f", ratio),
                              "<= 0.75", ratio <= kTargetRatio);

  // Peak memory: short videos, short latencies.
  if (!standin->reset() || !standin->script(service_script(4, 50, 20))) return 1;
  // measure_peak takes every entry of the folder it is given, so the clips need one with nothing
  // else in it.
  const fs::path shorts = dir / "shorts";
  fs::create_directories(shorts);
  for (int i = 0; i < kShortVideos; ++i) {
    char name[32];
    // Two digits make the sorted order of names the numeric one, clip01 to clip50.
    std::snprintf(name, sizeof name, "clip%02d.mp4", i + 1);
    fs::copy_file(clip, shorts / name);
  }
  // Both children get the same folder and differ only in the word and in where they write, so the
  // difference between their peaks comes from batch against single run.
  const double one = child_peak(argv[0], "one", shorts, dir / "peak-one");
  const auto batch_start = Clock::now();
  const double many = child_peak(argv[0], "batch", shorts, dir / "peak-batch");
  const double batch_s = since(batch_start);
  std::printf("Peak memory (VmHWM), SubRip + burn-in of a 4 s clip:\n");
  std::printf("  one run:                 %.1f MB\n", one);
  std::printf("  a batch of %d:           %.1f MB (%.1f s)\n", kShortVideos, many, batch_s);
  std::printf("  difference:              %+.1f MB (target within %.0f MB)\n", many - one, kTargetExtraMb);
  voxadeo::bench::summary_row("peak memory, batch of 50 short videos over one run",
                              voxadeo::bench::figure("%+.1f MB", many - one), "<= 20 MB", many - one <= kTargetExtraMb);
  return 0;
}
