// A person reads the French before it is burned in: the editor shows each
// cue, marks the one read too fast, takes a correction typed into it and a
// word searched, and the burned video and files then hold the correction;
// given up from the editor, a second run leaves nothing behind. Screenshots
// of the editor in both themes land in build/journey-shots.

#include <algorithm>
#include <chrono>

#include "e2e/e2e_fixtures.hpp"
#include "journeys/journey.hpp"

namespace voxadeo::testing {
namespace {

using namespace std::chrono_literals;

const std::string kQuestion = "//*[@role='dialog'][@aria-labelledby='confirm-dialog-title']";
const std::string kEditor = "//section[@aria-labelledby='review-title']";

std::string field(int cue) { return "//textarea[@id='review-cue-" + std::to_string(cue - 1) + "']"; }

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

class ReviewJourney : public Journey {};

TEST_F(ReviewJourney, the_french_corrected_in_the_editor_reaches_every_file_and_a_run_given_up_leaves_nothing) {
  ASSERT_TRUE(standin_->script({{"api_key", kGoodKey}, {"transcription_segments", speech_segments()}}));
  const fs::path out = root_ / "out";
  store_key(kGoodKey);
  fs::create_directories(out);
  write_file(app_data() / "settings.json", Json{{"output_dir", out.string()}}.dump());
  fs::copy_file(e2e_media().speech_mp4, videos() / "entretien.mp4");
  launch();
  ASSERT_TRUE(main_screen_shown());
  ASSERT_TRUE(drop({videos() / "entretien.mp4"}, "Prêt à traduire"));
  ASSERT_TRUE(click("//label[@for='option-srt']"));
  ASSERT_TRUE(click("//label[@for='option-review']"));
  ASSERT_TRUE(click(button("Lancer la traduction")));

  ASSERT_TRUE(shows("Relire les sous-titres", 120s));
  ASSERT_FALSE(element(field(2)).empty());
  EXPECT_TRUE(shows("Today we talk about subtitles and translation."));
  EXPECT_TRUE(shows("00:00:01,600 → 00:00:04,000"));
  // 50 characters in 2.4 s.
  EXPECT_TRUE(shows("20,8 caractères par seconde (20 au plus)"));
  EXPECT_TRUE(shows("2 sous-titres · 1 à vérifier"));
  EXPECT_EQ(read("document.activeElement.id"), "review-title");
  screenshot("review-editor");

  ASSERT_TRUE(clear(field(2)));
  ASSERT_TRUE(type(field(2), "Bonjour le monde, corrigé à la main."));
  EXPECT_TRUE(shows("2 sous-titres · 0 à vérifier"));
  // Alt+Up goes back to the cue above.
  const std::string alt = "\xEE\x80\x8A", up = "\xEE\x80\x93", release = "\xEE\x80\x80";
  ASSERT_TRUE(type(field(2), alt + up + release));
  EXPECT_TRUE(wait_until([&] { return read("document.activeElement.id") == "review-cue-0"; }));
  ASSERT_TRUE(type("//input[@id='review-search']", "corrige"));
  EXPECT_TRUE(wait_until([&] { return read("document.querySelectorAll('.review-cue').length") == 1; }));
  screenshot("review-editor-search");

  ASSERT_TRUE(click(button("Continuer")));
  ASSERT_TRUE(shows("Traduction terminée !", 120s));
  const auto written = files_in(out);
  ASSERT_EQ(written.size(), 2u);
  const fs::path srt = written[0].extension() == ".srt" ? written[0] : written[1];
  EXPECT_EQ(read_file(srt),
            "1\n00:00:00,000 --> 00:00:01,600\nFR: Hello everyone.\n\n"
            "2\n00:00:01,600 --> 00:00:04,000\nBonjour le monde, corrigé à la main.\n\n");

  // A second run, given up in its editor.
  ASSERT_TRUE(click(button("Traduire une autre vidéo")));
  ASSERT_TRUE(drop({videos() / "entretien.mp4"}, "Prêt à traduire"));
  ASSERT_TRUE(click(button("Lancer la traduction")));
  ASSERT_TRUE(shows("Relire les sous-titres", 120s));
  ASSERT_FALSE(element(field(1)).empty());
  EXPECT_EQ(files_in(out).size(), 4u) << "its files are written before the pause";
  ASSERT_TRUE(click(kEditor + button("Annuler")));
  ASSERT_TRUE(shows("Annuler le traitement ?"));
  ASSERT_TRUE(click(kQuestion + button("Annuler le traitement")));
  EXPECT_TRUE(shows("Traitement annulé", 60s));
  EXPECT_TRUE(gone("Relire les sous-titres"));
  EXPECT_TRUE(shows("Prêt à traduire"));
  EXPECT_EQ(files_in(out), written);
  EXPECT_TRUE(wait_until([&] { return run_folders_in(tmp()).empty(); }));
}

}  // namespace
}  // namespace voxadeo::testing
