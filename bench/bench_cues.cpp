// How long cues stay on screen and how fast they must be read, for a
// synthetic 20-minute talk shaped like speech-recognition output: contiguous
// segments of 2 to 8 s and at most 90 characters at about 2.7 words a
// second, each chunk's French 1.0 to 1.12 times as long as its English.
// Compares the greedy cuts used before (carried below as they were) with
// the cuts of today's preparation and writers.
// Targets: at most 3 % of cues under 5/6 s, the 90th percentile of
// characters per second no higher than before, no overlap, every French
// word shown in order.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "kairo/segment_preparation.hpp"
#include "subtitles/cues.hpp"
#include "subtitles/even_split.hpp"
#include "subtitles/proportional_timing.hpp"
#include "synthetic_talk.hpp"

namespace {

using voxadeo::SubtitleCue;
using voxadeo::TranscriptionSegment;
using voxadeo::TranslatedSegment;
using voxadeo::bench::make_talk;
using voxadeo::bench::Random;
using voxadeo::bench::word;

constexpr double kMaxCueShare = 0.03;

// Xors in one byte, then multiplies, modulo 2^64 because unsigned overflow wraps. The cast keeps
// the bytes of accented letters from being sign-extended where char is signed, which would change
// the hash and so the French.
std::uint64_t hash_of(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

const std::vector<int> kFrenchLengths = {4, 18, 12, 12, 12, 10, 9, 8, 6, 4, 3, 2};
constexpr std::string_view kFrenchLetters = "aabbccddeeffgghhiijjllmmnnooppqqrrssttuuvvééèàçô";

// A stand-in translation, the same for the same English: 1.0 to 1.12 times
// its length, its sentence end kept.
std::string french_for(std::string_view english) {
  // Seeded from the text alone, so the order of calls does not matter and a chunk cut alike by
  // both chains gets the same French in both.
  Random random(hash_of(english));
  const auto target = static_cast<std::size_t>(
      std::lround(static_cast<double>(voxadeo::text::count_code_points(english)) * random.uniform(1.0, 1.12)));
  std::string out;
  // The 2 is added on the left because target - 2 would wrap for a target of 0 or 1. With a target
  // of 84, a text of 81 gets one more word and one of 82 stops; words go on whole, so the result
  // may pass the target.
  while (voxadeo::text::count_code_points(out) + 2 < target) {
    out += (out.empty() ? "" : " ") + word(random, kFrenchLengths, kFrenchLetters);
  }
  if (!english.empty() && std::string_view(".?,").find(english.back()) != std::string_view::npos) out += english.back();
  return out;
}

// ---- the greedy cuts as they were before evening out ----------------------

bool ends_a_sentence(std::string_view word) {
  while (!word.empty() && std::string_view("\"')]").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return !word.empty() && std::string_view(".!?;:").find(word.back()) != std::string_view::npos;
}

// Fills a chunk until the next word would pass kMaxChunkChars, or closes it at a sentence end once
// kEarlyCloseChars is reached. Nothing looks ahead, so the last chunk may be a single short word.
std::vector<TranscriptionSegment> greedy_preparation(const std::vector<TranscriptionSegment>& segments) {
  std::vector<TranscriptionSegment> out;
  for (const auto& segment : segments) {
    const std::string normalized = voxadeo::normalize_segment_text(segment.text);
    if (normalized.empty()) continue;
    if (voxadeo::text::count_code_points(normalized) <= voxadeo::kMaxChunkChars) {
      out.push_back({segment.start, segment.end, normalized});
      continue;
    }
    std::vector<std::string> chunks;
    std::string current;
    std::size_t chars = 0;
    std::size_t pos = 0;
    while (pos <= normalized.size()) {
      // At the last word find gives npos, cut here to the text's length. For "ab cd" pos goes 0,
      // 3, 6, and 6 is past the length of 5, which ends the loop.
      const auto space = std::min(normalized.find(' ', pos), normalized.size());
      const std::string_view w = std::string_view(normalized).substr(pos, space - pos);
      pos = space + 1;
      const std::size_t wc = voxadeo::text::count_code_points(w);
      // A chunk's first word is taken without a length test, so a word longer than the limit
      // becomes a chunk of its own instead of being split.
      if (current.empty()) {
        current = w;
        chars = wc;
      } else if (chars + 1 + wc > voxadeo::kMaxChunkChars) {
        chunks.push_back(current);
        current = w;
        chars = wc;
      } else {
        current += ' ';
        current += w;
        chars += 1 + wc;
      }
      if (chars >= voxadeo::kEarlyCloseChars && ends_a_sentence(w)) {
        chunks.push_back(current);
        current.clear();
        chars = 0;
      }
    }
    if (!current.empty()) chunks.push_back(current);
    const auto times = voxadeo::proportional_timing(chunks, segment.start, segment.end);
    for (std::size_t i = 0; i < chunks.size(); ++i) out.push_back({times[i].start, times[i].end, chunks[i]});
  }
  return out;
}

// Fills lines word by word up to kMaxCueLineChars, then pairs them into cues. The lines are not
// balanced: three lines give one cue of two lines and a second cue with whatever was left.
std::vector<SubtitleCue> greedy_cues(const TranslatedSegment& segment) {
  const std::string cleaned = voxadeo::clean_subtitle_text(segment.text_fr);
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_chars = 0;
  for (std::size_t pos = 0; pos < cleaned.size();) {
    const auto space = std::min(cleaned.find(' ', pos), cleaned.size());
    const std::string_view w = std::string_view(cleaned).substr(pos, space - pos);
    pos = space + 1;
    const std::size_t wc = voxadeo::text::count_code_points(w);
    if (line_chars > 0 && line_chars + 1 + wc > voxadeo::kMaxCueLineChars) {
      lines.push_back(line);
      line.clear();
      line_chars = 0;
    }
    line += (line.empty() ? "" : " ") + std::string(w);
    line_chars += (line_chars ? 1 : 0) + wc;
  }
  if (!line.empty()) lines.push_back(line);
  // Empty French still gives one empty line, and so one empty cue over the segment's whole time.
  if (lines.empty()) lines.emplace_back();
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < lines.size(); i += 2)
    texts.push_back(lines[i] + (i + 1 < lines.size() ? "\n" + lines[i + 1] : ""));
  const auto times = voxadeo::proportional_timing(texts, segment.start, segment.end);
  std::vector<SubtitleCue> cues;
  for (std::size_t i = 0; i < texts.size(); ++i) cues.push_back({texts[i], times[i].start, times[i].end});
  return cues;
}

// ---- figures ----------------------------------------------------------------

struct Figures {
  std::size_t chunks = 0, brief_chunks = 0, cues = 0, brief_cues = 0, longest_line = 0, overlaps = 0;
  double median_cps = 0, p90_cps = 0;
  bool words_in_order = false;
};

// Subtracting two times can leave a cue of exactly the limit a hair short; the 1e-9 keeps such a
// cue from being counted as brief.
bool brief(double start, double end) { return end - start < voxadeo::kMinReadableSeconds - 1e-9; }

// Splits at line breaks as well as spaces and drops empty pieces, so where a cue breaks its lines
// has no effect on the word comparison in measure.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : text) {
    if (c == ' ' || c == '\n') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

double nearest_rank(std::vector<double> values, double share) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

Figures measure(const std::vector<TranscriptionSegment>& chunks, const std::vector<TranslatedSegment>& translated,
                const std::vector<SubtitleCue>& cues) {
  Figures f;
  f.chunks = chunks.size();
  for (const auto& c : chunks) f.brief_chunks += brief(c.start, c.end);
  f.cues = cues.size();
  std::vector<double> cps;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const auto& cue = cues[i];
    f.brief_cues += brief(cue.start, cue.end);
    // The line break counts as a character: two lines of 30 over 4 s are 61 characters, or 15.25 a
    // second.
    cps.push_back(static_cast<double>(voxadeo::text::count_code_points(cue.text)) / (cue.end - cue.start));
    std::size_t from = 0;
    while (from <= cue.text.size()) {
      const auto lf = std::min(cue.text.find('\n', from), cue.text.size());
      f.longest_line = std::max(f.longest_line,
                                voxadeo::text::count_code_points(std::string_view(cue.text).substr(from, lf - from)));
      from = lf + 1;
    }
    if (i + 1 < cues.size() && cue.end > cues[i + 1].start) ++f.overlaps;
    for (auto& w : words_of(cue.text)) shown.push_back(std::move(w));
  }
  f.median_cps = nearest_rank(cps, 0.5);
  f.p90_cps = nearest_rank(cps, 0.9);
  // Cleaned in the same way as greedy_cues cleans its text, so that what cleaning removes does not
  // look like a lost word.
  std::vector<std::string> sent;
  for (const auto& t : translated) {
    for (auto& w : words_of(voxadeo::clean_subtitle_text(t.text_fr))) sent.push_back(std::move(w));
  }
  f.words_in_order = shown == sent;
  return f;
}

std::vector<TranslatedSegment> translate(const std::vector<TranscriptionSegment>& chunks) {
  std::vector<TranslatedSegment> out;
  for (const auto& c : chunks) out.push_back({c.start, c.end, c.text, french_for(c.text)});
  return out;
}

double percent(std::size_t part, std::size_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

void print(const char* name, const Figures& f) {
  std::printf("%-8s %6zu %7.1f %% %6zu %7.1f %% %8.1f %8.1f %8zu %8zu %6s\n", name, f.chunks,
              percent(f.brief_chunks, f.chunks), f.cues, percent(f.brief_cues, f.cues), f.median_cps, f.p90_cps,
              f.longest_line, f.overlaps, f.words_in_order ? "yes" : "NO");
}

}  // namespace

int main() {
  const auto talk = make_talk();
  std::printf("Synthetic talk: %zu segments over %.0f s\n\n", talk.size(), talk.back().end);

  const auto old_chunks = greedy_preparation(talk);
  const auto old_translated = translate(old_chunks);
  std::vector<SubtitleCue> old_cues;
  for (const auto& segment : old_translated) {
    for (auto& cue : greedy_cues(segment)) old_cues.push_back(std::move(cue));
  }

  const auto new_chunks = voxadeo::prepare_segments_for_subtitle_translation(talk);
  const auto new_translated = translate(new_chunks);
  std::vector<SubtitleCue> new_cues;
  (void)voxadeo::for_each_cue(new_translated, [&](const SubtitleCue& cue) {
    new_cues.push_back(cue);
    return std::error_code{};
  });

  const Figures before = measure(old_chunks, old_translated, old_cues);
  const Figures after = measure(new_chunks, new_translated, new_cues);
  std::printf("%-8s %6s %9s %6s %9s %8s %8s %8s %8s %6s\n", "rules", "chunks", "< 5/6 s", "cues", "< 5/6 s", "med cps",
              "p90 cps", "longest", "overlap", "words");
  print("before", before);
  print("now", after);

  // The old chain is judged on nothing here; it lends its 90th percentile as the bound for the new
  // one.
  const bool met = percent(after.brief_cues, after.cues) <= 100.0 * kMaxCueShare && after.p90_cps <= before.p90_cps &&
                   after.overlaps == 0 && after.words_in_order;
  std::printf(
      "\nTargets (cues under 5/6 s <= %.0f %%, p90 cps no higher than before, no overlap, every word in "
      "order): %s\n",
      100.0 * kMaxCueShare, met ? "met" : "MISSED");
  return met ? 0 : 1;
}
