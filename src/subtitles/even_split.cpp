#include "subtitles/even_split.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace voxadeo {
namespace {

// Pieces × words: the tables below hold one entry per pair. Real segments
// and chunks stay far below it (a few pieces of a few dozen words).
constexpr std::size_t kMaxTableEntries = std::size_t{1} << 16;

constexpr std::size_t kUnreachable = std::numeric_limits<std::size_t>::max();

}  // namespace

bool any_too_brief(std::span<const TimeSpan> spans) {
  return std::any_of(spans.begin(), spans.end(),
                     [](const TimeSpan& span) { return span.end - span.start < kMinReadableSeconds; });
}

std::vector<std::size_t> even_word_pieces(std::span<const std::size_t> word_chars, std::size_t pieces,
                                          const PieceFits& fits) {
  const std::size_t words = word_chars.size();
  if (pieces == 0 || pieces > words || (pieces + 1) * (words + 1) > kMaxTableEntries) return {};

  std::vector<std::size_t> prefix(words + 1, 0);
  for (std::size_t i = 0; i < words; ++i) prefix[i + 1] = prefix[i] + word_chars[i];
  const auto chars = [&](std::size_t first, std::size_t last) {
    return prefix[last] - prefix[first] + (last - first - 1);
  };
  const auto at = [&](std::size_t piece, std::size_t end) { return piece * (words + 1) + end; };

  // Which starts can close a piece at each end: fitting pieces only grow to
  // the left until the first one that does not fit.
  std::vector<std::size_t> earliest_start(words + 1, 0);
  for (std::size_t end = 1; end <= words; ++end) {
    std::size_t first = end;
    while (first > 0 && fits(first - 1, end, chars(first - 1, end))) --first;
    earliest_start[end] = first;
  }

  // First pass: the longest possible shortest piece, over k pieces ending at
  // each word.
  std::vector<std::size_t> shortest((pieces + 1) * (words + 1), 0);
  shortest[at(0, 0)] = kUnreachable;
  for (std::size_t k = 1; k <= pieces; ++k) {
    for (std::size_t end = k; end <= words; ++end) {
      std::size_t best = 0;
      for (std::size_t first = end; first-- > earliest_start[end];) {
        if (first + 1 < k) break;
        const std::size_t before = shortest[at(k - 1, first)];
        if (before == 0) continue;
        best = std::max(best, std::min(before, chars(first, end)));
      }
      shortest[at(k, end)] = best;
    }
  }
  const std::size_t floor = shortest[at(pieces, words)];
  if (floor == 0) return {};

  // Second pass: among the cuts that keep every piece at least that long, the
  // smallest sum of squared lengths (the total is fixed, so the most even).
  std::vector<std::size_t> cost((pieces + 1) * (words + 1), kUnreachable);
  std::vector<std::uint32_t> start_of_last((pieces + 1) * (words + 1), 0);
  cost[at(0, 0)] = 0;
  for (std::size_t k = 1; k <= pieces; ++k) {
    for (std::size_t end = k; end <= words; ++end) {
      for (std::size_t first = end; first-- > earliest_start[end];) {
        if (first + 1 < k) break;
        const std::size_t length = chars(first, end);
        const std::size_t before = cost[at(k - 1, first)];
        if (length < floor || before == kUnreachable) continue;
        const std::size_t total = before + length * length;
        if (total < cost[at(k, end)]) {
          cost[at(k, end)] = total;
          start_of_last[at(k, end)] = static_cast<std::uint32_t>(first);
        }
      }
    }
  }

  std::vector<std::size_t> starts(pieces, 0);
  std::size_t end = words;
  for (std::size_t k = pieces; k > 0; --k) {
    starts[k - 1] = start_of_last[at(k, end)];
    end = starts[k - 1];
  }
  return starts;
}

}  // namespace voxadeo
