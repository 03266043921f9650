#pragma once
// The synthetic 20-minute talk the benchmarks share, shaped like
// speech-recognition output: contiguous segments of 2 to 8 s and at most 90
// characters at about 2.7 words a second. The same talk on every machine.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/segments.hpp"

namespace voxadeo::bench {

inline constexpr double kTalkSeconds = 20 * 60;
inline constexpr double kWordsPerSecond = 2.7;
inline constexpr std::size_t kMaxSegmentChars = 90;

// splitmix64: the same numbers on every machine and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform(double low, double high) { return low + (high - low) * static_cast<double>(next() >> 11) * 0x1p-53; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

// A word of a length drawn like running text's (mostly 2 to 7 letters).
inline std::string word(Random& random, const std::vector<int>& length_weights, std::string_view letters) {
  int total = 0;
  for (const int w : length_weights) total += w;
  auto pick = static_cast<int>(random.below(static_cast<std::size_t>(total)));
  std::size_t length = 1;
  for (; length < length_weights.size(); ++length) {
    pick -= length_weights[length - 1];
    if (pick < 0) break;
  }
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t at = random.below(letters.size() / 2) * 2;  // two bytes: ASCII doubled, or one accented
    const std::string_view letter = letters.substr(at, 2);
    out += letter[0] == letter[1] ? letter.substr(0, 1) : letter;
  }
  return out;
}

inline const std::vector<int> kEnglishLengths = {3, 17, 21, 16, 11, 9, 8, 6, 4, 3, 1, 1};
constexpr std::string_view kEnglishLetters = "aabbccddeeffgghhiijjkkllmmnnooppqqrrssttuuvvwwxxyyzz";

// Speech as the recogniser returns it: sentences of 6 to 20 words, some
// commas, the odd question; segments cut by time, never past 90 characters.
inline std::vector<TranscriptionSegment> make_talk() {
  Random random(20260101);
  std::vector<TranscriptionSegment> segments;
  std::size_t left_in_sentence = 0;
  std::string pending;  // a word that did not fit the previous segment
  double t = 0.0;
  while (t < kTalkSeconds) {
    const double duration = random.uniform(2.0, 8.0);
    const auto words = static_cast<std::size_t>(std::lround(kWordsPerSecond * duration * random.uniform(0.85, 1.15)));
    std::string text;
    for (std::size_t i = 0; i < std::max<std::size_t>(words, 1); ++i) {
      std::string next = pending;
      pending.clear();
      if (next.empty()) {
        if (left_in_sentence == 0) left_in_sentence = 6 + random.below(15);
        next = word(random, kEnglishLengths, kEnglishLetters);
        if (--left_in_sentence == 0) {
          next += random.below(10) == 0 ? "?" : ".";
        } else if (random.below(10) == 0) {
          next += ",";
        }
      }
      if (!text.empty() && text.size() + 1 + next.size() > kMaxSegmentChars) {
        pending = next;
        break;
      }
      text += (text.empty() ? "" : " ") + next;
    }
    segments.push_back({t, t + duration, " " + text});  // services put a space first
    t += duration;
  }
  return segments;
}

}  // namespace voxadeo::bench
