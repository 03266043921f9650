// The service chosen in the settings dialog: two servers on two ports (the
// chat server wants a key, the speech server none), tested, saved, and a run
// that reaches both. Screenshots of the section land in build/journey-shots.

#include <chrono>

#include "e2e/e2e_fixtures.hpp"
#include "journeys/journey.hpp"

namespace voxadeo::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKeyField = "//input[@id='api-key-input']";

// A field of the dialog by the text of its label.
std::string field(const std::string& label) {
  return "//input[@id=//label[normalize-space(.)=" + Journey::literal(label) + "]/@for]";
}

std::string preset(const std::string& label) {
  return "//label[contains(@class,'settings-preset')][normalize-space(.)=" + Journey::literal(label) + "]";
}

// The names a model field offers, as its list holds them.
std::string offered(const std::string& label) {
  return "[...(document.getElementById(document.evaluate(" + Json(field(label)).dump() +
         ", document, null, 9, null).singleNodeValue.getAttribute('list'))?.options ?? [])].map((o) => o.value)";
}

std::string chat_account(const Standin& s) { return "api_key@127.0.0.1:" + std::to_string(s.port()); }

class ServiceJourney : public Journey {
 protected:
  void SetUp() override {
    Journey::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    standin_from_environment_ = false;
    auto speech = Standin::start();
    ASSERT_TRUE(speech) << speech.error().message;
    speech_.emplace(std::move(*speech));
    forget_key(chat_account(*standin_));
  }
  void TearDown() override {
    Journey::TearDown();
    if (standin_) forget_key(chat_account(*standin_));
  }
  // Empties a field and types `text` into it.
  bool fill(const std::string& label, const std::string& text) {
    return clear(field(label)) && type(field(label), text);
  }

  std::optional<Standin> speech_;
};

TEST_F(ServiceJourney, custom_servers_chosen_in_the_dialog_are_tested_saved_and_used_by_a_run) {
  // The chat server wants the key and lists its models; the speech server
  // wants none and lists a model of its own.
  ASSERT_TRUE(standin_->script({{"api_key", kGoodKey}}));
  ASSERT_TRUE(speech_->script(
      {{"transcription_segments", speech_segments()},
       {"responses",
        {{"models", {{{"times", 0}, {"body", R"({"object":"list","data":[{"id":"whisper-standin"}]})"}}}}}}}));
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  write_file(app_data() / "settings.json", Json{{"output_dir", out.string()}}.dump());
  fs::copy_file(e2e_media().speech_mp4, videos() / "entretien.mp4");
  launch();
  ASSERT_TRUE(main_screen_shown());
  EXPECT_TRUE(shows("API hébergée sur api.kairo.voxadeo.com"));

  ASSERT_TRUE(click(button("Paramètres")));
  ASSERT_FALSE(element(preset("Service intégré") + "/input[@type='radio']").empty());
  EXPECT_EQ(read("document.querySelector('.settings-preset input:checked').value"), "builtin");
  ASSERT_TRUE(click(preset("Personnalisé")));
  ASSERT_TRUE(fill("URL du serveur de chat", standin_->base_url()));
  ASSERT_TRUE(fill("URL du serveur de transcription", speech_->base_url()));
  // Another port is another server: its own key field, left empty.
  ASSERT_FALSE(element(field("Clé API du serveur de transcription")).empty());
  ASSERT_TRUE(type(kKeyField, kGoodKey));

  ASSERT_TRUE(click(button("Tester la connexion")));
  EXPECT_TRUE(shows("Serveur de chat : joignable. Modèles : voxa-audio, voxa-text."));
  EXPECT_TRUE(shows("Serveur de transcription : joignable. Modèles : whisper-standin."));
  EXPECT_EQ(read(offered("Modèle de chat")), (Json{"voxa-audio", "voxa-text"}));
  EXPECT_EQ(read(offered("Modèle de transcription")), (Json{"whisper-standin"}));
  ASSERT_TRUE(fill("Modèle de transcription", "whisper-standin"));

  // The test sent the typed key to the chat server only.
  auto chat_log = standin_->log();
  ASSERT_TRUE(chat_log);
  ASSERT_FALSE((*chat_log)["requests"].empty());
  EXPECT_EQ((*chat_log)["requests"][0]["path"], "/v1/models");
  EXPECT_EQ((*chat_log)["requests"][0]["headers"].value("Authorization", ""), std::string("Bearer ") + kGoodKey);
  auto speech_log = speech_->log();
  ASSERT_TRUE(speech_log);
  ASSERT_FALSE((*speech_log)["requests"].empty());
  EXPECT_FALSE((*speech_log)["requests"][0]["headers"].contains("Authorization"));

  // The focused field shows its ring.
  ASSERT_TRUE(click(field("URL du serveur de chat")));
  EXPECT_TRUE(wait_until([&] { return read("getComputedStyle(document.activeElement).outlineStyle") == "solid"; }));
  ASSERT_TRUE(read("(() => { const f = document.querySelector('.settings-service'); "
                   "f.scrollIntoView({block: 'start'}); return true; })()") == true);
  screenshot("settings-service-tested");

  ASSERT_TRUE(click(button("Enregistrer le service")));
  EXPECT_TRUE(shows("Service enregistré"));
  const fs::path saved = root_ / "config" / "com.voxadeo.app" / "service.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(saved); }));
  const Json file = Json::parse(read_file(saved));
  EXPECT_EQ(file["baseUrl"], standin_->base_url());
  EXPECT_EQ(file["transcriptionUrl"], speech_->base_url());
  EXPECT_EQ(file["audioModel"], "whisper-standin");
  EXPECT_EQ(read("document.querySelector('.settings-preset input:checked').value"), "custom");

  // The key is checked by the chosen chat server and kept for it.
  ASSERT_TRUE(click(button("Enregistrer")));
  EXPECT_TRUE(shows("Clé API enregistrée avec succès"));
  EXPECT_TRUE(wait_until([&] { return stored_key(chat_account(*standin_)) == kGoodKey; }));
  EXPECT_EQ(stored_key("kairo_api_key"), "");
  EXPECT_TRUE(shows("Transcription sur 127.0.0.1:" + std::to_string(speech_->port()) +
                    ", traduction sur 127.0.0.1:" + std::to_string(standin_->port()) + "."));
  screenshot("service-card");

  ASSERT_TRUE(standin_->reset());
  ASSERT_TRUE(standin_->script({{"api_key", kGoodKey}}));
  ASSERT_TRUE(speech_->reset());
  ASSERT_TRUE(speech_->script({{"transcription_segments", speech_segments()}}));
  ASSERT_TRUE(drop({videos() / "entretien.mp4"}, "Prêt à traduire"));
  ASSERT_TRUE(click("//label[@for='option-srt']"));
  ASSERT_TRUE(click(button("Lancer la traduction")));
  ASSERT_TRUE(shows("Traduction terminée !", 120s));

  // Speech went to the speech server with no key, chat to the chat server with its key.
  speech_log = speech_->log();
  chat_log = standin_->log();
  ASSERT_TRUE(speech_log && chat_log);
  int transcriptions = 0, chats = 0;
  for (const auto& r : (*speech_log)["requests"]) {
    EXPECT_EQ(r["path"], "/v1/audio/transcriptions");
    EXPECT_FALSE(r["headers"].contains("Authorization"));
    for (const auto& part : r["form"]) {
      if (part.value("name", "") == "model") {
        EXPECT_EQ(part["value"], "whisper-standin");
      }
    }
    ++transcriptions;
  }
  for (const auto& r : (*chat_log)["requests"]) {
    EXPECT_EQ(r["path"], "/v1/chat/completions");
    EXPECT_EQ(r["headers"].value("Authorization", ""), std::string("Bearer ") + kGoodKey);
    ++chats;
  }
  EXPECT_GE(transcriptions, 1);
  EXPECT_GE(chats, 1);
  std::string srt;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".srt") srt = read_file(e.path());
  }
  EXPECT_NE(srt.find("FR: "), std::string::npos) << srt;
  EXPECT_NE(srt.find("00:00:01,600"), std::string::npos) << srt;
}

TEST_F(ServiceJourney, a_key_waits_for_the_chat_server_shown_above_it_to_be_saved_and_goes_only_there) {
  // The saved service is `speech_`; the dialog then shows `standin_`,
  // tested but not saved.
  const Json saved = {{"baseUrl", speech_->base_url()},
                      {"textModel", "voxa-text"},
                      {"transcriptionUrl", nullptr},
                      {"audioModel", "voxa-audio"},
                      {"maxUploadMb", nullptr}};
  write_file(root_ / "config" / "com.voxadeo.app" / "service.json", saved.dump());
  forget_key(chat_account(*speech_));
  ASSERT_TRUE(standin_->script({{"api_key", kGoodKey}}));
  launch();
  ASSERT_TRUE(main_screen_shown());

  ASSERT_TRUE(click(button("Paramètres")));
  ASSERT_TRUE(click(preset("Personnalisé")));
  ASSERT_TRUE(fill("URL du serveur de chat", standin_->base_url()));
  ASSERT_TRUE(type(kKeyField, kGoodKey));
  ASSERT_TRUE(click(button("Tester la connexion")));
  EXPECT_TRUE(shows("Serveur de chat : joignable."));

  const auto save_disabled = [&] {
    return read("document.evaluate(" + Json(button("Enregistrer")).dump() +
                ", document, null, 9, null).singleNodeValue.disabled") == true;
  };
  EXPECT_TRUE(save_disabled());
  EXPECT_TRUE(shows("Enregistrez d'abord le service choisi ci-dessus : la clé sera vérifiée par son serveur de chat."));
  screenshot("settings-key-waits-for-service");

  ASSERT_TRUE(click(button("Enregistrer le service")));
  EXPECT_TRUE(shows("Service enregistré"));
  ASSERT_TRUE(wait_until([&] { return !save_disabled(); }));
  ASSERT_TRUE(click(button("Enregistrer")));
  EXPECT_TRUE(shows("Clé API enregistrée avec succès"));
  EXPECT_TRUE(wait_until([&] { return stored_key(chat_account(*standin_)) == kGoodKey; }));
  EXPECT_EQ(stored_key(chat_account(*speech_)), "");

  // The saved service of before never saw the key; the shown one saw it for
  // the test and for the check.
  auto former = speech_->log();
  ASSERT_TRUE(former);
  for (const auto& r : (*former)["requests"]) EXPECT_FALSE(r["headers"].contains("Authorization")) << r.dump();
  auto chosen = standin_->log();
  ASSERT_TRUE(chosen);
  ASSERT_GE((*chosen)["requests"].size(), 2U);
  for (const auto& r : (*chosen)["requests"]) {
    EXPECT_EQ(r["headers"].value("Authorization", ""), std::string("Bearer ") + kGoodKey);
  }
}

}  // namespace
}  // namespace voxadeo::testing
