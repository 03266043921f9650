// Several videos at once through the real window: three short videos, one of
// which the service refuses, chosen by a drop of several files and by the
// file dialog's multiple choice; two complete results and one readable
// failure, each on its own row.

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/e2e_fixtures.hpp"
#include "journeys/journey.hpp"
#include "support/media.hpp"

namespace voxadeo::testing {
namespace {

using namespace std::chrono_literals;

// The service answers every transcription with parts of the uploaded audio
// ("Part K of D seconds."), so a shorter video's text names another length:
// its translations are the ones refused.
const std::string kRefusal =
    R"({"error":{"message":"The stand-in refuses this video","type":"invalid_request_error"}})";

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

struct RowSeen {
  std::string name;
  std::string state;
  std::vector<std::string> files;
};

class BatchJourney : public Journey {
 protected:
  void SetUp() override {
    Journey::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(standin_->script(
        {{"api_key", kGoodKey},
         {"segments_from_audio", 2.0},
         {"responses",
          {{"translation", {{{"status", 400}, {"times", 0}, {"match", " of 2."}, {"body", kRefusal}}}}}}}));
    out_ = root_ / "Sous-titres";
    fs::create_directories(out_);
    store_key(kGoodKey);
    write_file(app_data() / "settings.json", Json{{"output_dir", (root_ / "earlier").string()}}.dump());
    // Two copies of the four-second speech video and a cut of 2.5 s.
    fs::copy_file(e2e_media().speech_mp4, videos() / "cours 1.mp4");
    run_ok("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", e2e_media().speech_mp4.string(), "-t", "2.5",
                      "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", (videos() / "cours 2.mp4").string()});
    fs::copy_file(e2e_media().speech_mp4, videos() / "cours 3.mp4");
  }

  std::vector<fs::path> the_three() const {
    return {videos() / "cours 1.mp4", videos() / "cours 2.mp4", videos() / "cours 3.mp4"};
  }

  std::vector<RowSeen> rows() {
    const Json seen = read(
        "[...document.querySelectorAll('.batch-row')].map((r) => ["
        "r.querySelector('.batch-row__name').textContent, r.querySelector('.batch-row__state').textContent, "
        "[...r.querySelectorAll('.batch-file__name')].map((f) => f.textContent)])");
    std::vector<RowSeen> out;
    for (const auto& r : seen) out.push_back({r[0], r[1], r[2].get<std::vector<std::string>>()});
    return out;
  }

  // With the three videos listed: the destination chosen in the folder
  // dialog (the folder the window may open later), SRT added to the
  // burned-in video, started, followed to the end and checked against the
  // files on disk.
  void run_the_list_and_check(const std::string& shot) {
    ASSERT_TRUE(click(button("Changer le dossier")));
    ASSERT_TRUE(choose_in_dialog("Choisir le dossier de destination", out_));
    EXPECT_TRUE(shows("Dossier de destination enregistré"));
    ASSERT_TRUE(click("//label[@for='option-srt']"));
    EXPECT_TRUE(read("document.getElementById('option-srt').checked") == true);
    ASSERT_TRUE(click(button("Lancer la traduction")));
    ASSERT_TRUE(shows("Traduction des vidéos en cours"));
    EXPECT_EQ(read("document.activeElement?.textContent"), "Traduction des vidéos en cours");
    EXPECT_EQ(read("document.querySelector('[data-testid=announced-batch]')?.getAttribute('aria-live')"), "polite");
    screenshot(shot + "-running");

    ASSERT_TRUE(shows("2 vidéos traduites, 1 échec", 240s));
    EXPECT_TRUE(shows("Les fichiers ont été générés dans le dossier choisi."));
    EXPECT_EQ(read("document.activeElement?.textContent"), "2 vidéos traduites, 1 échec");
    EXPECT_EQ(read("document.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')"), "100");
    screenshot(shot + "-summary");

    const auto seen = rows();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& row : seen) {
      if (row.name == "cours 2.mp4") {
        EXPECT_TRUE(row.state.starts_with("Échec : Translation failed")) << row.state;
        EXPECT_NE(row.state.find("The stand-in refuses this video"), std::string::npos) << row.state;
        EXPECT_TRUE(row.files.empty());
        continue;
      }
      EXPECT_TRUE(row.name == "cours 1.mp4" || row.name == "cours 3.mp4") << row.name;
      EXPECT_EQ(row.state, "Terminé");
      ASSERT_EQ(row.files.size(), 2u) << row.name;
      std::set<std::string> extensions;
      for (const auto& f : row.files) {
        EXPECT_TRUE(fs::exists(out_ / f)) << f;
        EXPECT_TRUE(f.starts_with(row.name.substr(0, 7))) << f;
        extensions.insert(fs::path(f).extension().string());
      }
      EXPECT_EQ(extensions, (std::set<std::string>{".mp4", ".srt"}));
    }
    // Nothing of the refused video, nothing left in the working folders.
    EXPECT_EQ(files_in(out_).size(), 4u);
    for (const auto& f : files_in(out_)) EXPECT_FALSE(f.filename().string().starts_with("cours 2")) << f;
    EXPECT_TRUE(wait_until([&] { return run_folders_in(tmp()).empty(); }));

    ASSERT_TRUE(click(button("Ouvrir le dossier")));
    EXPECT_TRUE(wait_until([&] { return !opened().empty(); }));
    std::istringstream lines(opened());
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line, out_.string());
  }

  void launch_ready() {
    launch();
    ASSERT_TRUE(main_screen_shown());
    ASSERT_TRUE(shows("Clé API configurée"));
  }

  fs::path out_;
};

TEST_F(BatchJourney, three_videos_dropped_at_once_give_two_results_and_one_readable_failure) {
  write_file(videos() / "programme.txt", "not a video at all");
  launch_ready();
  auto dropped = the_three();
  dropped.insert(dropped.begin() + 1, videos() / "programme.txt");
  ASSERT_TRUE(drop(dropped, "3 vidéos prêtes, 1 fichier ignoré"));
  EXPECT_TRUE(gone("Déposez une seule vidéo à la fois."));
  EXPECT_TRUE(shows("Ignoré : "));
  EXPECT_EQ(read("document.activeElement?.textContent"), "Vidéos à traduire");
  screenshot("batch-list");
  run_the_list_and_check("dropped");
}

TEST_F(BatchJourney, three_videos_picked_together_in_the_file_dialog_give_two_results_and_one_readable_failure) {
  launch_ready();
  ASSERT_TRUE(click(button("Sélectionner une vidéo à traduire")));
  ASSERT_TRUE(choose_all_in_dialog("Open Files", videos()));
  ASSERT_TRUE(shows("3 vidéos prêtes")) << read("document.body.innerText").dump();
  const auto seen = rows();
  ASSERT_EQ(seen.size(), 3u);
  std::set<std::string> names;
  for (const auto& row : seen) names.insert(row.name);
  EXPECT_EQ(names, (std::set<std::string>{"cours 1.mp4", "cours 2.mp4", "cours 3.mp4"}));
  run_the_list_and_check("picked");
}

TEST_F(BatchJourney, videos_join_a_batch_under_way_a_waiting_one_leaves_it_and_a_cancel_keeps_only_what_finished) {
  // The first transcription is answered; every later one is held until the
  // run that sent it goes away.
  ASSERT_TRUE(standin_->script(
      {{"api_key", kGoodKey},
       {"segments_from_audio", 2.0},
       {"responses", {{"transcriptions", {{{"action", "default"}}, {{"action", "hang"}, {"times", 0}}}}}}}));
  fs::copy_file(e2e_media().speech_mp4, videos() / "cours 4.mp4");
  fs::copy_file(e2e_media().speech_mp4, videos() / "cours 5.mp4");
  launch_ready();
  ASSERT_TRUE(drop(the_three(), "3 vidéos prêtes"));
  ASSERT_TRUE(click(button("Changer le dossier")));
  ASSERT_TRUE(choose_in_dialog("Choisir le dossier de destination", out_));
  ASSERT_TRUE(click(button("Lancer la traduction")));
  ASSERT_TRUE(shows("1 vidéo sur 3 terminée", 120s));

  // Two more: the fourth takes the free place, the fifth waits its turn.
  ASSERT_TRUE(drop({videos() / "cours 4.mp4", videos() / "cours 5.mp4"}, "cours 5.mp4"))
      << read("document.body.innerText").dump();
  EXPECT_TRUE(shows("1 vidéo sur 5 terminée"));
  ASSERT_TRUE(wait_until([&] {
    for (const auto& row : rows()) {
      if (row.name == "cours 5.mp4") return row.state == "En attente";
    }
    return false;
  }));
  screenshot("batch-added");
  ASSERT_TRUE(click(button("Retirer cours 5.mp4 du lot")));
  EXPECT_TRUE(gone("cours 5.mp4"));
  EXPECT_TRUE(shows("1 vidéo sur 4 terminée"));

  ASSERT_TRUE(click(button("Annuler le traitement")));
  ASSERT_TRUE(shows("Annuler le traitement ?"));
  screenshot("batch-cancel-question");
  ASSERT_TRUE(click("//*[@role='dialog'][@aria-labelledby='confirm-dialog-title']" + button("Annuler le traitement")));
  ASSERT_TRUE(shows("1 vidéo traduite, 3 annulées", 60s));
  EXPECT_TRUE(shows("Traitement annulé"));
  screenshot("batch-cancelled");
  // Whichever video got the one answered transcription is the finished one.
  std::string finished;
  std::vector<std::string> names;
  for (const auto& row : rows()) {
    names.push_back(row.name);
    if (row.state == "Terminé") {
      EXPECT_TRUE(finished.empty()) << "a second finished video: " << row.name;
      finished = row.name;
    } else {
      EXPECT_EQ(row.state, "Annulé") << row.name;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"cours 1.mp4", "cours 2.mp4", "cours 3.mp4", "cours 4.mp4"}));
  ASSERT_FALSE(finished.empty());
  // Its burned-in video stays; nothing of the others, nothing in the working folders.
  const auto files = files_in(out_);
  EXPECT_EQ(files.size(), 1u);
  for (const auto& f : files) EXPECT_TRUE(f.filename().string().starts_with(finished.substr(0, 7) + "_")) << f;
  EXPECT_TRUE(wait_until([&] { return run_folders_in(tmp()).empty(); }));
}

}  // namespace
}  // namespace voxadeo::testing
