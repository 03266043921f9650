// Subtitles a person already has, dropped with their video: refused with the
// line when the file is broken; otherwise the look chosen, previewed on one
// frame, and burned, with no key stored. Screenshots of the look panel with
// its preview in both themes land in build/journey-shots.

#include <algorithm>

#include "e2e/e2e_fixtures.hpp"
#include "journeys/journey.hpp"

namespace voxadeo::testing {
namespace {

class BurnJourney : public Journey {};

std::string choice(const std::string& label) { return "//label[normalize-space(.)=" + Journey::literal(label) + "]"; }

TEST_F(BurnJourney, a_video_and_its_srt_dropped_together_are_previewed_in_the_chosen_look_and_burned) {
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  write_file(app_data() / "settings.json", Json{{"output_dir", out.string()}}.dump());
  fs::copy_file(e2e_media().speech_mp4, videos() / "entretien.mp4");
  write_file(videos() / "entretien.srt", "1\n00:00:00,500 --> 00:00:03,500\nSous-titres relus à la main\n");
  write_file(videos() / "cassé.srt", "1\n00:00:00,500 --> 00:00:03,500\nUn\n\ndeux\n");
  launch();
  ASSERT_TRUE(main_screen_shown());

  ASSERT_TRUE(drop({videos() / "entretien.mp4", videos() / "cassé.srt"},
                   "Fichier SubRip invalide, ligne 5 : numéro de sous-titre attendu."));

  ASSERT_TRUE(drop({videos() / "entretien.srt", videos() / "entretien.mp4"}, "Prêt à incruster"));
  EXPECT_TRUE(shows("entretien.srt — 1 sous-titre"));
  ASSERT_TRUE(click(button("Apparence des sous-titres")));
  ASSERT_TRUE(click(choice("Grande")));
  ASSERT_TRUE(click(choice("En haut")));
  ASSERT_TRUE(click(choice("Boîte opaque")));
  ASSERT_TRUE(click(button("Aperçu")));
  ASSERT_FALSE(element("//img[starts-with(@alt, 'Aperçu de l’incrustation à 0:02')]").empty());
  screenshot("burn-look-preview");

  ASSERT_TRUE(click(button("Incruster ces sous-titres")));
  ASSERT_TRUE(shows("Traduction terminée !", std::chrono::seconds(120)));
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(out)) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].extension(), ".mp4");
  const Json saved = Json::parse(read_file(app_data() / "settings.json"));
  EXPECT_EQ(saved["burn_in_style"], (Json{{"size", "large"}, {"position", "top"}, {"background", "box"}}));
}

}  // namespace
}  // namespace voxadeo::testing
