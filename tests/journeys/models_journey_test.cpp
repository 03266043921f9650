// Models on this computer chosen in the settings dialog: a model of a
// test catalogue (models.json naming a loopback server of the test's own)
// downloaded with its progress shown, then made the one in use.

#include <chrono>

#include "journeys/journey.hpp"
#include "models/model_fixtures.hpp"
#include "support/model_server.hpp"

namespace voxadeo::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(Journey, a_model_is_downloaded_in_the_settings_dialog_and_chosen_for_use) {
  const std::string content = generated_model(3 * 1024 * 1024, "lmgg");
  ModelServer server;
  server.serve("/parole.bin", content);
  server.pause_at(content.size() / 2);
  const auto entry =
      test_entry("essai-parole", models::ModelKind::speech, "essai-parole.bin", server.url("/parole.bin"), content);
  write_file(root_ / "config" / "com.voxadeo.app" / "models.json",
             nlohmann::json{{"models", {entry_json(entry)}}}.dump());
  const std::string name = entry.name;

  launch();
  ASSERT_TRUE(main_screen_shown());
  ASSERT_TRUE(click(button("Paramètres")));
  // The lists belong to the service run on this computer.
  ASSERT_TRUE(click("//label[contains(@class,'settings-preset')][normalize-space(.)='Sur cet ordinateur']"));
  ASSERT_TRUE(shows("Modèles sur cet ordinateur"));
  ASSERT_TRUE(shows(name));
  ASSERT_TRUE(click(button("Télécharger " + name)));

  // Half-way, the server holds: the row shows the bar and offers to cancel.
  server.wait_until_paused();
  EXPECT_FALSE(element("//div[@role='progressbar'][@aria-label=" + literal("Téléchargement de " + name) + "]").empty());
  EXPECT_FALSE(element(button("Annuler " + name)).empty());
  EXPECT_TRUE(shows("50 %"));
  ASSERT_TRUE(read("(() => { document.querySelector('.local-model[data-state=downloading]')"
                   ".scrollIntoView({block: 'center'}); return true; })()") == true);
  screenshot("settings-model-downloading");

  server.resume();
  ASSERT_TRUE(shows("Installé", 30s));
  const fs::path installed = app_data() / "models" / "essai-parole.bin";
  EXPECT_EQ(read_file(installed), content);

  const std::string radio =
      "//label[contains(@class,'local-model-name')][normalize-space(.)=" + literal(name) + "]/input[@type='radio']";
  ASSERT_TRUE(click(radio));
  ASSERT_TRUE(shows("En service"));
  const fs::path chosen = app_data() / "models" / "chosen.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(chosen); }));
  EXPECT_EQ(Json::parse(read_file(chosen)), (Json{{"speech", "essai-parole"}}));
  EXPECT_EQ(read("document.activeElement.type"), "radio");
  screenshot("settings-model-in-use");
}

}  // namespace
}  // namespace voxadeo::testing
