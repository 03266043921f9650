#pragma once
// Shares a time span among text pieces in proportion to their character
// counts. Consecutive pieces share their boundary exactly; the first starts at
// `start` and the last ends at `end`.

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace voxadeo {

struct TimeSpan {
  double start = 0.0;
  double end = 0.0;

  bool operator==(const TimeSpan&) const = default;
};

// Weights are the pieces' code point counts, with 0 and 1 both counting as 1.
[[nodiscard]] std::vector<TimeSpan> proportional_timing(std::span<const std::string> pieces, double start, double end);

// The same from the pieces' code point counts, for callers that know them.
[[nodiscard]] std::vector<TimeSpan> proportional_timing_by_counts(std::span<const std::size_t> char_counts,
                                                                  double start, double end);

}  // namespace voxadeo
