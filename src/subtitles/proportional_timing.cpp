#include "subtitles/proportional_timing.hpp"

#include <limits>

#include "types/unicode.hpp"

namespace voxadeo {

std::vector<TimeSpan> proportional_timing(std::span<const std::string> pieces, double start, double end) {
  std::vector<TimeSpan> out(pieces.size(), TimeSpan{start, end});
  if (pieces.size() <= 1) return out;

  double span = end - start;
  if (span < 0.0) span = 0.0;
  if (span <= std::numeric_limits<double>::epsilon()) return out;

  std::vector<double> weights;
  weights.reserve(pieces.size());
  double total = 0.0;
  for (const auto& piece : pieces) {
    const auto count = text::count_code_points(piece);
    const double w = count <= 1 ? 1.0 : static_cast<double>(count);
    weights.push_back(w);
    total += w;
  }

  double running = 0.0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out[i].start = i == 0 ? start : start + span * (running / total);
    running += weights[i];
    out[i].end = i + 1 == pieces.size() ? end : start + span * (running / total);
  }
  return out;
}

}  // namespace voxadeo
