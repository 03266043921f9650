// The page's updater calls ("shell:updater.check", "shell:updater.download_and_install")
// answered through the built-in services, as the window's UI thread sees them.

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>

#include "shell/services/builtin_services.hpp"
#include "support/media.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo::testing {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using Answer = std::expected<Json, std::string>;

// Stands in for the window. Its request_restart does nothing, so a test can go on after an install
// and run the replaced program itself.
class NoWindowHost final : public shell::BuiltinHost {
 public:
  GtkWindow* parent_window() override { return nullptr; }
  void request_restart() override {}
};

class UpdaterService : public ::testing::Test {
 protected:
  // When an assertion fails in SetUp, GoogleTest skips the test body, so the tests can use
  // services without checking it.
  void SetUp() override {
    auto made = shell::BuiltinServices::create(temp / "data", temp / "state");
    ASSERT_TRUE(made) << made.error().message;
    services = std::move(*made);
  }

  // Runs the UI thread's loop until the call has answered.
  Answer call(std::string_view operation, const Json& args = Json::object()) {
    // Empty means not answered yet. The callback writes to this local by reference, so call must
    // not return before the callback has run. An answer given at once, inside services->call,
    // skips the loop. Otherwise the loop blocks on the default main context until an event
    // arrives, and an operation that did not answer would hang the test.
    std::optional<Answer> answer;
    services->call("updater", operation, args, host, [&](Answer a) { answer = std::move(a); });
    while (!answer) g_main_context_iteration(nullptr, TRUE);
    return *answer;
  }

  // Members are destroyed in reverse order, so services goes first, while host and the folders
  // under temp still exist. Keep it declared last.
  TempDir temp;
  NoWindowHost host;
  std::unique_ptr<shell::BuiltinServices> services;
};

TEST_F(UpdaterService, a_check_offers_the_release_and_its_rid_installs_it) {
  SigningKey key(temp / "keys");
  ReleaseServer server(temp / "server");
  const fs::path installed = make_installation(temp / "apps", "voxadeo", "voxadeo", "echo voxadeo 1.4.0");
  const fs::path archive = make_release_archive(temp / "releases", "1.5.0", "voxadeo", "echo voxadeo 1.5.0");
  server.put("/voxadeo-1.5.0.tar.gz", read_file(archive));
  server.put("/downloads/voxadeo/latest.json",
             manifest_json("1.5.0", server.url("/voxadeo-1.5.0.tar.gz"), key.sign(archive)));
  // The updater is pointed at the local server: ca_file lets HTTPS accept that server's
  // certificate, and public_key matches the key that signed the archive above. The executable
  // tells it which installation to replace.
  services->set_updater(updater::Updater::create({.manifest_url = server.url("/downloads/voxadeo/latest.json"),
                                                  .public_key = key.encoded_public_key(),
                                                  .running_version = "1.4.0",
                                                  .executable = installed / "bin" / "voxadeo",
                                                  .https = {.ca_file = server.ca_file()}}));

  auto offered = call("check");
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_EQ((*offered)["available"], true);
  EXPECT_EQ((*offered)["version"], "1.5.0");
  EXPECT_EQ((*offered)["currentVersion"], "1.4.0");
  EXPECT_EQ((*offered)["date"], "2026-12-15T10:00:00Z");
  EXPECT_EQ((*offered)["body"], "Corrections");
  // Fatal, because the rid is handed back to download_and_install below.
  ASSERT_TRUE((*offered)["rid"].is_number_integer());

  // Asked before the real install, so it also shows that a refused rid leaves the offered release
  // installable.
  auto unknown = call("download_and_install", {{"rid", 999}});
  EXPECT_EQ(unknown,
            Answer(std::unexpected(std::string("updater.download_and_install: No checked update has the rid 999"))));

  auto done = call("download_and_install", {{"rid", (*offered)["rid"]}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, Json(nullptr));
  // Running the same path as before proves the replacement: the old program printed 1.4.0, the new
  // one prints 1.5.0.
  EXPECT_EQ(run_ok(installed / "bin" / "voxadeo", {}).out, "voxadeo 1.5.0\n");
}

// With no manifest_url both operations give the same message. download_and_install is called
// without a rid here, so the missing address has to be reported ahead of the missing argument.
TEST_F(UpdaterService, a_build_without_an_address_answers_that_updates_are_not_configured) {
  services->set_updater(updater::Updater::create({.running_version = "1.4.0"}));
  for (std::string_view operation : {"check", "download_and_install"}) {
    EXPECT_EQ(call(operation),
              Answer(std::unexpected(std::string("Les mises à jour ne sont pas configurées dans cette version."))))
        << operation;
  }
}

}  // namespace
}  // namespace voxadeo::testing
