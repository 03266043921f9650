#include "subtitles/cues.hpp"

#include <algorithm>
#include <utility>

#include "base/unicode.hpp"
#include "subtitles/proportional_timing.hpp"

namespace voxadeo {
namespace {

// Characters that render as nothing but would still count toward line length
// or split words in odd places.
bool is_invisible_format_char(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || c == 0x00AD || (c >= 0x202A && c <= 0x202E) || c == 0x2060 || c == 0xFEFF;
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Only for valid UTF-8, which clean_subtitle_text always produces.
std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  for (const char b : utf8) n += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
  return n;
}

// A line as a byte range of the cleaned text: its words are consecutive and
// the cleaned text separates words by exactly one space.
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t chars = 0;
};

// Greedy fill; a word longer than a line is never broken and sits alone.
std::vector<Line> fill_lines(std::string_view cleaned) {
  std::vector<Line> lines;
  Line line;
  std::size_t pos = 0;
  while (pos < cleaned.size()) {
    std::size_t space = cleaned.find(' ', pos);
    if (space == std::string_view::npos) space = cleaned.size();
    if (space > pos) {
      const std::size_t word_chars = count_chars(cleaned.substr(pos, space - pos));
      if (line.chars > 0 && line.chars + 1 + word_chars > kMaxCueLineChars) {
        lines.push_back(line);
        line = Line{};
      }
      if (line.chars == 0) {
        line = Line{pos, space, word_chars};
      } else {
        line.end = space;
        line.chars += 1 + word_chars;
      }
    }
    pos = space + 1;
  }
  if (line.chars > 0) lines.push_back(line);
  if (lines.empty()) lines.push_back(Line{});
  return lines;
}

}  // namespace

std::string clean_subtitle_text(std::string_view text_fr) {
  std::string out;
  out.reserve(text_fr.size());
  bool last_was_added_space = false;
  const auto take = [&](char32_t c) {
    if (is_invisible_format_char(c) || is_control_char(c)) return;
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
  const std::string cleaned = clean_subtitle_text(segment.text_fr);
  const std::vector<Line> lines = fill_lines(cleaned);

  std::vector<SubtitleCue> cues;
  std::vector<std::size_t> char_counts;
  cues.reserve((lines.size() + 1) / kMaxCueLines);
  char_counts.reserve(cues.capacity());
  for (std::size_t i = 0; i < lines.size(); i += kMaxCueLines) {
    const Line& first = lines[i];
    const Line& last = lines[std::min(i + kMaxCueLines, lines.size()) - 1];
    std::string text = cleaned.substr(first.begin, last.end - first.begin);
    std::size_t chars = first.chars;
    for (std::size_t j = i + 1; j < lines.size() && j < i + kMaxCueLines; ++j) {
      text[lines[j].begin - first.begin - 1] = '\n';  // the space between two lines
      chars += 1 + lines[j].chars;
    }
    cues.push_back({std::move(text), segment.start, segment.end});
    char_counts.push_back(chars);
  }

  const auto spans = proportional_timing_by_counts(char_counts, segment.start, segment.end);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    cues[i].start = spans[i].start;
    cues[i].end = spans[i].end;
  }
  return cues;
}

}  // namespace voxadeo
