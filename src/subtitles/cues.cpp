#include "subtitles/cues.hpp"

#include <utility>

#include "subtitles/proportional_timing.hpp"
#include "types/unicode.hpp"

namespace voxadeo {
namespace {

// Characters that render as nothing but would still count toward line length
// or split words in odd places.
bool is_invisible_format_char(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || c == 0x00AD || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
         c == 0xFEFF;
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

struct Word {
  std::string_view text;
  std::size_t chars;
};

std::vector<Word> split_words(std::string_view cleaned) {
  std::vector<Word> words;
  std::size_t pos = 0;
  while (pos <= cleaned.size()) {
    std::size_t space = cleaned.find(' ', pos);
    if (space == std::string_view::npos) space = cleaned.size();
    if (space > pos) {
      const auto word = cleaned.substr(pos, space - pos);
      words.push_back({word, text::count_code_points(word)});
    }
    pos = space + 1;
  }
  return words;
}

// Greedy fill; a word longer than a line is never broken and sits alone.
std::vector<std::string> fill_lines(const std::vector<Word>& words) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_chars = 0;
  for (const auto& word : words) {
    if (line_chars > 0 && line_chars + 1 + word.chars > kMaxCueLineChars) {
      lines.push_back(std::move(line));
      line.clear();
      line_chars = 0;
    }
    if (line_chars > 0) {
      line.push_back(' ');
      ++line_chars;
    }
    line.append(word.text);
    line_chars += word.chars;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  if (lines.empty()) lines.emplace_back();
  return lines;
}

}  // namespace

std::string clean_subtitle_text(std::string_view text_fr) {
  std::string out;
  out.reserve(text_fr.size());
  bool last_was_added_space = false;
  for (const char32_t c : text::decode_utf8(text_fr)) {
    if (is_invisible_format_char(c) || is_control_char(c)) continue;
    if (text::is_white_space(c)) {
      if (!last_was_added_space && !out.empty()) {
        out.push_back(' ');
        last_was_added_space = true;
      }
      continue;
    }
    text::append_utf8(out, c);
    last_was_added_space = false;
  }
  // No space is ever written first, so the only white space left to trim is
  // one trailing space.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<SubtitleCue> split_segment_into_cues(const TranslatedSegment& segment) {
  const std::string cleaned = clean_subtitle_text(segment.text_fr);
  std::vector<std::string> lines = fill_lines(split_words(cleaned));

  std::vector<std::string> texts;
  texts.reserve((lines.size() + 1) / kMaxCueLines);
  for (std::size_t i = 0; i < lines.size(); i += kMaxCueLines) {
    std::string text = std::move(lines[i]);
    for (std::size_t j = i + 1; j < lines.size() && j < i + kMaxCueLines; ++j) {
      text.push_back('\n');
      text.append(lines[j]);
    }
    texts.push_back(std::move(text));
  }

  const auto spans = proportional_timing(texts, segment.start, segment.end);
  std::vector<SubtitleCue> cues;
  cues.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    cues.push_back({std::move(texts[i]), spans[i].start, spans[i].end});
  }
  return cues;
}

}  // namespace voxadeo
