#pragma once
// Shares a time span among text pieces in proportion to their character
// counts. Consecutive pieces share their boundary exactly; the first starts at
// `start` and the last ends at `end`.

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

}  // namespace voxadeo
