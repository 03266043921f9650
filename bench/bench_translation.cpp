// Translation of 300 chunks against the loopback stand-in answering every chat
// request after 20 ms: wall time against the ideal of three requests always in
// flight, ceil(300 / 3) x 20 ms, plus the review batches run one by one.
// Beside it, the same requests sent by three bare threads on the HTTP client,
// to show what the machine itself adds at the moment of the run.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/logging.hpp"
#include "bench_support.hpp"
#include "kairo/client.hpp"
#include "kairo/http_client.hpp"
#include "kairo/prompts.hpp"
#include "kairo/wire.hpp"
#include "support/standin.hpp"

int main() {
  using namespace voxadeo;
  using Clock = std::chrono::steady_clock;
  constexpr int kChunks = 300;
  constexpr int kLatencyMs = 20;

  logging::init();
  logging::kairo()->set_level(spdlog::level::warn);  // 300 progress lines would time the terminal
  auto standin = testing::Standin::start();
  if (!standin) {
    std::fprintf(stderr, "stand-in: %s\n", standin.error().message.c_str());
    return 1;
  }
  const nlohmann::ordered_json script = {
      {"responses",
       {{"chat", nlohmann::ordered_json::array({{{"action", "default"}, {"delay_ms", kLatencyMs}, {"times", 0}}})}}}};
  if (auto ok = standin->script(script); !ok) return 1;

  std::vector<TranscriptionSegment> segments;
  for (int i = 0; i < kChunks; ++i)
    segments.push_back({i * 2.0, i * 2.0 + 1.5, "Chunk number " + std::to_string(i) + "."});
  auto client = KairoClient::create("sk-bench", KairoOptions{.base_url = standin->base_url()});
  if (!client) return 1;

  // Baseline: the same number of chat requests, three bare threads, then the
  // review batches one by one.
  auto http = kairo::HttpClient::create(std::chrono::seconds(60));
  if (!http) return 1;
  const std::string url = standin->base_url() + "/chat/completions";
  const std::string body = kairo::to_json_text(
      kairo::ChatRequest{.model = "voxa-text",
                         .messages = {{"system", std::string(translation_system_prompt())},
                                      {"user", build_translation_request_text("Chunk number 1.", {}, {})}},
                         .temperature = 0.1F,
                         .max_tokens = 2000});
  const auto baseline_started = Clock::now();
  {
    std::atomic<int> next{0};
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kMaxParallelTranslations; ++t) {
      threads.emplace_back([&] {
        while (next++ < kChunks) (void)(*http)->post_json(url, "Bearer sk-bench", body);
      });
    }
  }
  for (int b = 0; b < (kChunks + 39) / 40; ++b) (void)(*http)->post_json(url, "Bearer sk-bench", body);
  const double baseline_ms = std::chrono::duration<double, std::milli>(Clock::now() - baseline_started).count();
  if (auto ok = standin->reset(); !ok) return 1;
  if (auto ok = standin->script(script); !ok) return 1;

  const auto started = Clock::now();
  auto result = client->translate_segments(segments);
  const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!result || result->size() != kChunks) {
    std::fprintf(stderr, "translation failed: %s\n", result ? "wrong count" : result.error().text().c_str());
    return 1;
  }
  const auto log = standin->log();
  if (!log) return 1;

  const int rounds =
      (kChunks + static_cast<int>(kMaxParallelTranslations) - 1) / static_cast<int>(kMaxParallelTranslations);
  const int batches = (kChunks + static_cast<int>(kReviewBatchSize) - 1) / static_cast<int>(kReviewBatchSize);
  const double ideal_ms = static_cast<double>((rounds + batches) * kLatencyMs);
  const double ratio = wall_ms / ideal_ms;
  std::printf("translation of %d chunks, %d ms per chat answer\n", kChunks, kLatencyMs);
  std::printf("  requests: %zu (%d translations + %d review batches)\n", (*log)["requests"].size(), kChunks, batches);
  std::printf("  peak concurrent requests at the service: %d\n", (*log)["peak_concurrency"].get<int>());
  std::printf("  TCP connections opened: %zu\n", (*log)["connections"].get<std::size_t>());
  std::printf("  wall time: %.1f ms; ideal ceil(%d/3)*%d + %d*%d = %.0f ms\n", wall_ms, kChunks, kLatencyMs, batches,
              kLatencyMs, ideal_ms);
  std::printf("  ratio: %.3f (target <= 1.05) %s\n", ratio, ratio <= 1.05 ? "OK" : "OVER");
  voxadeo::bench::summary_row("translation time against the ideal", voxadeo::bench::figure("%.3f", ratio), "<= 1.05",
                              ratio <= 1.05);
  std::printf(
      "  side by side, bare HTTP requests, three threads: %.1f ms (ratio to ideal %.3f); translate_segments "
      "adds %.1f%%\n",
      baseline_ms, baseline_ms / ideal_ms, 100.0 * (wall_ms - baseline_ms) / baseline_ms);
  return ratio <= 1.05 ? 0 : 1;
}
