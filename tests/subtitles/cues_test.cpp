/*
 * Checks how a segment's French text becomes timed subtitle cues. The text is first cleaned to
 * words with single spaces between them, then filled into lines of up to 38 code points and cues
 * of up to two lines, which share the segment's time by their length. When that leaves a cue too
 * brief to read, the words are spread more evenly over the same number of cues. Lengthening a
 * brief cue into the silence after it is a separate step, tested last, because it needs the start
 * of the next cue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "subtitles/cues.hpp"

namespace voxadeo {
namespace {

// The English text is a fixed phrase that no expected cue contains, so a splitter reading the
// wrong field would fail the comparisons.
TranslatedSegment segment(std::string text_fr, double start, double end) {
  return TranslatedSegment{.start = start, .end = end, .text_en = "ignored English", .text_fr = std::move(text_fr)};
}

// Splits the text of a cue at its line feeds and returns copies, so the result does not depend on
// the cue staying alive. An empty text gives one empty line, and a trailing line feed would give
// an empty last line.
std::vector<std::string> lines_of(const SubtitleCue& cue) {
  std::vector<std::string> lines;
  std::string_view rest = cue.text;
  while (true) {
    const auto lf = rest.find('\n');
    lines.emplace_back(rest.substr(0, lf));
    // The exit must come before the prefix is removed: npos + 1 wraps round to 0, nothing would be
    // removed and the loop would never end.
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

// The first line stops at 32 characters because "victimes" would make it 41, and the second at 36
// because "soir" would also make it 41. The weight of the first cue is 32 + 1 + 36 = 69, with the
// line break counted, and the tail weighs 13. The space lost between the two cues belongs to
// neither, so the total is 82.
TEST(CueSplitting, worked_example_gives_two_cues_split_at_the_exact_proportional_time) {
  const auto cues = split_segment_into_cues(
      segment("Le président a rendu hommage aux victimes de la fusillade de dimanche soir à Paris.", 12.0, 17.5));
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].text, "Le président a rendu hommage aux\nvictimes de la fusillade de dimanche");
  EXPECT_EQ(text::count_code_points(cues[0].text), 69u);
  EXPECT_EQ(cues[1].text, "soir à Paris.");
  EXPECT_EQ(cues[0].start, 12.0);
  // EXPECT_EQ compares doubles exactly, so the expected value keeps the same grouping: the share
  // of the weights is computed first and then multiplied by the length. Another order could round
  // differently in the last bit.
  EXPECT_EQ(cues[0].end, 12.0 + 5.5 * (69.0 / 82.0));
  EXPECT_EQ(cues[0].end, 16.628048780487806);
  // The end of one cue and the start of the next must be the same double, which leaves neither a
  // gap nor an overlap between them.
  EXPECT_EQ(cues[1].start, cues[0].end);
  EXPECT_EQ(cues[1].end, 17.5);
}

TEST(CueSplitting, cleaning_drops_invisible_and_control_characters_and_collapses_white_space) {
  struct Case {
    std::string_view in, want;
  };
  // Many literals are broken just after a hex escape because \x takes in all the hex digits that
  // follow it. Without the break, "\x0b" followed by the letter b would be read as one longer
  // escape.
  const Case cases[] = {
      {"Bonjour", "Bonjour"},
      {"  Bonjour   le  monde  ", "Bonjour le monde"},
      {"", ""},
      {" \t ", ""},
      // Tab, line feed and carriage return separate words like a space.
      {"Bon\njour", "Bon jour"},
      {"deux\r\nmots", "deux mots"},
      {"a\tb", "a b"},
      {"a \n b", "a b"},
      {"a\rb", "a b"},
      {"\n\ta\r\n", "a"},
      // The other control characters between words are still dropped.
      {"a\x0b"
       "b\x0c"
       "c",
       "abc"},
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
    // The input is added to the message because several cases differ only by characters that do
    // not show when printed.
    EXPECT_EQ(clean_subtitle_text(c.in), c.want) << text::debug_quoted(c.in);
  }
}

TEST(CueSplitting, short_text_gives_one_cue_with_the_segments_own_times) {
  const std::string exactly_38 = "Il fait beau aujourd'hui, n'est-ce pa?";
  // Guards the sample itself: at exactly 38 it tests that the limit is inclusive, and an edit to
  // the text that changed its length would lose that.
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
  // More bytes than 38 is what makes this sample useful, since a splitter counting bytes would
  // break the line and fail below.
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

  // Slow enough that the short third line is still shown long enough.
  cues = split_segment_into_cues(segment(line + " " + line + " fin", 0.0, 30.0));
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(lines_of(cues[0]), (std::vector<std::string>{line, line}));
  EXPECT_EQ(cues[1].text, "fin");
  // Weights 77 and 3.
  EXPECT_EQ(cues[0].end, 0.0 + 30.0 * (77.0 / 80.0));
  EXPECT_EQ(cues[1].start, cues[0].end);
  EXPECT_EQ(cues[1].end, 30.0);
}

// The first line ends at 34 characters because "huit" would make it 39. The long word cannot join
// "huit neuf", and nothing can join the long word, so both of those lines end early. The two cues
// weigh 44 and 60 and last over 1.6 s each, which leaves the greedy lines in place.
TEST(CueSplitting, a_word_longer_than_a_line_sits_alone_and_is_never_broken) {
  const std::string long_word(45, 'x');
  const auto cues = split_segment_into_cues(
      segment("un deux trois quatre cinq six sept huit neuf " + long_word + " dix onze douze", 0.0, 4.0));
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(lines_of(cues[0]), (std::vector<std::string>{"un deux trois quatre cinq six sept", "huit neuf"}));
  EXPECT_EQ(lines_of(cues[1]), (std::vector<std::string>{long_word, "dix onze douze"}));
}

// Text made only of spaces and invisible characters cleans to nothing, yet the segment still
// yields a cue, so a caller can count on at least one cue for it. The third sample mixes dropped
// characters with ones that turn into spaces.
TEST(CueSplitting, blank_text_gives_one_empty_cue_over_the_whole_span) {
  for (const std::string_view blank : {"", "    ", "\xe2\x80\x8b\xc2\xa0\n\xef\xbb\xbf"}) {
    const auto cues = split_segment_into_cues(segment(std::string(blank), 4.0, 6.5));
    ASSERT_EQ(cues.size(), 1u) << text::debug_quoted(blank);
    EXPECT_EQ(cues[0], (SubtitleCue{"", 4.0, 6.5})) << text::debug_quoted(blank);
  }
}

TEST(CueSplitting, line_feeds_carriage_returns_and_tabs_between_words_keep_the_words_apart) {
  struct Case {
    std::string_view text_fr, want;
  };
  const Case cases[] = {
      {"Bonjour à tous,\net bienvenue", "Bonjour à tous, et bienvenue"},
      {"Bonjour à tous,\r\net bienvenue", "Bonjour à tous, et bienvenue"},
      {"Bonjour à tous,\ret bienvenue", "Bonjour à tous, et bienvenue"},
      {"Bonjour\tà\t\ttous", "Bonjour à tous"},
      {"Quoi\n\xc2\xa0?", "Quoi ?"},
      // Counted as the one space they become: 19 + 1 + 18 fills one line.
      {"aaaaaaaaa bbbbbbbbb\n\nccccccccc ddddddd", "aaaaaaaaa bbbbbbbbb ccccccccc ddddddd"},
  };
  // Line breaks in the source text are only word separators: they do not survive as line breaks in
  // the cue, whose lines depend on length alone.
  for (const auto& c : cases) {
    const auto cues = split_segment_into_cues(segment(std::string(c.text_fr), 0.0, 3.0));
    ASSERT_EQ(cues.size(), 1u) << text::debug_quoted(c.text_fr);
    EXPECT_EQ(cues[0].text, c.want) << text::debug_quoted(c.text_fr);
  }
}

TEST(CueSplitting, an_empty_or_reversed_span_gives_every_cue_the_segments_own_times) {
  const std::string three_lines("aaaaaaaaa bbbbbbbbb ccccccccc dddddddd aaaaaaaaa bbbbbbbbb ccccccccc dddddddd fin");
  // The reversed span is the telling one. Sharing it by weight would put the boundary at 5 - 2 *
  // 77 / 80 = 3.075, whereas both cues must carry the segment's start and end untouched. With the
  // empty span, sharing would give 5.0 anyway.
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
  // Words are separated in two ways: every third one by a space, a no-break space and a space, the
  // others by a zero-width space and a space. Both must shrink to one plain space before lengths
  // are counted.
  for (int i = 0; i < 40; ++i) text += "mot" + std::to_string(i) + (i % 3 == 0 ? "é \xc2\xa0 " : "\xe2\x80\x8b ");
  const auto cues = split_segment_into_cues(segment(text, 0.1, 97.3));
  // No word is lost or reordered.
  std::string rejoined;
  // Each break, whether between lines or between cues, stands for exactly one space of the cleaned
  // text. Putting a space back at each one must therefore rebuild that text, and a lost, repeated
  // or moved word would show.
  for (const auto& cue : cues) rejoined += (rejoined.empty() ? "" : " ") + cue.text;
  std::replace(rejoined.begin(), rejoined.end(), '\n', ' ');
  EXPECT_EQ(rejoined, clean_subtitle_text(text));
  // With more than two cues there is at least one in the middle, whose start and end are both
  // computed boundaries.
  ASSERT_GT(cues.size(), 2u);
  EXPECT_EQ(cues.front().start, 0.1);
  EXPECT_EQ(cues.back().end, 97.3);
  double covered = 0.0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    EXPECT_FALSE(cues[i].text.ends_with('\n'));
    // The limit holds here without exception because none of the generated words is longer than a
    // line.
    for (const auto& line : lines_of(cues[i])) EXPECT_LE(text::count_code_points(line), 38u) << line;
    EXPECT_LE(lines_of(cues[i]).size(), 2u);
    if (i > 0) {
      EXPECT_EQ(cues[i].start, cues[i - 1].end);
    }
    // The sum is kept as a double so that the division below gives a fraction; between two
    // integers it would give 0.
    covered += text::count_code_points(cues[i].text);
  }
  // The cue at position i ends where its share of the weights says.
  EXPECT_EQ(cues[0].end, 0.1 + (97.3 - 0.1) * (text::count_code_points(cues[0].text) / covered));
}

// The number of cues stays what the greedy fill gave, and only the place of the breaks changes. In
// the worked example the weights go from 69 and 13 to 41 and 41, so each cue lasts 2 s of the 4.
// In the second case they go from 77 and 3 to 38 and 42, and the last cue lasts 5.25 s instead of
// 0.375 s.
TEST(CueSplitting, a_tail_too_brief_to_read_is_evened_out_over_as_many_cues_of_even_lines) {
  struct Case {
    std::string_view name;
    std::string text_fr;
    double start, end;
    std::vector<std::string> want;
  };
  const std::string worked = "Le président a rendu hommage aux victimes de la fusillade de dimanche soir à Paris.";
  const std::string line = "aaaaaaaaa bbbbbbbbb ccccccccc dddddddd";
  const Case cases[] = {
      // The worked example at a faster pace: its 13-character tail would
      // last 0.63 s.
      {"worked example in 4 s",
       worked,
       12.0,
       16.0,
       {"Le président a rendu\nhommage aux victimes", "de la fusillade de\ndimanche soir à Paris."}},
      {"three words on a third line",
       line + " " + line + " fin",
       0.0,
       10.0,
       {"aaaaaaaaa bbbbbbbbb ccccccccc dddddddd", "aaaaaaaaa bbbbbbbbb\nccccccccc dddddddd fin"}},
      {"five lines, the fifth short",
       "Nous avons parlé de la vidéo, du son et des sous-titres pendant toute la soirée, puis nous sommes "
       "rentrés chez nous vers minuit, fatigués mais contents. Au revoir.",
       0.0,
       6.0,
       {"Nous avons parlé de la vidéo,\ndu son et des sous-titres",
        "pendant toute la soirée,\npuis nous sommes rentrés chez",
        "nous vers minuit, fatigués\nmais contents. Au revoir."}},
      // A long word still sits alone on its line.
      {"a word longer than a line",
       "Voici " + std::string(40, 'x') + " et quelques mots de plus pour finir la phrase ici.",
       0.0,
       3.0,
       {"Voici\n" + std::string(40, 'x'), "et quelques mots de plus pour finir la\nphrase ici."}},
  };
  for (const auto& c : cases) {
    const auto cues = split_segment_into_cues(segment(c.text_fr, c.start, c.end));
    std::vector<std::string> texts;
    for (const auto& cue : cues) texts.push_back(cue.text);
    EXPECT_EQ(texts, c.want) << c.name;
    // The comparison above has already failed when the sizes differ, and the timing checks would
    // only add noise about cues that are wrong anyway.
    if (cues.size() != c.want.size()) continue;
    double weights = 0.0;
    // The weights are taken from the texts returned, after any evening out, because the times must
    // follow the final line breaks and not those of the first fill.
    for (const auto& cue : cues) weights += static_cast<double>(text::count_code_points(cue.text));
    double before = 0.0;
    for (std::size_t i = 0; i < cues.size(); ++i) {
      for (const auto& l : lines_of(cues[i])) {
        // A line may pass 38 only if it holds a single word, which the absence of a space shows.
        EXPECT_TRUE(text::count_code_points(l) <= 38 || l.find(' ') == std::string::npos) << c.name << ": " << l;
      }
      // Still shared in proportion to the characters.
      EXPECT_EQ(cues[i].start, i == 0 ? c.start : c.start + (c.end - c.start) * (before / weights)) << c.name;
      before += static_cast<double>(text::count_code_points(cues[i].text));
      EXPECT_GE(cues[i].end - cues[i].start, kMinReadableSeconds) << c.name << ": " << cues[i].text;
    }
    EXPECT_EQ(cues.back().end, c.end) << c.name;
  }
}

// The first text is the one evened out over 4 s in the test before; here it has 5.5 s, so only the
// pace decides between the two layouts. The single "Oui." cue lasts 0.3 s and still keeps its end,
// because splitting never lengthens a cue beyond its segment.
TEST(CueSplitting, cues_all_long_enough_keep_the_greedy_lines_exactly) {
  struct Case {
    std::string text_fr;
    double start, end;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The worked example: its tail lasts 0.87 s.
      {"Le président a rendu hommage aux victimes de la fusillade de dimanche soir à Paris.",
       12.0,
       17.5,
       {"Le président a rendu hommage aux\nvictimes de la fusillade de dimanche", "soir à Paris."}},
      // Lopsided lines, but every cue is on screen long enough.
      {"Nous avons parlé de la vidéo, du son et des sous-titres pendant toute la soirée, puis nous sommes "
       "rentrés chez nous vers minuit.",
       0.0,
       12.0,
       {"Nous avons parlé de la vidéo, du son\net des sous-titres pendant toute la",
        "soirée, puis nous sommes rentrés chez\nnous vers minuit."}},
      // One cue cannot be evened out with anything: it keeps its span.
      {"Oui.", 4.0, 4.3, {"Oui."}},
  };
  for (const auto& c : cases) {
    const auto cues = split_segment_into_cues(segment(c.text_fr, c.start, c.end));
    std::vector<std::string> texts;
    for (const auto& cue : cues) texts.push_back(cue.text);
    EXPECT_EQ(texts, c.want) << c.text_fr;
  }
  const auto worked = split_segment_into_cues(segment(cases[0].text_fr, 12.0, 17.5));
  // The tail lasts 5.5 * 13 / 82, about 0.872 s. The greedy lines are kept, so the minimum reading
  // time cannot be above that.
  EXPECT_NEAR(worked[1].end - worked[1].start, 0.87, 0.005);
}

TEST(CueSplitting, a_brief_cue_runs_on_into_the_silence_after_it_but_never_into_the_next_cue) {
  struct Case {
    std::string_view name;
    double start, end;
    // Empty when no cue follows; the end is then left alone, however brief the cue.
    std::optional<double> next_start;
    double want_end;
  };
  // The new end is the earlier of two limits: the start plus the minimum time, and 0.1 s before
  // the next cue. With the next cue at 10.7, the second limit gives 10.6. With the next at 10.45
  // it gives 10.35, before the current end of 10.4, so the cue stays as it is: an end is never
  // moved back, even when the cues already overlap.
  const Case cases[] = {
      {"long silence after", 10.0, 10.4, 15.0, 10.0 + kMinReadableSeconds},
      {"the last cue of all: the video may end there", 10.0, 10.4, std::nullopt, 10.4},
      {"short silence: up to 0.1 s before the next", 10.0, 10.4, 10.7, 10.6},
      {"next cue at once", 10.0, 10.4, 10.4, 10.4},
      {"next cue within 0.1 s", 10.0, 10.4, 10.45, 10.4},
      {"next cue overlapping", 10.0, 10.4, 10.2, 10.4},
      {"long enough already", 10.0, 11.0, 11.0, 11.0},
      {"exactly the minimum", 10.0, 10.0 + kMinReadableSeconds, 20.0, 10.0 + kMinReadableSeconds},
      {"a zero-length cue", 3.0, 3.0, 9.0, 3.0 + kMinReadableSeconds},
  };
  for (const auto& c : cases) {
    SubtitleCue cue{"Oui.", c.start, c.end};
    // The cue is changed in place, and only its end may move.
    extend_brief_cue(cue, c.next_start);
    EXPECT_EQ(cue.start, c.start) << c.name;
    // Compared with a tolerance of a few units in the last place, since a value such as 10.7 - 0.1
    // need not round to the same double as 10.6.
    EXPECT_DOUBLE_EQ(cue.end, c.want_end) << c.name;
  }
}

}  // namespace
}  // namespace voxadeo
