// The self-update as a person meets it: an installed copy of the test build,
// pointed at a loopback HTTPS download server with a throw-away key; from the
// settings dialog "Vérifier" asks about the new version, installs it and the
// restart starts the program the update brought.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/release_server.hpp"
#include "support/temp_dir.hpp"
#include "window_support.hpp"

namespace voxadeo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kManifestPath = "/downloads/voxadeo/latest.json";

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// Clicks the button whose text (or accessible name) is `label`, inside the
// dialog titled `dialog` when one is given; answers whether it was there.
std::string click_script(const std::string& label, const std::string& dialog = "") {
  return "const label = " + Json(label).dump() + ", dialog = " + Json(dialog).dump() + R"(;
    let scope = document;
    if (dialog) {
      scope = [...document.querySelectorAll('[role="dialog"]')].find((d) => d.textContent.includes(dialog));
      if (!scope) return false;
    }
    const button = [...scope.querySelectorAll('button')].find(
        (b) => b.textContent.trim() === label || b.getAttribute('aria-label') === label);
    if (!button || button.disabled) return false;
    button.click();
    return true;)";
}

TEST(SelfUpdateWindow, a_manual_check_asks_installs_and_restarts_into_the_new_program) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (scripts/with-test-services.sh)";
  TempDir temp;
  SigningKey key(temp / "keys");
  ReleaseServer server(temp / "server");

  // The test build installed as a user would unpack it.
  const fs::path installed = temp / "apps" / "voxadeo-1.4.0-linux-x86_64";
  fs::create_directories(installed / "bin");
  fs::create_directories(installed / "share" / "voxadeo");
  fs::copy_file(VOXADEO_AUTOMATION_APP_PATH, installed / "bin" / "voxadeo-automation");
  write_file(installed / "share" / "voxadeo" / "per-user-installation", "voxadeo\n");

  // Version 1.5.0's program records that it was started, and how.
  const fs::path started = temp / "new-program-started";
  const fs::path archive = make_release_archive(temp / "releases", "1.5.0", "voxadeo-automation",
                                                "echo \"voxadeo 1.5.0 $*\" > '" + started.string() + "'");
  // Nothing newer at first, so the automatic check after start stays quiet.
  server.put(std::string(kManifestPath), manifest_json("1.4.0", server.url("/none"), "none"));

  WebDriver driver(
      {"VOXADEO_TEST_UPDATE_URL=" + server.url(kManifestPath), "VOXADEO_TEST_UPDATE_PUBKEY=" + key.encoded_public_key(),
       "VOXADEO_TEST_UPDATE_CA_FILE=" + server.ca_file().string()},
      (installed / "bin" / "voxadeo-automation").string());
  const std::string session =
      driver.start_session("document.querySelector('button[aria-label=\"Paramètres\"]') !== null");
  ASSERT_TRUE(wait_until([&] { return server.requests() >= 1; }, 30s)) << "no automatic check";
  // "Nothing newer" shows nothing at all: give the answer time to arrive, then
  // look for a question or a toast about updates.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(driver.run(session,
                       "const t = document.body.innerText;"
                       "return t.includes('Nouvelle version') || t.includes('mise à jour');"),
            false);

  server.put("/releases/voxadeo-1.5.0-linux-x86_64.tar.gz", read_file(archive));
  server.put(std::string(kManifestPath),
             manifest_json("1.5.0", server.url("/releases/voxadeo-1.5.0-linux-x86_64.tar.gz"), key.sign(archive)));

  ASSERT_TRUE(wait_until([&] { return driver.run(session, click_script("Paramètres")) == true; }));
  ASSERT_TRUE(wait_until([&] { return driver.run(session, click_script("Vérifier")) == true; }));
  ASSERT_TRUE(wait_until(
      [&] { return driver.run(session, click_script("Mettre à jour", "Nouvelle version 1.5.0 disponible")) == true; },
      30s))
      << "no question about version 1.5.0";

  ASSERT_TRUE(wait_until([&] { return fs::exists(started) && fs::file_size(started) > 0; }, 60s))
      << "the new program was not started";
  EXPECT_TRUE(read_file(started).starts_with("voxadeo 1.5.0 --automation")) << read_file(started);
  EXPECT_EQ(read_file(installed / "share" / "voxadeo" / "README"), "Installed by hand for the tests\n");
  driver.end_session(session);
}

}  // namespace
}  // namespace voxadeo::testing
