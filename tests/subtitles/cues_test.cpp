#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "subtitles/cues.hpp"

namespace voxadeo {
namespace {

TranslatedSegment segment(std::string text_fr, double start, double end) {
  return TranslatedSegment{.start = start, .end = end, .text_en = "ignored English", .text_fr = std::move(text_fr)};
}

std::vector<std::string> lines_of(const SubtitleCue& cue) {
  std::vector<std::string> lines;
  std::string_view rest = cue.text;
  while (true) {
    const auto lf = rest.find('\n');
    lines.emplace_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

TEST(CueSplitting, worked_example_gives_two_cues_split_at_the_exact_proportional_time) {
  const auto cues = split_segment_into_cues(
      segment("Le président a rendu hommage aux victimes de la fusillade de dimanche soir à Paris.", 12.0, 17.5));
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].text, "Le président a rendu hommage aux\nvictimes de la fusillade de dimanche");
  EXPECT_EQ(text::count_code_points(cues[0].text), 69u);
  EXPECT_EQ(cues[1].text, "soir à Paris.");
  EXPECT_EQ(cues[0].start, 12.0);
  EXPECT_EQ(cues[0].end, 12.0 + 5.5 * (69.0 / 82.0));
  EXPECT_EQ(cues[0].end, 16.628048780487806);
  EXPECT_EQ(cues[1].start, cues[0].end);
  EXPECT_EQ(cues[1].end, 17.5);
}

TEST(CueSplitting, cleaning_drops_invisible_and_control_characters_and_collapses_white_space) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Bonjour", "Bonjour"},
      {"  Bonjour   le  monde  ", "Bonjour le monde"},
      {"", ""},
      {" \t ", ""},
      // Line breaks and tabs are removed, not turned into spaces.
      {"Bon\njour", "Bonjour"},
      {"deux\r\nmots", "deuxmots"},
      {"a\tb", "ab"},
      {"a \n b", "a b"},
      // NEL is White_Space but a control character first.
      {"a\xc2\x85"
       "b",
       "ab"},
      {"a\x7f"
       "b\xc2\x9f"
       "c\x01"
       "d",
       "abcd"},
      // Invisible format characters.
      {"a\xe2\x80\x8b"
       "b",
       "ab"},  // U+200B
      {"a\xe2\x80\x8f"
       "b",
       "ab"},  // U+200F
      {"anti\xc2\xad"
       "constitution",
       "anticonstitution"},  // soft hyphen
      {"\xe2\x80\xaa"
       "a\xe2\x80\xae",
       "a"},  // U+202A, U+202E
      {"a\xe2\x81\xa0"
       "b",
       "ab"},  // U+2060
      {"\xef\xbb\xbf"
       "Bonjour",
       "Bonjour"},  // U+FEFF
      {"\xe2\x80\x8b\xc2\xad\n", ""},
      // A dropped character between two spaces leaves one space.
      {"a \xe2\x80\x8b b", "a b"},
      {"a\xe2\x80\x8b \xe2\x80\x8b"
       "b",
       "a b"},
      // Other White_Space characters become one plain space.
      {"Quoi\xc2\xa0?", "Quoi ?"},  // no-break space before French punctuation
      {"a\xe2\x80\x8a"
       "b",
       "a b"},  // U+200A, the last of the spaces
      {"a\xe2\x80\x80"
       "b",
       "a b"},  // U+2000
      {"a\xe1\x9a\x80"
       "b",
       "a b"},  // U+1680
      {"a\xe2\x80\xa8\xe2\x80\xa9"
       "b",
       "a b"},  // U+2028, U+2029
      {"a\xe2\x80\xaf"
       ":",
       "a :"},  // U+202F
      {"a\xe2\x81\x9f\xe3\x80\x80"
       "b",
       "a b"},  // U+205F, U+3000
      {"fin\xc2\xa0", "fin"},
      // Not White_Space: kept.
      {"a\xe1\xa0\x8e"
       "b",
       "a\xe1\xa0\x8e"
       "b"},  // U+180E
      // Invalid UTF-8 becomes U+FFFD.
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_subtitle_text(c.in), c.want) << text::debug_quoted(c.in);
  }
}

TEST(CueSplitting, short_text_gives_one_cue_with_the_segments_own_times) {
  const std::string exactly_38 = "Il fait beau aujourd'hui, n'est-ce pa?";
  ASSERT_EQ(text::count_code_points(exactly_38), 38u);
  for (const auto& text_fr : {std::string("Bonjour"), exactly_38}) {
    const auto cues = split_segment_into_cues(segment(text_fr, 1.25, 3.5));
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0], (SubtitleCue{text_fr, 1.25, 3.5}));
  }
}

TEST(CueSplitting, lines_hold_38_code_points_not_38_bytes) {
  // 38 characters, 48 bytes: one line.
  const std::string accented = "Élève évitée, été éprouvé, à élégance.";
  ASSERT_EQ(text::count_code_points(accented), 38u);
  ASSERT_GT(accented.size(), 38u);
  auto cues = split_segment_into_cues(segment(accented, 0.0, 1.0));
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].text, accented);

  // One more word breaks the line at the word boundary.
  cues = split_segment_into_cues(segment(accented + " é", 0.0, 1.0));
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].text, accented + "\né");
}

TEST(CueSplitting, two_lines_make_one_cue_and_a_third_line_starts_a_second_cue) {
  const std::string line = "aaaaaaaaa bbbbbbbbb ccccccccc dddddddd";  // 38
  ASSERT_EQ(line.size(), 38u);
  auto cues = split_segment_into_cues(segment(line + " " + line, 0.0, 10.0));
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].text, line + "\n" + line);

  cues = split_segment_into_cues(segment(line + " " + line + " fin", 0.0, 10.0));
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(lines_of(cues[0]), (std::vector<std::string>{line, line}));
  EXPECT_EQ(cues[1].text, "fin");
  // Weights 77 and 3.
  EXPECT_EQ(cues[0].end, 0.0 + 10.0 * (77.0 / 80.0));
  EXPECT_EQ(cues[1].start, cues[0].end);
  EXPECT_EQ(cues[1].end, 10.0);
}

TEST(CueSplitting, a_word_longer_than_a_line_sits_alone_and_is_never_broken) {
  const std::string long_word(45, 'x');
  const auto cues = split_segment_into_cues(
      segment("un deux trois quatre cinq six sept huit neuf " + long_word + " dix onze douze", 0.0, 4.0));
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(lines_of(cues[0]), (std::vector<std::string>{"un deux trois quatre cinq six sept", "huit neuf"}));
  EXPECT_EQ(lines_of(cues[1]), (std::vector<std::string>{long_word, "dix onze douze"}));
}

TEST(CueSplitting, blank_text_gives_one_empty_cue_over_the_whole_span) {
  for (const std::string_view blank : {"", "    ", "\xe2\x80\x8b\xc2\xa0\n\xef\xbb\xbf"}) {
    const auto cues = split_segment_into_cues(segment(std::string(blank), 4.0, 6.5));
    ASSERT_EQ(cues.size(), 1u) << text::debug_quoted(blank);
    EXPECT_EQ(cues[0], (SubtitleCue{"", 4.0, 6.5})) << text::debug_quoted(blank);
  }
}

TEST(CueSplitting, line_feeds_join_words_and_no_break_spaces_become_spaces) {
  const auto cues = split_segment_into_cues(segment("Bon\njour\xc2\xa0!", 0.0, 1.0));
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].text, "Bonjour !");
}

TEST(CueSplitting, an_empty_or_reversed_span_gives_every_cue_the_segments_own_times) {
  const std::string three_lines("aaaaaaaaa bbbbbbbbb ccccccccc dddddddd aaaaaaaaa bbbbbbbbb ccccccccc dddddddd fin");
  for (const auto& [start, end] : {std::pair{5.0, 5.0}, std::pair{5.0, 3.0}}) {
    const auto cues = split_segment_into_cues(segment(three_lines, start, end));
    ASSERT_EQ(cues.size(), 2u);
    for (const auto& cue : cues) {
      EXPECT_EQ(cue.start, start);
      EXPECT_EQ(cue.end, end);
    }
  }
}

TEST(CueSplitting, many_cues_keep_every_word_and_share_their_boundaries_exactly) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "mot" + std::to_string(i) + (i % 3 == 0 ? "é \xc2\xa0 " : "\xe2\x80\x8b ");
  const auto cues = split_segment_into_cues(segment(text, 0.1, 97.3));
  // No word is lost or reordered.
  std::string rejoined;
  for (const auto& cue : cues) rejoined += (rejoined.empty() ? "" : " ") + cue.text;
  std::replace(rejoined.begin(), rejoined.end(), '\n', ' ');
  EXPECT_EQ(rejoined, clean_subtitle_text(text));
  ASSERT_GT(cues.size(), 2u);
  EXPECT_EQ(cues.front().start, 0.1);
  EXPECT_EQ(cues.back().end, 97.3);
  double covered = 0.0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    EXPECT_FALSE(cues[i].text.ends_with('\n'));
    for (const auto& line : lines_of(cues[i])) EXPECT_LE(text::count_code_points(line), 38u) << line;
    EXPECT_LE(lines_of(cues[i]).size(), 2u);
    if (i > 0) {
      EXPECT_EQ(cues[i].start, cues[i - 1].end);
    }
    covered += text::count_code_points(cues[i].text);
  }
  // The cue at position i ends where its share of the weights says.
  EXPECT_EQ(cues[0].end, 0.1 + (97.3 - 0.1) * (text::count_code_points(cues[0].text) / covered));
}

}  // namespace
}  // namespace voxadeo
