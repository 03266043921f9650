#pragma once
// Cutting one translated segment into on-screen cues: at most two lines of at
// most 38 characters (code points), the segment's time span shared among the
// cues by their length. Lines are filled greedily; only when that leaves a
// cue too brief to be read are the words spread evenly over as many cues.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "subtitles/even_split.hpp"
#include "types/segments.hpp"

namespace voxadeo {

inline constexpr std::size_t kMaxCueLineChars = 38;
inline constexpr std::size_t kMaxCueLines = 2;
// What a lengthened cue leaves free before the next one: players need a
// moment to clear one cue before the next, and the eye to see it change.
inline constexpr double kGapBeforeNextCueSeconds = 0.1;

struct SubtitleCue {
  std::string text;  // one line, or two joined by "\n"; never ends with "\n"
  double start;
  double end;

  bool operator==(const SubtitleCue&) const = default;
};

// Drops invisible and control characters, turns every run of white space
// (tab, line feed and carriage return included) into one plain space and
// trims. Invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string clean_subtitle_text(std::string_view text_fr);

// Uses only `text_fr`, `start` and `end`. Never empty: a blank text gives one
// cue with an empty text over the whole span.
// When the greedy fill leaves a cue shorter than kMinReadableSeconds, the
// words are cut again into as many cues of even length, each with two even
// lines.
[[nodiscard]] std::vector<SubtitleCue> split_segment_into_cues(const TranslatedSegment& segment);

// A cue still shorter than kMinReadableSeconds (a very short segment) is
// lengthened into the silence after it, up to that minimum and no closer
// than kGapBeforeNextCueSeconds to `next_start`, the start of the cue shown
// next. The last cue (no `next_start`) is left as it is: the video may end
// there. A cue is never shortened.
void extend_brief_cue(SubtitleCue& cue, std::optional<double> next_start);

// Every segment's cues in display order, each passed to `emit` once the next
// one's start is known (so a brief cue is already lengthened). Stops at, and
// answers, the first error `emit` answers.
using CueSink = std::function<std::error_code(const SubtitleCue&)>;
[[nodiscard]] std::error_code for_each_cue(std::span<const TranslatedSegment> segments, const CueSink& emit);

// The same, with the index in `segments` of the segment each cue was cut from.
using SourcedCueSink = std::function<std::error_code(const SubtitleCue&, std::size_t segment)>;
[[nodiscard]] std::error_code for_each_cue(std::span<const TranslatedSegment> segments, const SourcedCueSink& emit);

// Every cue exactly as the subtitle files hold it, in order.
[[nodiscard]] std::vector<SubtitleCue> cues_of(std::span<const TranslatedSegment> segments);

}  // namespace voxadeo
