#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "subtitles/even_split.hpp"

namespace voxadeo {
namespace {

// Pieces of at most `limit` characters; a single word of any length fits.
PieceFits at_most(std::size_t limit) {
  return
      [limit](std::size_t first, std::size_t last, std::size_t chars) { return last - first == 1 || chars <= limit; };
}

TEST(EvenWordPieces, makes_the_shortest_piece_as_long_as_the_words_allow_then_evens_the_rest) {
  struct Case {
    std::string_view name;
    std::vector<std::size_t> words;
    std::size_t pieces;
    std::size_t limit;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"one piece", {3, 4, 5}, 1, 76, {0}},
      {"as many pieces as words", {3, 4, 5}, 3, 76, {0, 1, 2}},
      // 9 9 9 | 9 9 9 (29 and 29) rather than anything lopsided.
      {"equal halves", {9, 9, 9, 9, 9, 9}, 2, 38, {0, 3}},
      // Greedily 38 | 38 | 3; evenly 29 | 28 | 22, every piece within 38.
      {"the limit holds", {9, 9, 9, 8, 9, 9, 9, 8, 3}, 3, 38, {0, 3, 6}},
      // 5 | 8 and 8 | 5 are as even: the first found is kept.
      {"a tie", {2, 2, 2, 2, 2}, 2, 76, {0, 3}},
      // Among cuts with the same shortest piece, the most even.
      {"then the most even", {1, 10, 1, 1, 1, 10}, 3, 76, {0, 2, 5}},
      // A word longer than the limit is a piece on its own.
      {"a long word alone", {5, 90, 5}, 3, 76, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(even_word_pieces(c.words, c.pieces, at_most(c.limit)), c.want) << c.name;
  }
}

TEST(EvenWordPieces, answers_nothing_when_no_cut_fits) {
  const std::vector<std::size_t> words = {30, 30, 30};
  EXPECT_TRUE(even_word_pieces(words, 4, at_most(76)).empty());  // more pieces than words
  EXPECT_TRUE(even_word_pieces(words, 0, at_most(76)).empty());
  EXPECT_TRUE(even_word_pieces(words, 1, at_most(76)).empty());  // 92 characters
  EXPECT_TRUE(even_word_pieces({}, 1, at_most(76)).empty());
}

TEST(EvenWordPieces, leaves_a_text_of_thousands_of_words_to_the_caller) {
  const std::vector<std::size_t> words(20000, 4);
  EXPECT_TRUE(even_word_pieces(words, 1300, at_most(76)).empty());
}

TEST(EvenWordPieces, only_too_brief_spans_count_as_too_brief) {
  const std::vector<TimeSpan> fine = {{0.0, 1.0}, {1.0, 1.0 + kMinReadableSeconds}};
  const std::vector<TimeSpan> brief = {{0.0, 1.0}, {1.0, 1.8}};
  const std::vector<TimeSpan> empty_span = {{2.0, 2.0}};
  EXPECT_FALSE(any_too_brief(fine));
  EXPECT_TRUE(any_too_brief(brief));
  EXPECT_TRUE(any_too_brief(empty_span));
  EXPECT_FALSE(any_too_brief({}));
}

}  // namespace
}  // namespace voxadeo
