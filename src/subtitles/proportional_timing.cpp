/*
 * Turns character counts into back-to-back time spans by keeping a running sum of weights and
 * placing each boundary at that share of the span; the string version only counts and passes the
 * counts on.
 */
#include "subtitles/proportional_timing.hpp"

#include <limits>

#include "base/unicode.hpp"

namespace voxadeo {

std::vector<TimeSpan> proportional_timing(std::span<const std::string> pieces, double start, double end) {
  std::vector<std::size_t> counts;
  counts.reserve(pieces.size());
  for (const auto& piece : pieces) counts.push_back(text::count_code_points(piece));
  return proportional_timing_by_counts(counts, start, end);
}

std::vector<TimeSpan> proportional_timing_by_counts(std::span<const std::size_t> char_counts, double start,
                                                    double end) {
  std::vector<TimeSpan> out(char_counts.size(), TimeSpan{start, end});
  if (char_counts.size() <= 1) return out;

  double span = end - start;
  if (span < 0.0) span = 0.0;
  // An empty or reversed span cannot be shared, so every piece keeps the whole {start, end} set
  // above.
  if (span <= std::numeric_limits<double>::epsilon()) return out;

  const auto weight = [](std::size_t count) { return count <= 1 ? 1.0 : static_cast<double>(count); };
  double total = 0.0;
  for (const auto count : char_counts) total += weight(count);

  double running = 0.0;
  for (std::size_t i = 0; i < char_counts.size(); ++i) {
    // Counts 10 and 30 over 0 to 4 s meet at 4 * (10 / 40) = 1 s.
    out[i].start = i == 0 ? start : start + span * (running / total);
    running += weight(char_counts[i]);
    out[i].end = i + 1 == char_counts.size() ? end : start + span * (running / total);
  }
  return out;
}

}  // namespace voxadeo
