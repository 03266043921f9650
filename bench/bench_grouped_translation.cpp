// The grouped translation against one request per chunk, on the synthetic
// 20-minute talk, through the loopback stand-in.
//
// First what crosses the wire: requests, request bytes sent and answer bytes
// received, for one request per chunk and for groups of several sizes (the
// default size among them). Then the wall time of both under a free tier's
// limit of 15 requests a minute. To keep the run short the clock is
// shortened 20-fold, the limit's window and the answers' latency alike: 15
// requests per 3 s, and an answer takes (400 ms + 100 ms per chunk it
// carries) / 20, a hosted model's pace of about 300 tokens a second. The
// ratio is what the user would see at full scale.
// Targets: requests <= 0.1x, bytes sent <= 0.35x, time under the limit <= 0.15x.

#include <chrono>
#include <cstdio>
#include <string>

#include "base/logging.hpp"
#include "bench_support.hpp"
#include "kairo/client.hpp"
#include "kairo/segment_preparation.hpp"
#include "support/standin.hpp"
#include "synthetic_talk.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kTimeScale = 20;
constexpr int kLimitRequests = 15;
// Derived from kTimeScale, as scaled_latency is, so that window and answer times shrink together;
// scaling one alone would distort the time ratio.
constexpr int kLimitWindowMs = 60'000 / kTimeScale;
constexpr int kBaseLatencyMs = 400;
constexpr int kLatencyPerChunkMs = 100;

// ok starts false and is set as the last step of run, so every early return reports a failure. The
// figures mean something only when ok is true.
struct Traffic {
  bool ok = false;
  std::string error;
  std::size_t requests = 0;
  std::size_t sent = 0;
  std::size_t received = 0;
  double wall_s = 0;
};

// The two latencies are at full scale and are divided here, after the sum: one chunk takes (400 +
// 100) / 20 = 25 ms, twelve take (400 + 1200) / 20 = 80 ms.
int scaled_latency(std::size_t chunks) {
  return static_cast<int>((kBaseLatencyMs + kLatencyPerChunkMs * chunks) / kTimeScale);
}

Traffic run(voxadeo::testing::Standin& standin, const Json& script, bool grouped, std::size_t group_size,
            const std::vector<voxadeo::TranscriptionSegment>& talk) {
  using namespace voxadeo;
  Traffic out;
  if (!standin.reset() || !standin.script(script)) {
    out.error = "stand-in did not take the script";
    return out;
  }
  // Each run makes its own client, so no state held in the client object passes from one
  // measurement to the next.
  auto client = KairoClient::create("sk-bench", KairoOptions{.base_url = standin.base_url(),
                                                             .grouped_translation = grouped,
                                                             .translation_group_size = group_size});
  if (!client) {
    out.error = client.error().text();
    return out;
  }
  // The clock starts once the script is set and the client made, and stops before the log is
  // fetched, so wall_s covers the translation call alone.
  const auto started = Clock::now();
  auto result = client->translate_segments(talk);
  out.wall_s = std::chrono::duration<double>(Clock::now() - started).count();
  if (!result) {
    out.error = result.error().text();
    return out;
  }
  const auto log = standin.log();
  if (!log) {
    out.error = log.error().message;
    return out;
  }
  for (const auto& r : (*log)["requests"]) {
    ++out.requests;
    // Counts the bytes of the body, without the HTTP headers.
    out.sent += r["body"].get<std::string>().size();
    // An entry without answer_bytes adds 0 here but has already been counted as a request.
    out.received += r.value("answer_bytes", std::size_t{0});
  }
  out.ok = true;
  return out;
}

}  // namespace

int main() {
  using namespace voxadeo;
  logging::init();
  logging::kairo()->set_level(spdlog::level::err);
  auto standin = testing::Standin::start();
  if (!standin) {
    std::fprintf(stderr, "stand-in: %s\n", standin.error().message.c_str());
    return 1;
  }
  const auto talk = bench::make_talk();
  // Counted for the heading; the runs below are handed the unprepared talk.
  const std::size_t chunks = prepare_segments_for_subtitle_translation(talk).size();
  std::printf("Synthetic talk: %zu segments over %.0f s, %zu chunks\n\n", talk.size(), talk.back().end, chunks);

  std::printf("What crosses the wire (translation and review)\n");
  std::printf("  %-22s %9s %14s %14s\n", "mode", "requests", "bytes sent", "bytes received");
  const Traffic single = run(*standin, Json::object(), false, 1, talk);
  if (!single.ok) {
    std::fprintf(stderr, "one request per chunk failed: %s\n", single.error.c_str());
    return 1;
  }
  std::printf("  %-22s %9zu %14zu %14zu\n", "one request per chunk", single.requests, single.sent, single.received);
  Traffic chosen;
  // The list must keep kTranslationGroupSize, since chosen is filled at that size alone and would
  // otherwise stay at zero. The UL suffixes give the elements one common type, which the braced
  // list needs.
  for (const std::size_t size : {12UL, 18UL, kTranslationGroupSize, 32UL, 40UL}) {
    const Traffic grouped = run(*standin, Json::object(), true, size, talk);
    if (!grouped.ok) {
      std::fprintf(stderr, "groups of %zu failed: %s\n", size, grouped.error.c_str());
      return 1;
    }
    const std::string name = "groups of " + std::to_string(size) + (size == kTranslationGroupSize ? " (default)" : "");
    std::printf("  %-22s %9zu %14zu %14zu   x%.3f requests, x%.3f sent, x%.3f received\n", name.c_str(),
                grouped.requests, grouped.sent, grouped.received,
                static_cast<double>(grouped.requests) / static_cast<double>(single.requests),
                static_cast<double>(grouped.sent) / static_cast<double>(single.sent),
                static_cast<double>(grouped.received) / static_cast<double>(single.received));
    if (size == kTranslationGroupSize) chosen = grouped;
  }
  // For example, 20 requests against 200 give 0.10, which still meets the target.
  const double request_ratio = static_cast<double>(chosen.requests) / static_cast<double>(single.requests);
  const double sent_ratio = static_cast<double>(chosen.sent) / static_cast<double>(single.sent);

  // Delays are set per kind of request from the full batch size, so a last group that is only
  // partly filled is scripted to wait as long as a full one.
  const Json limited = {
      {"rate_limit", {{"requests", kLimitRequests}, {"window_ms", kLimitWindowMs}, {"headers", "ratelimit"}}},
      {"responses",
       {{"translation", Json::array({{{"action", "default"}, {"delay_ms", scaled_latency(1)}, {"times", 0}}})},
        {"grouped",
         Json::array({{{"action", "default"}, {"delay_ms", scaled_latency(kTranslationGroupSize)}, {"times", 0}}})},
        {"review",
         Json::array({{{"action", "default"}, {"delay_ms", scaled_latency(kReviewBatchSize)}, {"times", 0}}})}}}};
  std::printf("\nUnder 15 requests a minute (clock shortened %dx: %d requests per %d ms)\n", kTimeScale, kLimitRequests,
              kLimitWindowMs);
  const Traffic slow_single = run(*standin, limited, false, 1, talk);
  const Traffic slow_grouped = run(*standin, limited, true, kTranslationGroupSize, talk);
  if (!slow_single.ok || !slow_grouped.ok) {
    std::fprintf(stderr, "a run under the limit failed: %s%s\n", slow_single.error.c_str(), slow_grouped.error.c_str());
    return 1;
  }
  const double time_ratio = slow_grouped.wall_s / slow_single.wall_s;
  // Full-scale minutes undo the shortening: 30 s measured here is 30 * 20 / 60 = 10 min.
  std::printf("  one request per chunk: %.1f s (%.1f min at full scale), %zu requests\n", slow_single.wall_s,
              slow_single.wall_s * kTimeScale / 60.0, slow_single.requests);
  std::printf("  groups of %zu:          %.1f s (%.1f min at full scale), %zu requests\n", kTranslationGroupSize,
              slow_grouped.wall_s, slow_grouped.wall_s * kTimeScale / 60.0, slow_grouped.requests);

  // These bounds are typed again in the printed lines and summary rows below, so change them
  // together.
  const bool requests_met = request_ratio <= 0.10;
  const bool sent_met = sent_ratio <= 0.35;
  const bool time_met = time_ratio <= 0.15;
  std::printf("\nGrouped against one request per chunk\n");
  std::printf("  requests:          x%.3f (target <= 0.10) %s\n", request_ratio, requests_met ? "OK" : "OVER");
  std::printf("  bytes sent:        x%.3f (target <= 0.35) %s\n", sent_ratio, sent_met ? "OK" : "OVER");
  std::printf("  time under limit:  x%.3f (target <= 0.15) %s\n", time_ratio, time_met ? "OK" : "OVER");
  bench::summary_row("grouped translation: requests", bench::figure("x%.3f", request_ratio), "<= 0.10", requests_met);
  bench::summary_row("grouped translation: bytes sent", bench::figure("x%.3f", sent_ratio), "<= 0.35", sent_met);
  bench::summary_row("grouped translation: time at 15 requests/min", bench::figure("x%.3f", time_ratio), "<= 0.15",
                     time_met);
  return requests_met && sent_met && time_met ? 0 : 1;
}
