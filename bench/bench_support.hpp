#pragma once
// What the benchmarks share.

#include <algorithm>
#include <vector>

namespace voxadeo::bench {

// The middle of the rounds' figures (the upper middle of an even count), so
// that one round slowed by the shared machine does not move the result; 0
// when there are none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace voxadeo::bench
