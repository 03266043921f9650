// Corrections typed into finished cues: what is written for each, and that
// cues left alone come out exactly as the translation's files had them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "subtitles/cue_edits.hpp"
#include "subtitles/writers.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using testing::read_file;
using testing::TempDir;

// Each case replaces the text of a single cue and gives the full list of cues expected back, since
// one correction can yield several cues. The start of the first and the end of the last must stay
// those of the original cue, so a correction cannot move into a neighbour's time.
TEST(CueEdits, each_corrected_text_follows_the_cue_rules_inside_its_own_time_span) {
  struct Case {
    std::string_view name;
    SubtitleCue cue;
    std::string text;
    std::vector<SubtitleCue> want;
  };
  // Lines made even by the splitter, which a greedy fill would not give:
  // left alone, the cue keeps them.
  const SubtitleCue balanced{"Le président a rendu\nhommage aux victimes", 3.0, 5.0};
  // The balanced cue shows that unchanged text is not split again: a greedy fill would put "Le
  // président a rendu hommage aux", 32 characters, on the first line. In the two-line case,
  // "Aujourd'hui nous parlons de sous-titres" is 39 characters, one too many, so the break falls
  // before "sous-titres". In the three-line case the weights are 69 and 13, which puts the shared
  // boundary near 15.05 s.
  const Case cases[] = {
      {"unchanged text keeps the cue as it was", balanced, balanced.text, {balanced}},
      {"a short correction is one line over the same times",
       {"Bonjour tout\nle monde", 1.0, 2.5},
       "Bonsoir\ttout le\nmonde ",
       {{"Bonsoir tout le monde", 1.0, 2.5}}},
      {"a longer one is filled into two lines",
       {"Nous parlons de sous-titres.", 4.0, 8.0},
       "Aujourd'hui nous parlons de sous-titres et de traduction.",
       {{"Aujourd'hui nous parlons de\nsous-titres et de traduction.", 4.0, 8.0}}},
      {"beyond two lines it becomes cues sharing the span by length",
       {"Court.", 10.0, 16.0},
       "Le président a rendu hommage aux victimes de la fusillade de dimanche soir à Paris.",
       {{"Le président a rendu hommage aux\nvictimes de la fusillade de dimanche", 10.0, 10.0 + 6.0 * (69.0 / 82.0)},
        {"soir à Paris.", 10.0 + 6.0 * (69.0 / 82.0), 16.0}}},
      {"an emptied cue stays, blank, over its times", {"Merci.", 20.0, 21.0}, "  \n ", {{"", 20.0, 21.0}}},
      {"invisible characters and line breaks typed by hand go",
       {"Au revoir.", 30.0, 31.5},
       "À\u200b bien\u00adtôt\n!",
       {{"À bientôt !", 30.0, 31.5}}},
  };
  for (const auto& c : cases) {
    const std::vector<SubtitleCue> cues = {c.cue};
    const std::vector<std::string> texts = {c.text};
    EXPECT_EQ(apply_cue_edits(cues, texts), c.want) << c.name;
  }
}

// Texts are matched to cues by position, one text per cue, so untouched cues have their own text
// passed back.
TEST(CueEdits, only_the_corrected_cue_changes_among_its_neighbours) {
  const std::vector<SubtitleCue> cues = {{"Un.", 0.0, 1.0}, {"Deux.", 1.0, 2.0}, {"Trois.", 2.0, 3.0}};
  const std::vector<std::string> texts = {"Un.", "Deux !", "Trois."};
  EXPECT_EQ(apply_cue_edits(cues, texts),
            (std::vector<SubtitleCue>{{"Un.", 0.0, 1.0}, {"Deux !", 1.0, 2.0}, {"Trois.", 2.0, 3.0}}));
}

TEST(CueWriters, the_cues_of_a_translation_written_as_cues_give_the_same_bytes_as_the_translation) {
  // Two cues from one segment, a brief cue lengthened into the silence after
  // it, markup characters: every file the same, byte for byte.
  const std::vector<TranslatedSegment> segments = {
      {0.0, 5.5, "One", "Le président a rendu hommage aux victimes de la fusillade de dimanche soir à Paris."},
      {6.0, 6.3, "Two", "Oui."},
      {8.0, 9.5, "Three", "{\\an8}<i>x < 5</i> & R&D"},
  };
  // The count is two cues from the first segment and one from each of the others, which makes
  // index 2 the "Oui." cue checked next.
  const std::vector<SubtitleCue> cues = cues_of(segments);
  ASSERT_EQ(cues.size(), 4u);
  EXPECT_GT(cues[2].end, 6.3) << "the brief cue is listed as the files have it";
  TempDir dir;
  struct Format {
    SubtitleFormat format;
    ServiceResult<void> (*from_segments)(std::span<const TranslatedSegment>, const std::filesystem::path&);
  };
  // Each format is paired with the function that writes it straight from segments, so both routes
  // to a file are compared for the same format.
  for (const auto& [format, from_segments] :
       {Format{SubtitleFormat::srt, generate_srt}, Format{SubtitleFormat::vtt, generate_vtt},
        Format{SubtitleFormat::burn_in_srt, generate_burn_in_srt}}) {
    // These are ASSERTs so that a failed write stops the test before files left by an earlier
    // pass, under the same two names, are compared.
    ASSERT_TRUE(from_segments(segments, dir / "segments"));
    ASSERT_TRUE(write_cues(cues, dir / "cues", format));
    EXPECT_EQ(read_file(dir / "cues"), read_file(dir / "segments")) << static_cast<int>(format);
  }
}

TEST(CueListing, each_cue_names_the_segment_it_was_cut_from) {
  const std::vector<TranslatedSegment> segments = {
      {0.0, 5.5, "One", "Le président a rendu hommage aux victimes de la fusillade de dimanche soir à Paris."},
      {6.0, 7.0, "Two", "Oui."},
  };
  std::vector<std::size_t> sources;
  // The sink returns an empty std::error_code, meaning no error, after noting the segment index it
  // was handed with the cue.
  EXPECT_FALSE(for_each_cue(segments, SourcedCueSink([&](const SubtitleCue&, std::size_t segment) {
                              sources.push_back(segment);
                              return std::error_code{};
                            })));
  // Indexes count from zero, and 0 comes twice because the first text is too long for one cue.
  EXPECT_EQ(sources, (std::vector<std::size_t>{0, 0, 1}));
}

}  // namespace
}  // namespace voxadeo
