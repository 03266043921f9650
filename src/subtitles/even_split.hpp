#pragma once
// Splitting words into a given number of pieces of even length, for when the
// greedy cut leaves a piece that would be on screen too briefly to be read.

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "subtitles/proportional_timing.hpp"

namespace voxadeo {

// 20 frames at 24 per second: below it a subtitle flashes and is not read.
inline constexpr double kMinReadableSeconds = 5.0 / 6.0;

// Whether some span lasts less than kMinReadableSeconds.
[[nodiscard]] bool any_too_brief(std::span<const TimeSpan> spans);

// Whether words [first, last) may form one piece of `chars` characters (their
// own characters plus one space between consecutive words). A piece that
// does not fit must not fit either with one more word in front of it.
using PieceFits = std::function<bool(std::size_t first, std::size_t last, std::size_t chars)>;

// Cuts the words, given by their character counts, into exactly `pieces`
// consecutive non-empty pieces that all fit: the shortest piece as long as
// the words allow, then the lengths as even as they allow. Answers the index
// of each piece's first word (the first is 0), or nothing when no cut fits
// or the text is too long to weigh every cut (thousands of words), where
// the caller keeps its own cut.
[[nodiscard]] std::vector<std::size_t> even_word_pieces(std::span<const std::size_t> word_chars, std::size_t pieces,
                                                        const PieceFits& fits);

}  // namespace voxadeo
