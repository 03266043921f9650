// Translation of 300 chunks against the loopback stand-in allowing 60
// requests per 5 s (every chat answer after 20 ms): wall time against the
// limit's own ideal, the requests divided by the allowed rate. Once with the
// wait in Retry-After, once with only the x-ratelimit-* headers, and, for
// comparison, once with 429 answers that name no wait (the fixed 2 s / 4 s
// schedule).

#include <chrono>
#include <cstdio>
#include <string>

#include "base/logging.hpp"
#include "bench_support.hpp"
#include "kairo/client.hpp"
#include "support/standin.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kChunks = 300;
// Together with the window this allows 12 requests per second, the rate the ideal time is built
// on.
constexpr int kAllowed = 60;
constexpr int kWindowMs = 5000;
constexpr int kLatencyMs = 20;
constexpr double kTarget = 1.10;

// The outcome of one translation. The defaults describe a failure, so a run that returns early is
// never mistaken for a success.
struct Run {
  bool ok = false;
  std::string error;
  double wall_s = 0;
  std::size_t answered = 0;
  int refused = 0;
  int peak = 0;
};

Run run(voxadeo::testing::Standin& standin, const std::string& headers) {
  using namespace voxadeo;
  Run out;
  // The reset comes before the script so that the counts read from the log at the end belong to
  // this run alone and not to the header variant tried before it.
  if (!standin.reset() ||
      !standin.script({{"rate_limit", {{"requests", kAllowed}, {"window_ms", kWindowMs}, {"headers", headers}}},
                       {"responses",
                        {{"chat", Json::array({{{"action", "default"}, {"delay_ms", kLatencyMs}, {"times", 0}}})}}}})) {
    out.error = "stand-in script refused";
    return out;
  }
  std::vector<TranscriptionSegment> segments;
  for (int i = 0; i < kChunks; ++i)
    segments.push_back({i * 2.0, i * 2.0 + 1.5, "Chunk number " + std::to_string(i) + "."});
  // The client is created before the clock starts, so only the translation itself is timed.
  auto client = KairoClient::create("sk-bench", KairoOptions{.base_url = standin.base_url()});
  if (!client) return out;
  const auto started = Clock::now();
  auto result = client->translate_segments(segments);
  out.wall_s = std::chrono::duration<double>(Clock::now() - started).count();
  // Getting an answer isn't enough: there must be one result per chunk, so a run that dropped
  // segments while being refused counts as failed.
  out.ok = result && result->size() == kChunks;
  if (!result) out.error = result.error().text();
  if (auto log = standin.log()) {
    // Each request in the log is either refused by the limit or answered. A refused chunk that is
    // sent again appears more than once, so the two counts together can exceed the number of
    // requests needed.
    for (const auto& r : (*log)["requests"]) {
      if (r.value("limited", false)) {
        ++out.refused;
      } else {
        ++out.answered;
      }
    }
    out.peak = (*log)["peak_concurrency"];
  }
  return out;
}

}  // namespace

int main() {
  using namespace voxadeo;
  logging::init();
  // Set after init(), which prepares the loggers. Errors still get through.
  logging::kairo()->set_level(spdlog::level::err);  // hundreds of progress and wait lines
  auto standin = testing::Standin::start();
  if (!standin) {
    std::fprintf(stderr, "stand-in: %s\n", standin.error().message.c_str());
    return 1;
  }
  // Rounds up, as a last incomplete batch still takes a request. With batches of 40, 300 chunks
  // need 8 of them, so 308 requests in all, and at 12 per second the ideal is 25.67 s.
  const int batches = (kChunks + static_cast<int>(kReviewBatchSize) - 1) / static_cast<int>(kReviewBatchSize);
  const int requests = kChunks + batches;
  const double ideal_s = requests / (static_cast<double>(kAllowed) / (kWindowMs / 1000.0));
  std::printf(
      "translation of %d chunks (%d requests with the review batches) against %d requests per %d s, "
      "%d ms per answer\n",
      kChunks, requests, kAllowed, kWindowMs / 1000, kLatencyMs);
  std::printf("  ideal: %d requests / %.0f per s = %.2f s\n", requests, kAllowed / (kWindowMs / 1000.0), ideal_s);

  bool within = true;
  // The variant without a named wait is printed for comparison only: it gets no verdict and no
  // summary row, and can't affect the exit code.
  for (const char* headers : {"retry_after", "ratelimit", "none"}) {
    const Run r = run(*standin, headers);
    const double ratio = r.wall_s / ideal_s;
    const bool named = std::string(headers) != "none";
    std::printf("  429 naming %-22s %s in %.2f s, ratio %.3f; %zu answered, %d refused, peak %d in flight%s\n",
                std::string(headers) == "retry_after" ? "Retry-After:"
                : named                               ? "x-ratelimit-* only:"
                                                      : "no wait (fixed 2/4 s):",
                r.ok ? "completed" : ("FAILED (" + r.error + ")").c_str(), r.wall_s, ratio, r.answered, r.refused,
                r.peak, named ? (ratio <= kTarget && r.ok ? "  OK (target <= 1.10)" : "  OVER (target <= 1.10)") : "");
    // A quick run that failed must not pass, so success and ratio are both required. For an ideal
    // of 25.67 s, the limit of 1.10 allows about 28.2 s.
    if (named && !(r.ok && ratio <= kTarget)) within = false;
    if (named) {
      voxadeo::bench::summary_row(std::string("429 naming ") + headers + ": time against the ideal",
                                  voxadeo::bench::figure("%.3f", ratio), "<= 1.10", r.ok && ratio <= kTarget);
    }
  }
  // Unlike a mere report, this makes the process fail when either of the two variants that name a
  // wait misses the target.
  return within ? 0 : 1;
}
