// "Sur cet ordinateur" against the same engines started by hand and chosen
// as "Personnalisé" (both asked the same grouped, schema-held requests), in
// one process, rounds alternated: the second run of a batch (the engines
// already up) should cost no more (ratio at most 1.05).
// Also printed: the engines' start time, the peak memory of this process
// while they run and of each engine. Needs scripts/real-servers.sh prepare.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/events.hpp"
#include "base/process.hpp"
#include "base/temp_folder.hpp"
#include "bench_support.hpp"
#include "core/pipeline.hpp"
#include "engines/local_engines.hpp"
#include "real_servers/real_servers.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using voxadeo::bench::median;

// Times process_video on one short clip under two service choices and compares the medians. main
// first builds a scratch folder with links to the engines and the files naming the models, and
// points the environment at it before any engine or pipeline is used. It then times the engines'
// start separately, makes one run that stays out of the medians, starts the second pair of servers
// and alternates the rounds. Peak memory is read last, after all the runs.
constexpr int kRounds = 5;
constexpr double kTargetRatio = 1.05;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// VmHWM of a process, in MB.
double peak_mb(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives this figure in kB, and stod skips the blanks before the number and stops at
    // the unit: 2048 kB becomes 2.0. If the file cannot be read or has no such line, the result is
    // 0.
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

void run_ffmpeg(const std::vector<std::string>& args) {
  auto r = voxadeo::Process::run({.program = "/usr/bin/ffmpeg",
                                  .args = args,
                                  .stdout_mode = voxadeo::OutputMode::Null,
                                  .stderr_mode = voxadeo::OutputMode::Null});
  if (!r || !r->success()) throw std::runtime_error("ffmpeg failed");
}

// Builds a new state and event sink for each run, so what later runs gain comes from what outlives
// them, such as engines already up. A failed run throws and so never enters the medians.
double one_run(const voxadeo::ServiceChoice& choice, const fs::path& video, const fs::path& out) {
  voxadeo::AppState state;
  state.set_ffmpeg({"/usr/bin/ffmpeg", true});
  voxadeo::NullEventSink events;
  voxadeo::PipelineEnv env{state, events, voxadeo::real_stage_runners(choice)};
  const auto start = Clock::now();
  auto result = voxadeo::process_video(
      {.video_path = video.string(), .output_dir = out.string(), .api_key = "bench-key", .generate_srt = true}, env);
  const double took = seconds_since(start);
  if (!result) throw std::runtime_error("run failed: " + result.error());
  return took;
}

}  // namespace

int main() {
  auto files = voxadeo::testing::real_server_files();
  if (!files) {
    std::fprintf(stderr, "%s\n", files.error().message.c_str());
    return 1;
  }
  auto scratch = voxadeo::TempFolder::create("voxadeo-bench-");
  if (!scratch) return 1;
  const fs::path dir = scratch->path();
  fs::create_directories(dir / "engines");
  // The links give the programs fixed names whatever the real files are called. Both the setup
  // below and VOXADEO_ENGINES_DIR use this folder.
  fs::create_symlink(files->whisper_server, dir / "engines" / "whisper-server");
  fs::create_symlink(files->llama_server, dir / "engines" / "llama-server");
  const fs::path models = dir / "data" / "com.voxadeo.app" / "models";
  fs::create_directories(models);
  // The ids s and t written here must match those in chosen.json. The stream is a temporary, so
  // the file is flushed and closed at the end of the statement, before anything reads it.
  std::ofstream(models / "own-files.json")
      << Json{{"files",
               {{{"id", "s"}, {"kind", "speech"}, {"path", files->speech_model.string()}, {"name", "s"}},
                {{"id", "t"}, {"kind", "translation"}, {"path", files->chat_model.string()}, {"name", "t"}}}}}
             .dump();
  std::ofstream(models / "chosen.json") << Json{{"speech", "s"}, {"translation", "t"}}.dump();
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("VOXADEO_ENGINES_DIR", (dir / "engines").c_str(), 1);

  const fs::path video = dir / "talk.mp4";
  run_ffmpeg({"-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=20", "-f", "lavfi", "-i",
              "sine=frequency=300:duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
              video.string()});

  // The engines' start, cold (models in the page cache after the first).
  std::vector<double> starts;
  for (int i = 0; i < 3; ++i) {
    // A new object each time, apart from the shared_engines read at the end. The lease is declared
    // after it and is therefore destroyed first.
    voxadeo::engines::LocalEngines engines;
    auto setup = voxadeo::engines::EngineSetup{
        .programs = {.speech = dir / "engines" / "whisper-server", .chat = dir / "engines" / "llama-server"},
        .speech_model = files->speech_model,
        .chat_model = files->chat_model};
    const auto start = Clock::now();
    auto lease = engines.acquire(setup, {}, {});
    if (!lease) throw std::runtime_error(lease.error().message);
    starts.push_back(seconds_since(start));
  }

  voxadeo::ServiceSettings local = voxadeo::ServiceSettings::built_in();
  local.mode = voxadeo::ServiceMode::this_computer;
  // The first run starts the engines; the rounds below are the batch's later runs.
  const double first = one_run({.settings = local}, video, dir / "out");

  // Started once, before the rounds, and held until main ends, so their start time falls in no
  // measured run.
  auto speech = voxadeo::testing::start_speech_server(*files, dir / "speech.log");
  auto chat = voxadeo::testing::start_chat_server(*files, "bench-key", dir / "chat.log");
  if (!speech || !chat) throw std::runtime_error("the hand-started servers did not start");
  voxadeo::ServiceSettings custom = voxadeo::ServiceSettings::built_in();
  custom.base_url = chat->base_url();
  custom.transcription_url = speech->base_url();
  custom.text_model = std::string(voxadeo::testing::kChatModelName);
  // The same requests on both sides: grouped, with schema-held answers, as
  // "Sur cet ordinateur" asks its engines; only who runs the engines differs.
  custom.grouped_requests = true;
  const voxadeo::ServiceChoice by_hand_choice{.settings = custom, .json_schema_answers = true};
  const voxadeo::ServiceChoice local_choice{.settings = local};

  std::vector<double> on_computer, by_hand;
  for (int round = 0; round < kRounds; ++round) {
    // Taking turns spreads a slow change in the machine's load over both sides.
    on_computer.push_back(one_run(local_choice, video, dir / "out"));
    by_hand.push_back(one_run(by_hand_choice, video, dir / "out"));
  }
  const double a = median(on_computer);
  const double b = median(by_hand);
  // For example, 10.5 s against 10.0 s gives 1.05, which still meets the target.
  const double ratio = a / b;

  // A slot with no engine stays at 0 MB. The printout calls the first slot speech and the second
  // chat, so it relies on pids() giving them in that order.
  double engine_peaks[2] = {0.0, 0.0};
  const auto pids = voxadeo::engines::shared_engines().pids();
  for (std::size_t i = 0; i < pids.size() && i < 2; ++i) engine_peaks[i] = peak_mb(std::to_string(pids[i]));
  // This is the peak over the whole life of the process, the start trials and both kinds of run
  // included; the engines' own processes are not part of it.
  const double app_peak = peak_mb("self");

  std::printf("Sur cet ordinateur against the same engines started by hand (20 s video, %d rounds, medians)\n",
              kRounds);
  // Prints starts[0] to starts[2], so the loop that fills starts must run at least three times.
  std::printf("  engines' start (both answering): %.2f s (median of 3; each round %.2f / %.2f / %.2f s)\n",
              median(starts), starts[0], starts[1], starts[2]);
  std::printf("  first run, engines started:      %.2f s\n", first);
  std::printf("  later run, Sur cet ordinateur:   %.2f s\n", a);
  std::printf("  run, Personnalisé (by hand):     %.2f s\n", b);
  std::printf("  ratio:                           %.3f (target at most %.2f)\n", ratio, kTargetRatio);
  std::printf("  peak memory: this process %.0f MB, speech engine %.0f MB, chat engine %.0f MB\n", app_peak,
              engine_peaks[0], engine_peaks[1]);
  // The target's text is typed by hand and must follow kTargetRatio.
  voxadeo::bench::summary_row("Sur cet ordinateur (engines up) over engines by hand",
                              voxadeo::bench::figure("%.3f", ratio), "<= 1.05", ratio <= kTargetRatio);
  // A missed ratio shows in the printout and summary row but does not change the exit code.
  return 0;
}
