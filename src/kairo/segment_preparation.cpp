/*
 * Reduces each segment's white space to single spaces, cuts long text into chunks and gives each
 * chunk a time span. The public entry for a whole transcription calls the per-segment split, which
 * normalises first because both cutting helpers look for single ' ' characters. A greedy cut is
 * tried first; the even spread replaces it only when a resulting time is too brief. The helpers
 * hold no state between calls.
 */
#include "kairo/segment_preparation.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "subtitles/even_split.hpp"
#include "subtitles/proportional_timing.hpp"

namespace voxadeo {
namespace {

// True for a word such as `end.")`: the bracket and quote are dropped, leaving the full stop. A
// word made only of closing marks ends up empty and gives false.
bool ends_a_sentence(std::string_view word) {
  // Closing quotes and brackets after the full stop do not hide it; all are
  // ASCII, so trimming bytes is trimming characters.
  while (!word.empty() && std::string_view("\"')]").find(word.back()) != std::string_view::npos) {
    word.remove_suffix(1);
  }
  return !word.empty() && std::string_view(".!?;:").find(word.back()) != std::string_view::npos;
}

// Greedy fill: current_chars is kept equal to the code points in current, joining spaces included.
// With 70 characters held, a word of 5 still fits (70 + 1 + 5 = 76), while one of 6 starts a new
// chunk. A single word above the limit stays whole.
std::vector<std::string> cut_into_chunks(std::string_view normalized) {
  std::vector<std::string> chunks;
  std::string current;
  std::size_t current_chars = 0;
  std::size_t pos = 0;
  while (pos <= normalized.size()) {
    const auto space = normalized.find(' ', pos);
    const std::string_view word =
        normalized.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
    // One past the end, so that the loop stops after the last word.
    pos = space == std::string_view::npos ? normalized.size() + 1 : space + 1;

    const std::size_t word_chars = text::count_code_points(word);
    if (current.empty()) {
      current = word;
      current_chars = word_chars;
    } else if (current_chars + 1 + word_chars > kMaxChunkChars) {
      chunks.push_back(std::move(current));
      current = word;
      current_chars = word_chars;
    } else {
      current += ' ';
      current += word;
      current_chars += 1 + word_chars;
    }
    if (current_chars >= kEarlyCloseChars && ends_a_sentence(word)) {
      chunks.push_back(std::move(current));
      // A moved-from string has unspecified content, and the next word relies on current.empty()
      // to start a chunk.
      current.clear();
      current_chars = 0;
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

std::vector<std::string> even_chunks(std::string_view normalized, std::size_t count) {
  std::vector<std::string_view> words;
  std::vector<std::size_t> word_chars;
  for (std::size_t pos = 0; pos <= normalized.size();) {
    const auto space = std::min(normalized.find(' ', pos), normalized.size());
    words.push_back(normalized.substr(pos, space - pos));
    word_chars.push_back(text::count_code_points(words.back()));
    pos = space + 1;
  }
  // starts holds the index of each piece's first word. A word alone is accepted at any length,
  // since it cannot be divided.
  const auto starts = even_word_pieces(word_chars, count, [](std::size_t first, std::size_t last, std::size_t chars) {
    return last - first == 1 || chars <= kMaxChunkChars;
  });
  std::vector<std::string> chunks;
  chunks.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t last = i + 1 < starts.size() ? starts[i + 1] : words.size();
    const char* begin = words[starts[i]].data();
    // The words are views into one buffer, so the range from the first word to the last takes in
    // the spaces between them.
    chunks.emplace_back(begin, words[last - 1].data() + words[last - 1].size());
  }
  return chunks;
}

}  // namespace

std::string normalize_segment_text(std::string_view text) {
  const std::u32string decoded = text::decode_utf8(text);
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (const char32_t c : decoded) {
    if (text::is_white_space(c)) {
      // The space is only noted here and written before the next visible character, so "  a \t b "
      // becomes "a b" with nothing at either end.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    text::append_utf8(out, c);
  }
  return out;
}

std::vector<TranscriptionSegment> split_transcription_segment_for_subtitle_timing(const TranscriptionSegment& segment) {
  std::string normalized = normalize_segment_text(segment.text);
  if (normalized.empty() || text::count_code_points(normalized) <= kMaxChunkChars) {
    return {TranscriptionSegment{segment.start, segment.end, std::move(normalized)}};
  }
  std::vector<std::string> chunks = cut_into_chunks(normalized);
  std::vector<TimeSpan> times = proportional_timing(chunks, segment.start, segment.end);
  if (chunks.size() > 1 && any_too_brief(times)) {
    // A short tail after a sentence end or the length cut would flash on
    // screen: as many chunks, as even as the words allow.
    if (auto even = even_chunks(normalized, chunks.size()); !even.empty()) {
      chunks = std::move(even);
      // The chunk boundaries have moved, so the earlier times no longer match; times[i] must
      // belong to chunks[i] below.
      times = proportional_timing(chunks, segment.start, segment.end);
    }
  }
  std::vector<TranscriptionSegment> pieces;
  pieces.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    pieces.push_back(TranscriptionSegment{times[i].start, times[i].end, std::move(chunks[i])});
  }
  return pieces;
}

std::vector<TranscriptionSegment> prepare_segments_for_subtitle_translation(
    const std::vector<TranscriptionSegment>& segments) {
  std::vector<TranscriptionSegment> prepared;
  prepared.reserve(segments.size());
  for (const auto& segment : segments) {
    for (auto& piece : split_transcription_segment_for_subtitle_timing(segment)) {
      if (!text::trim_white_space(piece.text).empty()) prepared.push_back(std::move(piece));
    }
  }
  return prepared;
}

}  // namespace voxadeo
