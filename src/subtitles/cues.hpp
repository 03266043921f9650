#pragma once
// Cutting one translated segment into on-screen cues: at most two lines of at
// most 38 characters (code points), the segment's time span shared among the
// cues by their length.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "types/segments.hpp"

namespace voxadeo {

inline constexpr std::size_t kMaxCueLineChars = 38;
inline constexpr std::size_t kMaxCueLines = 2;

struct SubtitleCue {
  std::string text;  // one line, or two joined by "\n"; never ends with "\n"
  double start;
  double end;

  bool operator==(const SubtitleCue&) const = default;
};

// Drops invisible and control characters (line breaks included, so words
// separated only by a line break are joined), turns every run of other white
// space into one plain space and trims. Invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string clean_subtitle_text(std::string_view text_fr);

// Uses only `text_fr`, `start` and `end`. Never empty: a blank text gives one
// cue with an empty text over the whole span.
[[nodiscard]] std::vector<SubtitleCue> split_segment_into_cues(const TranslatedSegment& segment);

}  // namespace voxadeo
