// A person's journeys through the real window: first launch, the key and the
// settings, a video chosen or dropped, a whole run into a chosen folder, a
// run the service refuses, a run cancelled. Screenshots of each screen in
// both themes land in build/journey-shots.

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include "e2e/e2e_fixtures.hpp"
#include "journeys/journey.hpp"

namespace voxadeo::testing {
namespace {

using namespace std::chrono_literals;

// An XPath, as type() and clear() take it. The page scripts below reach the same input through
// getElementById, so a change of its id has to be made in both forms.
const std::string kKeyField = "//input[@id='api-key-input']";
// The built-in service's entry in the credential store.
const std::string kBuiltinAccount = "kairo_api_key";
// Put before a button's XPath, this keeps the match inside the dialog, as the theme buttons need
// below.
const std::string kSettingsDialog = "//*[@role='dialog'][@aria-labelledby='settings-title']";
const std::string kQuestion = "//*[@role='dialog'][@aria-labelledby='confirm-dialog-title']";

// Several questions repeat the label of the button that opened them: "Supprimer" and "Nettoyer"
// each stand in the settings and again in the question. The prefix picks the one that confirms.
std::string in_question(const std::string& label) { return kQuestion + Journey::button(label); }

// The colour a probe element takes from a style rule, as the page resolves it.
std::string resolved_colour(const std::string& css_value) {
  // The probe is put into the page because a detached element has no computed style, and its
  // colour is read before remove() because that style is live. The answer has the form
  // getComputedStyle gives for any element, so the two strings compare directly. css_value lands
  // inside a single-quoted script string and must hold no single quote.
  return "(() => { const p = document.createElement('span'); p.style.color = '" + css_value +
         "'; document.body.appendChild(p); const c = getComputedStyle(p).color; p.remove(); return c; })()";
}

// A folder that does not exist gives the same empty list as an empty one, so a check for "no
// files" passes in both cases. Subfolders count as entries but are not entered. The sort is there
// because directory_iterator promises no order.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// checked() asks the page and setting() reads the disk, so a test can tell what the window shows
// from what was really saved.
class Journeys : public Journey {
 protected:
  // A key stored, a destination remembered, the speech video dropped: the
  // video panel, ready to start.
  void ready_to_run(const fs::path& out) {
    // The key and settings.json are written before launch(), so the window finds them as it
    // starts. The helper returns void because the ASSERT macros leave the function they stand in
    // with a plain return.
    store_key(kGoodKey);
    fs::create_directories(out);
    write_file(app_data() / "settings.json", Json{{"output_dir", out.string()}}.dump());
    fs::copy_file(e2e_media().speech_mp4, videos() / "entretien.mp4");
    launch();
    ASSERT_TRUE(main_screen_shown());
    ASSERT_TRUE(shows("Clé API configurée"));
    ASSERT_TRUE(drop({videos() / "entretien.mp4"}, "Prêt à traduire"));
  }
  bool checked(const std::string& option) {
    // The comparison is with a JSON true, so a null or any other answer counts as not ticked.
    return read("document.getElementById('option-" + option + "').checked") == true;
  }
  // Gives the value as JSON text, so a string keeps its quotes: /tmp comes back as "/tmp" with the
  // quote marks. A bare empty result therefore means no value was found, while a stored empty
  // string would give two quotes.
  std::string setting(const std::string& key) {
    const fs::path file = app_data() / "settings.json";
    if (!fs::exists(file)) return "";
    // Parsing without exceptions turns a file caught half-written into a discarded value, for
    // which contains() is false. The result is then empty and a wait_until around the call simply
    // tries again.
    const Json all = Json::parse(read_file(file), nullptr, false);
    return all.contains(key) ? all[key].dump() : "";
  }
};

TEST_F(Journeys, first_launch_installs_then_shows_the_main_screen_asking_for_a_key) {
  // The built-in service, which wants a key (a server on this machine would not).
  standin_from_environment_ = false;
  launch();
  ASSERT_TRUE(main_screen_shown());
  // FFmpeg is on the system, yet the check shows its screen first.
  const auto headings = seen();
  // front() on an empty list is undefined, so the test has to stop here if no heading was
  // recorded. seen() keeps headings that have since left the screen, which is why the installation
  // can still be checked after the main screen is up.
  ASSERT_FALSE(headings.empty());
  EXPECT_EQ(headings.front(), "Installation...");
  EXPECT_TRUE(shows("Clé API requise"));
  EXPECT_TRUE(shows("Sélectionnez une vidéo à traduire"));
  // With no key, the settings button takes the amber of the theme. The journey that saves a key
  // checks the opposite once the key is in.
  EXPECT_EQ(read("getComputedStyle(document.querySelector('button[aria-label=\"Paramètres\"]')).color"),
            read(resolved_colour("var(--amber-text)")));
  screenshot("drop-zone");

  // The keyboard reaches the drop zone, and its focus ring shows.
  const std::string tab = "\xEE\x80\x84";
  focus_window();
  // Each try presses Tab once and then looks at the focused element, so the test does not depend
  // on how many controls come before the drop zone.
  EXPECT_TRUE(wait_until([&] {
    driver_->press(session_, tab);
    return read("document.activeElement?.getAttribute('aria-label')") == "Sélectionner une vidéo à traduire";
  }));
  EXPECT_TRUE(wait_until([&] { return read("getComputedStyle(document.activeElement).outlineStyle") == "solid"; }))
      << "no focus ring on the drop zone";
  screenshot("drop-zone-focused");
}

TEST_F(Journeys, the_accessibility_check_finds_faint_text_and_a_button_named_unlike_its_text) {
  launch();
  ASSERT_TRUE(main_screen_shown());
  // The page must start with no findings, or those looked for below could not be put down to the
  // two added elements.
  EXPECT_EQ(accessibility_findings(), std::vector<std::string>{});
  // Two faults of the kind the check is there for, added beside the page.
  driver_->run(session_,
               "const p = document.createElement('p'); p.id = 'faint'; p.textContent = 'Texte pâle'; "
               "p.style.cssText = 'color:#777;background:#888;font-size:14px'; document.body.append(p); "
               "const b = document.createElement('button'); b.id = 'misnamed'; b.textContent = 'Envoyer'; "
               "b.setAttribute('aria-label', 'Fermer'); document.body.append(b); return null;");
  // Grey #777 on #888 has a contrast of about 1.26 to 1, where WCAG AA asks 4.5 to 1 for text of
  // 14px. The button shows "Envoyer" but is announced as "Fermer".
  const auto findings = accessibility_findings();
  const auto has = [&](const std::string& rule, const std::string& target) {
    return std::any_of(findings.begin(), findings.end(), [&](const std::string& f) {
      // A finding begins with its rule's name and a space. Matching the space too keeps a rule
      // from being taken for a longer one that starts the same way, such as
      // color-contrast-enhanced.
      return f.starts_with(rule + " ") && f.find(target) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("color-contrast", "#faint")) << ::testing::PrintToString(findings);
  EXPECT_TRUE(has("label-content-name-mismatch", "#misnamed")) << ::testing::PrintToString(findings);
}

TEST_F(Journeys, a_key_is_checked_saved_kept_across_a_restart_and_deleted) {
  launch();
  ASSERT_TRUE(click(button("Paramètres")));
  ASSERT_FALSE(element(kSettingsDialog).empty());
  screenshot("settings-no-key");

  ASSERT_TRUE(type(kKeyField, "sk-refused-by-the-service"));
  ASSERT_TRUE(click(button("Enregistrer")));
  EXPECT_TRUE(shows("Erreur de sauvegarde: Error: La clé API est invalide."));
  // A refused key must not reach the credential store; an empty answer stands for no entry.
  EXPECT_EQ(stored_key(), "");
  screenshot("settings-refused-key");

  ASSERT_TRUE(clear(kKeyField));
  ASSERT_TRUE(type(kKeyField, kGoodKey));
  ASSERT_TRUE(click(button("Enregistrer")));
  EXPECT_TRUE(shows("Clé API enregistrée avec succès"));
  // The dialog closes by itself after a successful save, a moment after the message, hence the
  // wait.
  EXPECT_TRUE(wait_until([&] { return read("document.getElementById('settings-title') === null") == true; }));
  EXPECT_EQ(stored_key(), kGoodKey);
  EXPECT_TRUE(shows("Clé API configurée"));
  EXPECT_NE(read("getComputedStyle(document.querySelector('button[aria-label=\"Paramètres\"]')).color"),
            read(resolved_colour("var(--amber-text)")));

  restart();
  ASSERT_TRUE(main_screen_shown());
  EXPECT_TRUE(shows("Clé API configurée"));
  ASSERT_TRUE(click(button("Paramètres")));
  // The ?. covers the moment before the dialog is drawn: the missing value differs from the key,
  // so the wait goes on. After the restart the key can no longer come from what was typed.
  EXPECT_TRUE(wait_until([&] { return read("document.getElementById('api-key-input')?.value") == kGoodKey; }));
  EXPECT_EQ(read("document.getElementById('api-key-input').type"), "password");

  // In a small window the dialog scrolls, down to its last section.
  ASSERT_TRUE(driver_->resize(session_, 760, 520));
  // The first condition says the content is taller than the dialog, the second that the dialog
  // itself ends inside the window.
  EXPECT_TRUE(wait_until([&] {
    return read(
               "(() => { const d = document.querySelector('[aria-labelledby=settings-title]'); "
               "return d.scrollHeight > d.clientHeight && d.getBoundingClientRect().bottom <= innerHeight; })()") ==
           true;
  }));
  screenshot("settings-small-window");
  // The browser limits scrollTop to the furthest position, so scrollHeight is a simple way to ask
  // for the end. The "Vérifier" button serves as the mark of the last section.
  EXPECT_EQ(read("(() => { const d = document.querySelector('[aria-labelledby=settings-title]'); d.scrollTop = "
                 "d.scrollHeight; "
                 "const v = [...d.querySelectorAll('button')].find((b) => b.textContent.includes('Vérifier')); "
                 "return v.getBoundingClientRect().bottom <= innerHeight; })()"),
            true);
  screenshot("settings-small-window-scrolled");
  ASSERT_TRUE(driver_->resize(session_, 1280, 900));

  ASSERT_TRUE(click(button("Supprimer")));
  ASSERT_TRUE(shows("Supprimer la clé API ?"));
  EXPECT_TRUE(shows("La clé API sera supprimée du coffre sécurisé du système."));
  screenshot("settings-delete-question");
  // The first "Supprimer" merely opened the question; the deletion follows from this second one.
  ASSERT_TRUE(click(in_question("Supprimer")));
  EXPECT_TRUE(shows("Clé API supprimée"));
  EXPECT_TRUE(wait_until([&] { return read("document.getElementById('api-key-input').value") == ""; }));
  EXPECT_EQ(stored_key(), "");
  // The stand-in is a server on this machine, which needs no key: no pill asks for one.
  EXPECT_TRUE(gone("Clé API configurée"));
}

TEST_F(Journeys, the_theme_survives_a_restart_and_old_files_are_cleaned) {
  // What an earlier version left in its output folder.
  const fs::path legacy = app_data() / "output";
  write_file(legacy / "a.srt", "1");
  write_file(legacy / "b.vtt", "2");
  write_file(legacy / "run" / "c.mp4", "3");
  launch();
  ASSERT_TRUE(main_screen_shown());
  // The starting theme is read rather than assumed, and the test then picks the other one. From
  // light it clicks "Sombre" and expects the light class gone, both now and after the restart.
  const bool light = read("document.documentElement.classList.contains('light')") == true;
  ASSERT_TRUE(click(button("Paramètres")));
  ASSERT_TRUE(click(kSettingsDialog + button(light ? "Sombre" : "Clair")));
  EXPECT_TRUE(wait_until([&] { return read("document.documentElement.classList.contains('light')") == !light; }));

  ASSERT_TRUE(click(button("Nettoyer")));
  ASSERT_TRUE(shows("Nettoyer les anciens fichiers ?"));
  ASSERT_TRUE(click(in_question("Nettoyer")));
  // Three files are a.srt, b.vtt and run/c.mp4, the one folder is run, and their three bytes round
  // to 0.0 Mo.
  EXPECT_TRUE(shows("Nettoyage terminé: 3 fichier(s), 1 dossier(s), 0.0 Mo libérés"));
  EXPECT_TRUE(files_in(legacy).empty());
  screenshot("settings-cleaned");

  restart();
  ASSERT_TRUE(main_screen_shown());
  EXPECT_EQ(read("document.documentElement.classList.contains('light')"), !light);
}

TEST_F(Journeys, a_key_left_in_settings_json_moves_into_the_credential_store) {
  write_file(app_data() / "settings.json", Json{{"api_key", kGoodKey}, {"output_dir", "/tmp"}}.dump());
  launch();
  ASSERT_TRUE(main_screen_shown());
  // Earlier versions knew the built-in service alone: the key becomes its
  // key, and is not offered to the server this window uses.
  EXPECT_TRUE(wait_until([&] { return stored_key(kBuiltinAccount) == kGoodKey; }));
  // An empty result means the key has left the file; the next check shows that the other setting
  // stayed.
  EXPECT_TRUE(wait_until([&] { return setting("api_key").empty(); }));
  EXPECT_EQ(setting("output_dir"), "\"/tmp\"");
  EXPECT_EQ(stored_key(key_accounts().front()), "") << "the stand-in's own entry";
  EXPECT_FALSE(shows("Clé API configurée", 2s));
}

TEST_F(Journeys, videos_come_from_the_file_dialog_or_a_drop_and_refusals_are_explained) {
  const std::string kLongName =
      "entretien enregistré au bord du lac pendant l'été avec toute l'équipe de production - version longue.mp4";
  fs::copy_file(e2e_media().speech_mp4, videos() / kLongName);
  fs::copy_file(e2e_media().speech_mp4, videos() / "déposée.mp4");
  write_file(videos() / "pas une vidéo.mp4", "only text, no video header");
  launch();
  ASSERT_TRUE(main_screen_shown());

  ASSERT_TRUE(click(button("Sélectionner une vidéo à traduire")));
  // The dialog takes several videos (a batch); one chosen keeps the video panel.
  ASSERT_TRUE(choose_in_dialog("Open Files", videos() / kLongName));
  EXPECT_TRUE(shows(kLongName));
  EXPECT_TRUE(shows("Prêt à traduire"));
  screenshot("video-panel");

  // The first video already shows "Prêt à traduire". Unless it is removed first, the wait for that
  // text after the next drop could be met by the old panel.
  ASSERT_TRUE(click(button("Retirer la vidéo sélectionnée")));
  ASSERT_TRUE(shows("Sélectionnez une vidéo à traduire"));
  ASSERT_TRUE(drop({videos() / "déposée.mp4"}, "Prêt à traduire"));
  EXPECT_TRUE(shows("déposée.mp4"));

  ASSERT_TRUE(drop({videos() / "pas une vidéo.mp4"},
                   "Le fichier ne semble pas correspondre au format vidéo annoncé par son extension."));
  EXPECT_TRUE(shows("Erreur de traitement"));
  EXPECT_TRUE(shows("Sélectionnez une vidéo à traduire"));
  screenshot("refused-video");

  // Two videos at once make a batch of two.
  EXPECT_TRUE(drop({videos() / "déposée.mp4", videos() / kLongName}, "2 vidéos prêtes"));
  EXPECT_TRUE(gone("Déposez une seule vidéo à la fois."));
}

TEST_F(Journeys, a_run_into_a_folder_chosen_in_the_dialog_lists_its_files_and_opens_the_folder) {
  ASSERT_TRUE(standin_->script({{"api_key", kGoodKey}, {"transcription_segments", speech_segments()}}));
  const fs::path first = root_ / "first";
  ready_to_run(first);
  const fs::path out = root_ / "Sous-titres du jour";
  fs::create_directories(out);
  ASSERT_TRUE(click(button("Changer le dossier")));
  ASSERT_TRUE(choose_in_dialog("Choisir le dossier de destination", out));
  EXPECT_TRUE(shows("Dossier de destination enregistré"));
  EXPECT_TRUE(shows(out.string()));
  EXPECT_TRUE(wait_until([&] { return setting("output_dir") == Json(out.string()).dump(); }));

  // The options are toggles. "burn" starts ticked and the other three do not, so three clicks give
  // four outputs.
  ASSERT_TRUE(click("//label[@for='option-srt']"));
  ASSERT_TRUE(click("//label[@for='option-vtt']"));
  EXPECT_FALSE(checked("track"));
  ASSERT_TRUE(click("//label[@for='option-track']"));
  EXPECT_TRUE(checked("srt") && checked("vtt") && checked("burn") && checked("track"));
  screenshot("ready-to-run");
  ASSERT_TRUE(click(button("Lancer la traduction")));
  ASSERT_TRUE(shows("Traduction terminée !", 120s));
  screenshot("results");

  // The progress panel went through the core's stages between the start and
  // the results, in the pipeline's order. Stages that follow each other
  // within one frame are drawn as the last of them, so not every one shows.
  const std::vector<std::string> stages = {"Démarrage...",
                                           "Extracting audio from video...",
                                           "Transcribing audio with Whisper...",
                                           "Translating EN→FR...",
                                           "Generating subtitle files...",
                                           "Adding subtitle track to video...",
                                           "Burning subtitles into video...",
                                           "Traduction terminée !"};
  std::vector<std::string> shown;
  for (const auto& heading : seen()) {
    if (std::find(stages.begin(), stages.end(), heading) != stages.end()) shown.push_back(heading);
  }
  // Compares positions in stages, where every kept heading is known to be. A skipped or repeated
  // stage still counts as sorted; a step back does not.
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end(), [&](const std::string& a, const std::string& b) {
    return std::find(stages.begin(), stages.end(), a) < std::find(stages.begin(), stages.end(), b);
  })) << ::testing::PrintToString(shown);
  EXPECT_GE(shown.size(), 4u) << ::testing::PrintToString(shown);
  EXPECT_EQ(shown.front(), "Démarrage...");
  EXPECT_EQ(shown.back(), "Traduction terminée !");

  const auto files = files_in(out);
  ASSERT_EQ(files.size(), 4u);
  std::set<std::string> extensions;
  for (const auto& f : files) extensions.insert(f.extension().string());
  // Four files but three extensions, since the burned video and the one with a subtitle track are
  // both .mp4.
  EXPECT_EQ(extensions, (std::set<std::string>{".mp4", ".srt", ".vtt"}));
  const Json rows = read(
      "[...document.querySelectorAll('.result-row')].map((r) => [r.querySelector('.result-row__label').textContent, "
      "r.querySelector('.result-row__name').textContent])");
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  const std::vector<std::pair<std::string, std::string>> want = {{"Vidéo complète", ".mp4"},
                                                                 {"Vidéo avec piste de sous-titres", "_piste.mp4"},
                                                                 {"Sous-titres SRT", ".srt"},
                                                                 {"Sous-titres VTT", ".vtt"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rows[i][0], want[i].first);
    const std::string name = rows[i][1];
    EXPECT_TRUE(fs::exists(out / name)) << name;
    // The two videos cannot be swapped unnoticed: a name ending in "_fr_piste.mp4" does not end in
    // "_fr.mp4".
    EXPECT_TRUE(name.starts_with("entretien_") && name.ends_with("_fr" + want[i].second)) << name;
  }
  // The folder remembered at launch stays empty, which proves that the run followed the new
  // choice.
  EXPECT_TRUE(files_in(first).empty());

  ASSERT_TRUE(click(button("Ouvrir le dossier")));
  EXPECT_TRUE(wait_until([&] { return !opened().empty(); }));
  // A click whose answer WebDriver reports late is sent again; every opening
  // must name the destination itself.
  std::istringstream lines(opened());
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line, out.string());
}

TEST_F(Journeys, a_run_the_service_refuses_shows_its_text_and_retry_keeps_the_options) {
  ASSERT_TRUE(standin_->script(
      {{"api_key", kGoodKey},
       {"transcription_segments", speech_segments()},
       {"responses",
        {{"translation",
          {{{"status", 401},
            {"times", 0},
            {"body", R"({"error":{"message":"Invalid API Key","type":"invalid_request_error"}})"}}}}}}}));
  const fs::path out = root_ / "out";
  ready_to_run(out);
  ASSERT_TRUE(click("//label[@for='option-srt']"));
  // "burn" starts ticked, so this click turns it off. Finding it still off after the retry shows
  // that the choices were kept and not reset to their defaults.
  ASSERT_TRUE(click("//label[@for='option-burn']"));
  ASSERT_TRUE(click(button("Lancer la traduction")));
  ASSERT_TRUE(shows("Erreur de traitement", 120s));
  EXPECT_TRUE(shows("Translation failed: "));
  screenshot("run-error");

  ASSERT_TRUE(click(button("Réessayer")));
  ASSERT_TRUE(shows("Sélectionnez une vidéo à traduire"));
  EXPECT_TRUE(gone("Erreur de traitement"));
  ASSERT_TRUE(drop({videos() / "entretien.mp4"}, "Prêt à traduire"));
  EXPECT_TRUE(checked("srt"));
  EXPECT_FALSE(checked("vtt"));
  EXPECT_FALSE(checked("burn"));
  EXPECT_TRUE(shows(out.string()));
  EXPECT_TRUE(files_in(out).empty());
}

TEST_F(Journeys, a_run_cancelled_from_the_progress_panel_leaves_nothing_behind) {
  // The service holds the transcription: the run waits there until cancelled.
  ASSERT_TRUE(standin_->script(
      {{"api_key", kGoodKey}, {"responses", {{"transcriptions", {{{"action", "hang"}, {"times", 0}}}}}}}));
  const fs::path out = root_ / "out";
  ready_to_run(out);
  ASSERT_TRUE(click("//label[@for='option-srt']"));
  ASSERT_TRUE(click(button("Lancer la traduction")));
  ASSERT_TRUE(shows("% effectué"));
  // getAttribute returns text, so the comparison is with "30" as a string, and ?. lets the wait
  // begin before the bar exists.
  ASSERT_TRUE(wait_until(
      [&] { return read("document.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')") == "30"; },
      60s));
  screenshot("progress");

  ASSERT_TRUE(click(button("Annuler le traitement")));
  ASSERT_TRUE(shows("Annuler le traitement ?"));
  ASSERT_TRUE(click(in_question("Annuler le traitement")));
  EXPECT_TRUE(shows("Traitement annulé", 60s));
  // Unlike a refused run, a cancelled one keeps its video: the panel returns with no new drop.
  EXPECT_TRUE(shows("entretien.mp4"));
  EXPECT_TRUE(shows("Prêt à traduire"));
  EXPECT_TRUE(checked("srt"));
  EXPECT_TRUE(files_in(out).empty());
  // The run's working folder may go a little after the message appears, so its removal is waited
  // for.
  EXPECT_TRUE(wait_until([&] { return run_folders_in(tmp()).empty(); }));
}

}  // namespace
}  // namespace voxadeo::testing
