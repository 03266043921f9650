// The settings dialog pointed at whisper.cpp's and llama.cpp's own servers
// (the small generated models of tests/real_servers): tested, saved, and a
// run from the window that reaches both.

#include <chrono>
#include <optional>
#include <thread>

#include "e2e/e2e_fixtures.hpp"
#include "journeys/journey.hpp"
#include "real_servers/real_servers.hpp"

namespace voxadeo::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKeyField = "//input[@id='api-key-input']";

std::string field(const std::string& label) {
  return "//input[@id=//label[normalize-space(.)=" + Journey::literal(label) + "]/@for]";
}

std::string preset(const std::string& label) {
  return "//label[contains(@class,'settings-preset')][normalize-space(.)=" + Journey::literal(label) + "]";
}

class RealServersJourney : public Journey {
 protected:
  void SetUp() override {
    Journey::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The window follows the settings made in its dialog, not the stand-in.
    standin_from_environment_ = false;
    auto files = real_server_files();
    ASSERT_TRUE(files) << files.error().message;
    auto speech = start_speech_server(*files, root_ / "whisper-server.log");
    ASSERT_TRUE(speech) << speech.error().message;
    speech_.emplace(std::move(*speech));
    auto chat = start_chat_server(*files, kGoodKey, root_ / "llama-server.log");
    ASSERT_TRUE(chat) << chat.error().message;
    chat_.emplace(std::move(*chat));
    forget_key(chat_account());
  }
  void TearDown() override {
    Journey::TearDown();
    if (chat_) forget_key(chat_account());
  }
  std::string chat_account() const { return "api_key@127.0.0.1:" + std::to_string(chat_->port()); }
  bool fill(const std::string& label, const std::string& text) {
    return clear(field(label)) && type(field(label), text);
  }

  std::optional<RealServer> speech_;
  std::optional<RealServer> chat_;
};

TEST_F(RealServersJourney, the_dialog_set_to_whisper_and_llama_servers_makes_a_run_from_the_window_reach_both) {
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  write_file(app_data() / "settings.json", Json{{"output_dir", out.string()}}.dump());
  fs::copy_file(e2e_media().speech_mp4, videos() / "entretien.mp4");
  launch();
  ASSERT_TRUE(main_screen_shown());

  ASSERT_TRUE(click(button("Paramètres")));
  ASSERT_TRUE(click(preset("Personnalisé")));
  ASSERT_TRUE(fill("URL du serveur de chat", chat_->base_url()));
  ASSERT_TRUE(fill("URL du serveur de transcription", speech_->base_url()));
  ASSERT_TRUE(type(kKeyField, kGoodKey));
  ASSERT_TRUE(click(button("Tester la connexion")));
  // llama-server lists its model; whisper-server has no list, which is no failure.
  EXPECT_TRUE(shows("Serveur de chat : joignable. Modèles : " + std::string(kChatModelName) + "."));
  EXPECT_TRUE(shows("Serveur de transcription : joignable"));
  ASSERT_TRUE(fill("Modèle de chat", std::string(kChatModelName)));
  ASSERT_TRUE(click(button("Enregistrer le service")));
  EXPECT_TRUE(shows("Service enregistré"));
  // llama-server checks the key.
  ASSERT_TRUE(click(button("Enregistrer")));
  EXPECT_TRUE(shows("Clé API enregistrée avec succès"));
  EXPECT_TRUE(wait_until([&] { return stored_key(chat_account()) == kGoodKey; }));

  ASSERT_TRUE(drop({videos() / "entretien.mp4"}, "Prêt à traduire"));
  ASSERT_TRUE(click("//label[@for='option-srt']"));
  ASSERT_TRUE(click(button("Lancer la traduction")));
  ASSERT_TRUE(shows("Traduction terminée !", 180s));

  std::string srt;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".srt") srt = read_file(e.path());
  }
  // The chat server's French at the speech server's times.
  EXPECT_NE(srt.find("00:00:00,000 --> 00:00:01,500"), std::string::npos) << srt;
  EXPECT_NE(srt.find(std::string(kChatAnswer)), std::string::npos) << srt;
}

// "Sur cet ordinateur": the application runs the two servers itself, with
// the user's own model files chosen in the dialog.
class OnThisComputerJourney : public Journey {
 protected:
  void SetUp() override {
    Journey::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    standin_from_environment_ = false;
    auto files = real_server_files();
    ASSERT_TRUE(files) << files.error().message;
    fs::create_directories(root_ / "engines");
    fs::create_symlink(files->whisper_server, root_ / "engines" / "whisper-server");
    fs::create_symlink(files->llama_server, root_ / "engines" / "llama-server");
    extra_env_ = {"VOXADEO_ENGINES_DIR=" + (root_ / "engines").string()};
    fs::create_directories(app_data() / "models");
    write_file(
        app_data() / "models" / "own-files.json",
        Json{
            {"files",
             {{{"id", "parole"}, {"kind", "speech"}, {"path", files->speech_model.string()}, {"name", kSpeech}},
              {{"id", "chat"}, {"kind", "translation"}, {"path", files->chat_model.string()}, {"name", kTranslation}}}}}
            .dump());
  }
  static std::string model_radio(const std::string& name) {
    return "//label[contains(@class,'local-model-name')][normalize-space(.)=" + literal(name) +
           "]/input[@type='radio']";
  }
  static inline const std::string kSpeech = "Parole d'essai";
  static inline const std::string kTranslation = "Traduction d'essai";
};

TEST_F(OnThisComputerJourney, the_dialog_set_to_this_computer_with_its_models_makes_a_run_from_the_window) {
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  write_file(app_data() / "settings.json", Json{{"output_dir", out.string()}}.dump());
  fs::copy_file(e2e_media().speech_mp4, videos() / "cours.mp4");
  launch();
  ASSERT_TRUE(main_screen_shown());

  ASSERT_TRUE(click(button("Paramètres")));
  ASSERT_TRUE(click(preset("Sur cet ordinateur")));
  EXPECT_TRUE(shows("Aucun modèle de reconnaissance vocale n'est choisi."));
  ASSERT_TRUE(click(model_radio(kSpeech)));
  // The panel redraws with the choice: the next click waits for it, as a
  // person's eyes would.
  ASSERT_TRUE(shows("Aucun modèle de traduction n'est choisi."));
  // The translation list is further down the dialog, which scrolls smoothly:
  // a click aimed while it scrolls lands where the radio button was.
  ASSERT_EQ(read("(() => { const r = document.evaluate(" + Json(model_radio(kTranslation)).dump() +
                 ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                 " r?.scrollIntoView({block: 'center', behavior: 'instant'}); return r !== null; })()"),
            true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(click(model_radio(kTranslation)));
  EXPECT_TRUE(shows("Moteurs et modèles prêts")) << read("document.body.innerText").dump();
  ASSERT_TRUE(click(button("Enregistrer le service")));
  EXPECT_TRUE(shows("Service enregistré"));
  EXPECT_TRUE(shows("Transcription et traduction sur cet ordinateur."));
  screenshot("settings-this-computer");
  ASSERT_TRUE(click(button("Fermer")));

  ASSERT_TRUE(drop({videos() / "cours.mp4"}, "Prêt à traduire"));
  ASSERT_TRUE(click("//label[@for='option-srt']"));
  ASSERT_TRUE(click(button("Lancer la traduction")));
  ASSERT_TRUE(shows("Traduction terminée !", 180s));

  std::string srt;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".srt") srt = read_file(e.path());
  }
  // The speech engine's times, each with text: the engines hold their
  // answers to a JSON schema, so the generated chat model writes what the
  // schema lets through rather than its fixed sentence.
  EXPECT_TRUE(srt.starts_with("1\n00:00:00,000 --> 00:00:01,500\n")) << srt;
  EXPECT_NE(srt.find("\n\n2\n00:00:01,800 --> 00:00:04,000\n"), std::string::npos) << srt;
  EXPECT_EQ(srt.find(" --> 00:00:01,500\n\n"), std::string::npos) << srt;
  EXPECT_EQ(srt.find(" --> 00:00:04,000\n\n"), std::string::npos) << srt;
}

}  // namespace
}  // namespace voxadeo::testing
