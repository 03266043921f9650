/*
 * Feeds SubRip texts to parse_subrip and compares the cues it returns, or the French message of
 * the error it returns instead, with the wanted ones. Cue times are whole milliseconds, and lines
 * within a cue are joined by a plain newline whatever line ends the input used. A last test goes
 * the other way, from cues to text and through a file on disk, and wants the same cues back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "subtitles/subrip_file.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

TEST(SubRipReader, reads_the_forms_people_s_files_come_in) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<SubRipCue> want;
  };
  // The wanted cues carry no number, so 7 followed by 3 simply stays in file order. 100:00:00,000
  // is 100 * 3600 * 1000 = 360000000. The byte order mark is a literal of its own because \xBF
  // directly followed by the digit 1 would be read as one longer hex escape.
  const Case cases[] = {
      {"plain",
       "1\n00:00:01,000 --> 00:00:02,500\nBonjour\n\n2\n00:00:03,000 --> 00:00:04,000\nÀ bientôt\n",
       {{1000, 2500, "Bonjour"}, {3000, 4000, "À bientôt"}}},
      {"windows line ends, byte order mark, no final blank line",
       "\xEF\xBB\xBF"
       "1\r\n00:00:01,000 --> 00:00:02,000\r\nDeux\r\nlignes\r\n\r\n2\r\n00:00:02,000 --> "
       "00:00:03,000\r\nFin",
       {{1000, 2000, "Deux\nlignes"}, {2000, 3000, "Fin"}}},
      {"extra blank lines, numbers out of order, full stops, positions, markup kept",
       "\n\n7\n00:00:01.000 --> 00:00:02.000 X1:10 X2:20\n<i>Oui</i>\n\n\n\n3\n100:00:00,000 --> 100:00:00,001\n{\\an8}"
       "Haut\n",
       {{1000, 2000, "<i>Oui</i>"}, {360000000, 360000001, "{\\an8}Haut"}}},
      {"a cue without text",
       "1\n00:00:01,000 --> 00:00:01,000\n\n2\n00:00:02,000 --> 00:00:03,000\nB\n",
       {{1000, 1000, ""}, {2000, 3000, "B"}}},
  };
  for (const auto& c : cases) {
    const auto cues = parse_subrip(c.text);
    ASSERT_TRUE(cues) << c.name << ": " << cues.error().message;
    EXPECT_EQ(*cues, c.want) << c.name;
  }
}

TEST(SubRipReader, names_the_line_where_a_broken_file_breaks) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string times = "horaires attendus, sous la forme 00:00:01,000 --> 00:00:04,000";
  const Case cases[] = {
      {"1\n00:00:01,000 --> 00:00:02,000\nA\n\nB\n",
       "Fichier SubRip invalide, ligne 5 : numéro de sous-titre attendu."},
      {"1\n00:00:01,000 -> 00:00:02,000\nA\n", "Fichier SubRip invalide, ligne 2 : " + times + "."},
      {"1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:61:01,000 --> 00:00:02,000\nB\n",
       "Fichier SubRip invalide, ligne 6 : " + times + "."},
      {"1\n00:00:01,00 --> 00:00:02,000\n", "Fichier SubRip invalide, ligne 2 : " + times + "."},
      {"1\n00:00:01,000 --> 00:00:02,000X\n", "Fichier SubRip invalide, ligne 2 : " + times + "."},
      {"1\n", "Fichier SubRip invalide, ligne 2 : " + times + "."},
      {"1\n00:00:03,000 --> 00:00:02,000\nA\n",
       "Fichier SubRip invalide, ligne 2 : la fin du sous-titre précède son début."},
      {"1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:03,000 --> 00:00:04,000\nCaf\xE9\n",
       "Fichier SubRip invalide, ligne 7 : le texte n'est pas en UTF-8."},
      {"", "Fichier SubRip invalide : il ne contient aucun sous-titre."},
      {"\r\n\r\n", "Fichier SubRip invalide : il ne contient aucun sous-titre."},
  };
  for (const auto& c : cases) {
    const auto cues = parse_subrip(c.text);
    ASSERT_FALSE(cues) << c.text;
    EXPECT_EQ(cues.error().message, c.want) << c.text;
  }
}

TEST(SubRipReader, writes_back_what_it_read_and_reads_its_own_output_the_same) {
  testing::TempDir dir;
  // 3723456 ms is 1 h (3600000), 2 min (120000) and 3456 ms, hence 01:02:03,456. The cue with
  // empty text still gets an empty line of its own before the separating blank one.
  const std::vector<SubRipCue> cues = {{0, 1, "a"}, {61001, 3723456, "deux\nlignes"}, {360000000, 360000999, ""}};
  EXPECT_EQ(subrip_text(cues),
            "1\n00:00:00,000 --> 00:00:00,001\na\n\n2\n00:01:01,001 --> 01:02:03,456\ndeux\nlignes\n\n"
            "3\n100:00:00,000 --> 100:00:00,999\n\n\n");
  ASSERT_TRUE(write_subrip_file(cues, dir / "out.srt"));
  const auto back = read_subrip_file(dir / "out.srt");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, cues);
  EXPECT_FALSE(read_subrip_file(dir / "missing.srt"));
}

}  // namespace
}  // namespace voxadeo
