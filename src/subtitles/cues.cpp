#include "subtitles/cues.hpp"

#include <algorithm>
#include <utility>

#include "base/unicode.hpp"
#include "subtitles/even_split.hpp"
#include "subtitles/proportional_timing.hpp"

namespace voxadeo {
namespace {

// Characters that render as nothing but would still count toward line length
// or split words in odd places.
bool is_invisible_format_char(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || c == 0x00AD || (c >= 0x202A && c <= 0x202E) || c == 0x2060 || c == 0xFEFF;
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Tab, line feed and carriage return separate words like spaces; the other
// control characters are noise.
bool is_line_break_or_tab(char32_t c) { return c == '\t' || c == '\n' || c == '\r'; }

// Only for valid UTF-8, which clean_subtitle_text always produces.
std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  for (const char b : utf8) n += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
  return n;
}

// A word as a byte range of the cleaned text, which separates words by
// exactly one space.
struct Word {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A cue as the words [first, last), its second line starting at word
// `second` (`last` when it has one line).
struct CueWords {
  std::size_t first = 0;
  std::size_t second = 0;
  std::size_t last = 0;
};

class CueLayout {
 public:
  explicit CueLayout(std::string_view cleaned) : cleaned_(cleaned) {
    prefix_.push_back(0);
    std::size_t pos = 0;
    while (pos < cleaned.size()) {
      std::size_t space = cleaned.find(' ', pos);
      if (space == std::string_view::npos) space = cleaned.size();
      words_.push_back({pos, space});
      prefix_.push_back(prefix_.back() + count_chars(cleaned.substr(pos, space - pos)));
      pos = space + 1;
    }
  }

  [[nodiscard]] std::size_t word_count() const { return words_.size(); }

  [[nodiscard]] std::size_t chars(std::size_t first, std::size_t last) const {
    return prefix_[last] - prefix_[first] + (last - first - 1);
  }

  // A word longer than a line is never broken and sits alone.
  [[nodiscard]] bool is_line(std::size_t first, std::size_t last) const {
    return last - first == 1 || chars(first, last) <= kMaxCueLineChars;
  }

  // Greedy fill of lines, taken two by two.
  [[nodiscard]] std::vector<CueWords> greedy() const {
    std::vector<std::size_t> line_starts;
    std::size_t line_chars = 0;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const std::size_t word_chars = prefix_[i + 1] - prefix_[i];
      if (line_starts.empty() || line_chars + 1 + word_chars > kMaxCueLineChars) {
        line_starts.push_back(i);
        line_chars = word_chars;
      } else {
        line_chars += 1 + word_chars;
      }
    }
    line_starts.push_back(words_.size());
    std::vector<CueWords> cues;
    for (std::size_t line = 0; line + 1 < line_starts.size(); line += kMaxCueLines) {
      const std::size_t last = line_starts[std::min(line + kMaxCueLines, line_starts.size() - 1)];
      cues.push_back({line_starts[line], line + 2 < line_starts.size() ? line_starts[line + 1] : last, last});
    }
    return cues;
  }

  // Where the longest line starting at each word ends.
  [[nodiscard]] std::vector<std::size_t> longest_line_ends() const {
    std::vector<std::size_t> ends(words_.size());
    std::size_t end = 0;
    for (std::size_t first = 0; first < words_.size(); ++first) {
      end = std::max(end, first + 1);
      while (end < words_.size() && chars(first, end + 1) <= kMaxCueLineChars) ++end;
      ends[first] = end;
    }
    return ends;
  }

  // Whether the words fit one cue of at most two lines: the fullest first
  // line leaves the shortest second one.
  [[nodiscard]] bool fits_cue(std::size_t first, std::size_t last, const std::vector<std::size_t>& line_ends) const {
    return last <= line_ends[first] || is_line(line_ends[first], last);
  }

  // One line when the words fit on one, else two lines as even as the
  // words allow, the second the longer one when they cannot be equal (the
  // eye finds the start of a short top line faster).
  [[nodiscard]] CueWords balanced(std::size_t first, std::size_t last) const {
    CueWords best{first, last, last};
    if (is_line(first, last)) return best;
    std::size_t best_longer = 0;
    std::size_t best_top = 0;
    for (std::size_t second = first + 1; second < last; ++second) {
      if (!is_line(first, second) || !is_line(second, last)) continue;
      const std::size_t top = chars(first, second);
      const std::size_t longer = std::max(top, chars(second, last));
      if (best.second == last || longer < best_longer || (longer == best_longer && top < best_top)) {
        best = {first, second, last};
        best_longer = longer;
        best_top = top;
      }
    }
    return best;
  }

  [[nodiscard]] SubtitleCue cue(const CueWords& words) const {
    const std::size_t begin = words_[words.first].begin;
    std::string text(cleaned_.substr(begin, words_[words.last - 1].end - begin));
    if (words.second < words.last) text[words_[words.second].begin - 1 - begin] = '\n';
    return {std::move(text), 0.0, 0.0};
  }

  [[nodiscard]] std::vector<std::size_t> word_chars() const {
    std::vector<std::size_t> out;
    out.reserve(words_.size());
    for (std::size_t i = 0; i < words_.size(); ++i) out.push_back(prefix_[i + 1] - prefix_[i]);
    return out;
  }

 private:
  std::string_view cleaned_;
  std::vector<Word> words_;
  std::vector<std::size_t> prefix_;  // characters of the words before each one
};

// The cues' times, shared by character count (the line feed counts as the
// space it replaces).
std::vector<TimeSpan> cue_times(const CueLayout& layout, const std::vector<CueWords>& layout_cues,
                                const TranslatedSegment& segment) {
  std::vector<std::size_t> char_counts;
  char_counts.reserve(layout_cues.size());
  for (const auto& words : layout_cues) char_counts.push_back(layout.chars(words.first, words.last));
  return proportional_timing_by_counts(char_counts, segment.start, segment.end);
}

std::vector<SubtitleCue> timed_cues(const CueLayout& layout, const std::vector<CueWords>& layout_cues,
                                    const std::vector<TimeSpan>& spans) {
  std::vector<SubtitleCue> cues;
  cues.reserve(layout_cues.size());
  for (std::size_t i = 0; i < layout_cues.size(); ++i) {
    cues.push_back(layout.cue(layout_cues[i]));
    cues.back().start = spans[i].start;
    cues.back().end = spans[i].end;
  }
  return cues;
}

}  // namespace

std::string clean_subtitle_text(std::string_view text_fr) {
  std::string out;
  out.reserve(text_fr.size());
  bool last_was_added_space = false;
  const auto take = [&](char32_t c) {
    if (is_invisible_format_char(c) || (is_control_char(c) && !is_line_break_or_tab(c))) return;
    if (text::is_white_space(c)) {
      if (!last_was_added_space && !out.empty()) {
        out.push_back(' ');
        last_was_added_space = true;
      }
      return;
    }
    text::append_utf8(out, c);
    last_was_added_space = false;
  };

  std::size_t i = 0;
  while (i < text_fr.size()) {
    const auto byte = static_cast<unsigned char>(text_fr[i]);
    if (byte > 0x20 && byte < 0x7F) {  // printable ASCII, the common case
      out.push_back(static_cast<char>(byte));
      last_was_added_space = false;
      ++i;
      continue;
    }
    if (byte < 0x80) {
      take(byte);
      ++i;
      continue;
    }
    // An ASCII byte always ends a UTF-8 sequence, valid or not, so a run of
    // non-ASCII bytes decodes on its own.
    std::size_t j = i;
    while (j < text_fr.size() && static_cast<unsigned char>(text_fr[j]) >= 0x80) ++j;
    for (const char32_t c : text::decode_utf8(text_fr.substr(i, j - i))) take(c);
    i = j;
  }
  // No space is ever written first, so the only white space left to trim is
  // one trailing space.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<SubtitleCue> split_segment_into_cues(const TranslatedSegment& segment) {
  std::string cleaned = clean_subtitle_text(segment.text_fr);
  // Most texts fit one line: one cue over the whole span.
  if (count_chars(cleaned) <= kMaxCueLineChars) return {SubtitleCue{std::move(cleaned), segment.start, segment.end}};
  const CueLayout layout(cleaned);

  const std::vector<CueWords> greedy = layout.greedy();
  const std::vector<TimeSpan> spans = cue_times(layout, greedy, segment);
  if (greedy.size() < 2 || !any_too_brief(spans)) return timed_cues(layout, greedy, spans);

  // A short tail left by the greedy fill would flash: the same number of
  // cues, as even as the words allow.
  const auto line_ends = layout.longest_line_ends();
  const auto starts = even_word_pieces(
      layout.word_chars(), greedy.size(),
      [&](std::size_t first, std::size_t last, std::size_t) { return layout.fits_cue(first, last, line_ends); });
  if (starts.empty()) return timed_cues(layout, greedy, spans);
  std::vector<CueWords> even;
  even.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    even.push_back(layout.balanced(starts[i], i + 1 < starts.size() ? starts[i + 1] : layout.word_count()));
  }
  return timed_cues(layout, even, cue_times(layout, even, segment));
}

void extend_brief_cue(SubtitleCue& cue, std::optional<double> next_start) {
  // After the last cue the video may end at once: nothing says there is a
  // silence to run on into.
  if (!next_start) return;
  if (!(cue.end - cue.start < kMinReadableSeconds)) return;
  const double end = std::min(cue.start + kMinReadableSeconds, *next_start - kGapBeforeNextCueSeconds);
  if (end > cue.end) cue.end = end;
}

std::error_code for_each_cue(std::span<const TranslatedSegment> segments, const SourcedCueSink& emit) {
  std::optional<SubtitleCue> held;
  std::size_t held_from = 0;
  for (std::size_t index = 0; index < segments.size(); ++index) {
    for (auto& cue : split_segment_into_cues(segments[index])) {
      if (held) {
        extend_brief_cue(*held, cue.start);
        if (auto error = emit(*held, held_from)) return error;
      }
      held = std::move(cue);
      held_from = index;
    }
  }
  if (!held) return {};
  extend_brief_cue(*held, std::nullopt);
  return emit(*held, held_from);
}

std::error_code for_each_cue(std::span<const TranslatedSegment> segments, const CueSink& emit) {
  return for_each_cue(segments, SourcedCueSink([&](const SubtitleCue& cue, std::size_t) { return emit(cue); }));
}

std::vector<SubtitleCue> cues_of(std::span<const TranslatedSegment> segments) {
  std::vector<SubtitleCue> cues;
  (void)for_each_cue(segments, CueSink([&](const SubtitleCue& cue) {
                       cues.push_back(cue);
                       return std::error_code{};
                     }));
  return cues;
}

}  // namespace voxadeo
