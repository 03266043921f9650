#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "kairo/segment_preparation.hpp"

namespace voxadeo {
namespace {

TEST(SegmentPreparation, worked_example_splits_at_the_sentence_end_with_proportional_times) {
  const std::string text =
      "The president paid his respects to the victims of the shooting on Sunday. He said the nation stands "
      "together and will not be divided.";
  ASSERT_EQ(text::count_code_points(text), 133u);
  const auto pieces = split_transcription_segment_for_subtitle_timing({3.0, 11.0, "  " + text + "\n"});
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text, "The president paid his respects to the victims of the shooting on Sunday.");
  EXPECT_EQ(pieces[1].text, "He said the nation stands together and will not be divided.");
  EXPECT_EQ(text::count_code_points(pieces[0].text), 73u);
  EXPECT_EQ(text::count_code_points(pieces[1].text), 59u);
  const double boundary = 3.0 + 8.0 * (73.0 / 132.0);
  EXPECT_EQ(pieces[0].start, 3.0);
  EXPECT_EQ(pieces[0].end, boundary);
  EXPECT_EQ(pieces[1].start, boundary);
  EXPECT_EQ(pieces[1].end, 11.0);
  EXPECT_NEAR(boundary, 7.424, 0.0005);
}

TEST(SegmentPreparation, normalize_collapses_unicode_white_space_and_trims) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {" Hello world", "Hello world"},
      {"a \t\n\r b", "a b"},
      {"a\u00a0\u00a0b\u3000c\u2028d", "a b c d"},
      {"\u00a0\u2003 \n", ""},
      {"", ""},
      {"déjà  vu\n", "déjà vu"},
      {"keep\u200bzero-width", "keep\u200bzero-width"},  // not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_segment_text(c.in), c.want) << c.in;
}

std::vector<std::string> texts_of(const std::vector<TranscriptionSegment>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(p.text);
  return out;
}

std::string words_of_length(std::size_t total) {
  // "aaaa aaaa ..." of exactly `total` characters, no sentence ends.
  std::string out;
  while (out.size() < total) {
    if (!out.empty()) out += ' ';
    out += "aaaa";
  }
  out.resize(total);
  if (out.back() == ' ') out.back() = 'a';
  return out;
}

TEST(SegmentPreparation, a_76_character_text_stays_whole_and_77_is_cut_at_a_word) {
  const std::string s76 = words_of_length(76);
  ASSERT_EQ(s76.size(), 76u);
  EXPECT_EQ(texts_of(split_transcription_segment_for_subtitle_timing({0, 1, s76})), std::vector<std::string>{s76});

  const std::string s77 = words_of_length(77);
  const auto pieces = texts_of(split_transcription_segment_for_subtitle_timing({0, 1, s77}));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_LE(pieces[0].size(), 76u);
  EXPECT_EQ(pieces[0] + " " + pieces[1], s77);
}

TEST(SegmentPreparation, sentence_ends_close_a_chunk_of_at_least_60_characters) {
  const std::string head = std::string(56, 'x');  // 56 + " Mr." = 60 characters
  struct Case {
    std::string last_word;
    bool closes;
  };
  const Case cases[] = {
      {"Mr.", true},   {"end!", true},        {"why?", true},        {"so;", true},
      {"as:", true},   {"end.)", true},       {"end.\"", true},      {"end.']", true},
      {"end,", false}, {"end.\u201d", false}, {"end.\u00bb", false},
  };
  for (const auto& c : cases) {
    const std::string text = head + " " + c.last_word + " tail words follow here";
    const auto pieces = texts_of(split_transcription_segment_for_subtitle_timing({0, 10, text + " " + head}));
    const bool closed = !pieces.empty() && pieces[0] == head + " " + c.last_word;
    EXPECT_EQ(closed, c.closes) << c.last_word << " -> " << pieces[0];
  }
  // Below 60 characters a sentence end does not close the chunk.
  const std::string early = std::string(50, 'y') + " end. zz zz zz zz zz zz zz zz zz zz";
  const auto pieces = texts_of(split_transcription_segment_for_subtitle_timing({0, 20, early}));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::string(50, 'y') + " end. zz zz zz zz zz zz zz");
}

TEST(SegmentPreparation, accented_letters_count_as_one_character) {
  // 76 characters, far more bytes.
  std::string text;
  for (int i = 0; i < 19; ++i) text += std::string(i ? " " : "") + "éàè";  // 19 * 3 + 18 = 75
  text += "ç";
  ASSERT_EQ(text::count_code_points(text), 76u);
  EXPECT_EQ(split_transcription_segment_for_subtitle_timing({0, 1, text}).size(), 1u);
}

TEST(SegmentPreparation, a_word_longer_than_the_limit_is_a_chunk_of_its_own) {
  const std::string giant(90, 'g');
  const auto pieces = texts_of(split_transcription_segment_for_subtitle_timing({0, 9, "short " + giant + " after"}));
  EXPECT_EQ(pieces, (std::vector<std::string>{"short", giant, "after"}));
}

TEST(SegmentPreparation, a_zero_span_gives_every_chunk_the_segment_times) {
  const auto pieces = split_transcription_segment_for_subtitle_timing({4.5, 4.5, words_of_length(200)});
  ASSERT_GT(pieces.size(), 2u);
  for (const auto& p : pieces) {
    EXPECT_EQ(p.start, 4.5);
    EXPECT_EQ(p.end, 4.5);
  }
}

TEST(SegmentPreparation, blank_segments_disappear_and_order_is_kept) {
  const auto prepared = prepare_segments_for_subtitle_translation({
      {0, 1, " First."},
      {1, 2, "   "},
      {2, 3, ""},
      {3, 4, " Second\nline."},
      {5, 4, "\u00a0Third."},
  });
  ASSERT_EQ(prepared.size(), 3u);
  EXPECT_EQ(prepared[0], (TranscriptionSegment{0, 1, "First."}));
  EXPECT_EQ(prepared[1], (TranscriptionSegment{3, 4, "Second line."}));
  EXPECT_EQ(prepared[2], (TranscriptionSegment{5, 4, "Third."}));
}

TEST(SegmentPreparation, a_chunk_too_brief_to_read_evens_out_the_segments_chunks) {
  struct Case {
    std::string_view name;
    std::string text;
    double start, end;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // A short tail after a sentence end: 7 of 80 characters in 4 s.
      {"tail after a sentence end",
       "The president paid his respects to the victims of the shooting on Sunday. Thanks.",
       0.0,
       4.0,
       {"The president paid his respects to the", "victims of the shooting on Sunday. Thanks."}},
      // A short tail after the 76-character cut.
      {"tail after the length cut",
       "we were talking about the video and the sound and the subtitles for a while and then",
       10.0,
       14.0,
       {"we were talking about the video and the", "sound and the subtitles for a while and then"}},
      // Three chunks: the greedy cut gives 73, 76 and 4 characters.
      {"three chunks",
       "The president paid his respects to the victims of the shooting on Sunday. He said the nation "
       "stands together and will not be divided by those who hate it. Yes.",
       0.0,
       9.0,
       {"The president paid his respects to the victims of the",
        "shooting on Sunday. He said the nation stands together",
        "and will not be divided by those who hate it. Yes."}},
  };
  for (const auto& c : cases) {
    const auto pieces = split_transcription_segment_for_subtitle_timing({c.start, c.end, c.text});
    EXPECT_EQ(texts_of(pieces), c.want) << c.name;
    if (pieces.size() != c.want.size()) continue;
    std::size_t total = 0;
    for (const auto& p : pieces) total += text::count_code_points(p.text);
    std::size_t before = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(text::count_code_points(pieces[i].text), 76u) << c.name;
      const double start =
          i == 0 ? c.start : c.start + (c.end - c.start) * (static_cast<double>(before) / static_cast<double>(total));
      EXPECT_EQ(pieces[i].start, start) << c.name;
      before += text::count_code_points(pieces[i].text);
      EXPECT_GE(pieces[i].end - pieces[i].start, 5.0 / 6.0) << c.name << ": " << pieces[i].text;
    }
    EXPECT_EQ(pieces.back().end, c.end) << c.name;
  }
}

TEST(SegmentPreparation, chunks_all_long_enough_keep_the_greedy_cut_exactly) {
  struct Case {
    std::string text;
    double start, end;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The worked example: 4.4 s and 3.6 s.
      {"The president paid his respects to the victims of the shooting on Sunday. He said the nation stands "
       "together and will not be divided.",
       3.0,
       11.0,
       {"The president paid his respects to the victims of the shooting on Sunday.",
        "He said the nation stands together and will not be divided."}},
      // 7 of 80 characters in 10 s: the tail lasts 0.875 s.
      {"The president paid his respects to the victims of the shooting on Sunday. Thanks.",
       0.0,
       10.0,
       {"The president paid his respects to the victims of the shooting on Sunday.", "Thanks."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts_of(split_transcription_segment_for_subtitle_timing({c.start, c.end, c.text})), c.want) << c.text;
  }
}

}  // namespace
}  // namespace voxadeo
