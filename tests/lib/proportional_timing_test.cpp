#include <gtest/gtest.h>

#include "subtitles/proportional_timing.hpp"

namespace voxadeo {
namespace {

TEST(ProportionalTiming, shares_the_span_by_character_counts_with_exact_boundaries) {
  const std::vector<std::string> pieces = {std::string(73, 'a'), std::string(59, 'b')};
  const auto spans = proportional_timing(pieces, 3.0, 11.0);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start, 3.0);
  EXPECT_EQ(spans[0].end, 3.0 + 8.0 * (73.0 / 132.0));
  EXPECT_NEAR(spans[0].end, 7.424, 0.001);
  EXPECT_EQ(spans[1].start, spans[0].end);
  EXPECT_EQ(spans[1].end, 11.0);
}

TEST(ProportionalTiming, keeps_the_whole_span_for_one_piece_or_no_time) {
  const std::vector<std::string> two = {"é", ""};
  for (auto [s, e] : {std::pair{5.0, 5.0}, std::pair{5.0, 4.0}, std::pair{5.0, 5.0 + 1e-17}}) {
    for (const auto& span : proportional_timing(two, s, e)) EXPECT_EQ(span, (TimeSpan{s, e}));
  }
  // A span of exactly the 64-bit epsilon is still "no time"; twice that is shared.
  const double eps = 2.220446049250313e-16;
  for (const auto& span : proportional_timing(two, 0.0, eps)) EXPECT_EQ(span, (TimeSpan{0.0, eps}));
  const auto tiny = proportional_timing(two, 0.0, 2 * eps);
  EXPECT_EQ(tiny[0], (TimeSpan{0.0, eps}));
  EXPECT_EQ(tiny[1], (TimeSpan{eps, 2 * eps}));
  const std::vector<std::string> one = {"seul"};
  EXPECT_EQ(proportional_timing(one, 1.0, 2.0)[0], (TimeSpan{1.0, 2.0}));
  // Empty and one-character pieces weigh 1 each: an even split.
  const auto even = proportional_timing(two, 0.0, 2.0);
  EXPECT_EQ(even[0].end, 1.0);
}

}  // namespace
}  // namespace voxadeo
