// Cue splitting and SubRip writing of 100 000 translated segments.
// Target: at most 0.5 s for the whole file.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "subtitles/cues.hpp"
#include "subtitles/writers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSegments = 100000;
// An odd number, so that after sorting the element at kRuns / 2 (index 2 of 5) is the true median.
constexpr int kRuns = 5;
constexpr double kTargetSeconds = 0.5;

// French text of varied lengths (20 to about 150 characters), with accents,
// no-break spaces and the odd invisible character, so every path is taken.
std::vector<voxadeo::TranslatedSegment> make_segments() {
  // The zero-width space is kept in a literal of its own, joined to "bien" by the compiler.
  // Written as one literal, the hex escape would take in the following b, itself a hex digit, and
  // no longer stand for the intended byte.
  const std::vector<std::string> words = {"le",
                                          "président",
                                          "a",
                                          "rendu",
                                          "hommage",
                                          "aux",
                                          "victimes",
                                          "de",
                                          "la",
                                          "fusillade",
                                          "dimanche",
                                          "soir",
                                          "à",
                                          "Paris",
                                          "élève",
                                          "été",
                                          "qu'il",
                                          "était",
                                          "\xc2\xa0!",
                                          "déjà",
                                          "très",
                                          "\xe2\x80\x8b"
                                          "bien",
                                          "ça",
                                          "où"};
  std::vector<voxadeo::TranslatedSegment> segments;
  segments.reserve(kSegments);
  // The fixed seed makes every execution produce the same text, so timings can be compared between
  // builds. The arithmetic relies on unsigned overflow, which wraps by definition.
  unsigned state = 12345;
  double t = 0.0;
  for (std::size_t i = 0; i < kSegments; ++i) {
    state = state * 1103515245u + 12345u;
    // The high bits are used because the low bits of such a generator repeat after short cycles.
    // The result lies between 20 and 149.
    const std::size_t target = 20 + (state >> 16) % 130;
    std::string text;
    // size() counts bytes, and an accented letter takes two in UTF-8, so the text has fewer
    // characters than bytes. Words are added whole, so the last one may carry the text past the
    // target.
    while (text.size() < target) {
      state = state * 1103515245u + 12345u;
      if (!text.empty()) text += ' ';
      text += words[(state >> 16) % words.size()];
    }
    // Longer text gets more time on screen: 2.0 s for a target of 20, 6.0 s for 100. With the 0.1
    // s added to t below, segments stay in order and never overlap.
    const double duration = 1.0 + static_cast<double>(target) / 20.0;
    segments.push_back({.start = t, .end = t + duration, .text_en = "unused", .text_fr = std::move(text)});
    t += duration + 0.1;
  }
  return segments;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  const auto segments = make_segments();
  // The process id in the name keeps simultaneous runs from writing to the same file.
  const auto path = std::filesystem::temp_directory_path() / ("voxadeo-bench-" + std::to_string(::getpid()) + ".srt");

  std::vector<double> split_times;
  std::vector<double> write_times;
  std::size_t cue_count = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto start = Clock::now();
    // Reset in each run so that the total printed at the end is that of one pass, not of all five.
    cue_count = 0;
    for (const auto& segment : segments) cue_count += voxadeo::split_segment_into_cues(segment).size();
    split_times.push_back(seconds_since(start));

    start = Clock::now();
    // This takes the segments and not the cues counted above, so its time includes splitting them
    // again. The two medians therefore overlap and must not be added together.
    const auto result = voxadeo::generate_srt(segments, path);
    write_times.push_back(seconds_since(start));
    if (!result) {
      std::fprintf(stderr, "bench_srt: %s\n", result.error().text().c_str());
      std::filesystem::remove(path);
      return 1;
    }
  }
  // The size has to be read before the file is removed; file_size throws on a missing path.
  const auto bytes = std::filesystem::file_size(path);
  std::filesystem::remove(path);

  // Sorting puts the best time at the front and the median in the middle, where the lines below
  // pick them up. The order of the runs is lost, but nothing after this needs it.
  std::sort(split_times.begin(), split_times.end());
  std::sort(write_times.begin(), write_times.end());
  const double write_median = write_times[kRuns / 2];
  std::printf("bench_srt: %zu segments -> %zu cues, %.1f MB of SubRip\n", kSegments, cue_count,
              static_cast<double>(bytes) / 1e6);
  std::printf("bench_srt: cue splitting alone: median %.3f s (best %.3f s)\n", split_times[kRuns / 2],
              split_times.front());
  std::printf("bench_srt: split + write SRT: median %.3f s (best %.3f s), target <= %.1f s: %s\n", write_median,
              write_times.front(), kTargetSeconds, write_median <= kTargetSeconds ? "met" : "MISSED");
  voxadeo::bench::summary_row("split + write SRT", voxadeo::bench::figure("%.3f s", write_median),
                              voxadeo::bench::figure("<= %.1f s", kTargetSeconds), write_median <= kTargetSeconds);
  // Missing the target is reported as MISSED and in the summary row, but the exit code stays 0;
  // only a failed write returns 1.
  return 0;
}
