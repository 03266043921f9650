#pragma once
// What the benchmarks share.

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// A figure as printf writes it ("%.2f s").
[[gnu::format(printf, 1, 2)]] inline std::string figure(const char* format, ...) {
  std::array<char, 128> text{};
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  return text.data();
}

// One row of scripts/bench.sh's closing table: what was measured, its value,
// the target and whether it was met. Appended, tab-separated, to the file
// VOXADEO_BENCH_SUMMARY names; nothing without it.
inline void summary_row(const std::string& what, const std::string& value, const std::string& target, bool met) {
  const char* file = std::getenv("VOXADEO_BENCH_SUMMARY");
  if (file == nullptr || *file == '\0') return;
  if (std::FILE* out = std::fopen(file, "a")) {
    std::fprintf(out, "%s\t%s\t%s\t%s\n", what.c_str(), value.c_str(), target.c_str(), met ? "met" : "NOT MET");
    std::fclose(out);
  }
}

}  // namespace voxadeo::bench
