// The self-update against a real release: a throw-away minisign key, a
// loopback HTTPS server, real archives made with tar and a real installation
// folder that must end up either wholly new or byte for byte as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/media.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

namespace voxadeo::testing {
namespace {

namespace fs = std::filesystem;
using updater::Updater;
using updater::UpdaterSettings;

// Used both for the address the updater asks and for the place publish() puts the document; if the
// two differed, check() would get a 404.
constexpr std::string_view kManifestPath = "/downloads/voxadeo/latest.json";

// The installed program is a script that prints its version, so running it shows which release is
// in place.
std::string program_body(const std::string& version) { return "echo voxadeo " + version; }

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) names.push_back(item.path().filename().string());
  // Directory order is unspecified, so the names are sorted for comparison. Hidden entries are
  // listed too, which lets a leftover update folder show up.
  std::ranges::sort(names);
  return names;
}

// One download server, one signing key and one installed 1.4.0.
struct ReleaseWorld {
  // Has to stay the first member: the paths of the others are built from it, and since members are
  // destroyed in reverse order, the server stops before its folder is removed.
  TempDir temp;
  SigningKey key{temp / "keys"};
  ReleaseServer server{temp / "server"};
  fs::path apps = temp / "apps";
  // The folder's name contains 1.4.0 and keeps it after an update, since the installation is
  // replaced in place.
  fs::path installed = make_installation(apps, "voxadeo-1.4.0-linux-x86_64", "voxadeo", program_body("1.4.0"), "1.4.0");
  fs::path releases = temp / "releases";

  ReleaseWorld() { fs::create_directories(releases); }

  // Builds a fresh value on each call, so a test can change one field and hand the result to
  // updater_with.
  UpdaterSettings settings() const {
    return UpdaterSettings{.manifest_url = server.url(kManifestPath),
                           .public_key = key.encoded_public_key(),
                           .running_version = "1.4.0",
                           .executable = installed / "bin" / "voxadeo",
                           .https = {.ca_file = server.ca_file()}};
  }

  std::unique_ptr<Updater> updater() const { return updater_with(settings()); }

  static std::unique_ptr<Updater> updater_with(UpdaterSettings settings) {
    auto made = Updater::create(std::move(settings));
    // Throws because a test using this helper expects creation to work; the test of a refused
    // creation calls Updater::create itself.
    if (!made) throw std::runtime_error(made.error().message);
    return std::move(*made);
  }

  fs::path archive(const std::string& version) {
    return make_release_archive(releases, version, "voxadeo", program_body(version));
  }

  // Publishes `version` with `body` as its archive and `signature` beside it.
  void publish(const std::string& version, const std::string& body, const std::string& signature,
               bool drop_midway = false) {
    // Named after the announced version, whatever the body really holds. Several cases depend on
    // the two being different.
    const std::string path = "/releases/voxadeo-" + version + "-linux-x86_64.tar.gz";
    if (drop_midway)
      server.put_dropping(path, body);
    else
      server.put(path, body);
    // The document has one fixed path, so publishing again replaces the previous announcement.
    server.put(std::string(kManifestPath), manifest_json(version, server.url(path), signature));
  }

  // run_ok throws if the script is missing or cannot be run, so a half-replaced installation fails
  // the test here as well.
  std::string installed_output() const { return run_ok(installed / "bin" / "voxadeo", {}).out; }
};

TEST(SelfUpdate, a_newer_signed_release_replaces_the_installation) {
  // Covers both signature forms. The world is made inside the loop, so the second round starts
  // from 1.4.0 again.
  for (bool legacy : {false, true}) {
    ReleaseWorld world;
    const fs::path archive = world.archive("1.5.0");
    world.publish("1.5.0", read_file(archive), world.key.sign(archive, legacy));
    auto updater = world.updater();

    auto found = updater->check();
    ASSERT_TRUE(found) << found.error().message;
    // There are two layers: the outer result says whether the check worked, the inner optional
    // whether a newer release was found.
    ASSERT_TRUE(found->has_value()) << "legacy " << legacy;
    EXPECT_EQ((*found)->version.text(), "1.5.0");

    auto installed = updater->download_and_install(**found);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(world.installed_output(), "voxadeo 1.5.0\n") << "legacy " << legacy;
    EXPECT_TRUE(fs::is_regular_file(world.installed / updater::kPerUserMarker));
    // The old copy and the download are gone: only the installation is left.
    EXPECT_EQ(folder_names(world.apps), std::vector<std::string>{"voxadeo-1.4.0-linux-x86_64"});
  }
}

TEST(SelfUpdate, the_same_or_an_older_version_answers_nothing) {
  // An equal version, a lower one, and a pre-release, which in semantic versioning comes before
  // its release: 1.4.0-rc.1 is older than 1.4.0. The expected answer is success with no release,
  // not an error.
  for (std::string version : {"1.4.0", "1.3.9", "1.4.0-rc.1"}) {
    ReleaseWorld world;
    const fs::path archive = world.archive(version);
    world.publish(version, read_file(archive), world.key.sign(archive));
    auto found = world.updater()->check();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_FALSE(found->has_value()) << version;
    EXPECT_EQ(world.installed_output(), "voxadeo 1.4.0\n");
  }
}

// Each way a release can be wrong fails with its reason, and leaves the
// installation exactly as it was and nothing beside it.
TEST(SelfUpdate, a_release_that_fails_its_checks_changes_nothing) {
  // publish gets a new world and a good 1.5.0 archive and puts a release on the server that must
  // be refused. error_start is only the beginning of the message, because some messages go on with
  // details that change between runs, such as the server's port.
  struct Case {
    std::string name;
    std::function<void(ReleaseWorld&, const fs::path& archive)> publish;
    std::string error_start;
  };
  auto replace_line = [](const std::string& text, int index, const std::string& line) {
    std::istringstream in(text);
    std::string out, current;
    for (int i = 0; std::getline(in, current); ++i) out += (i == index ? line : current) + "\n";
    return out;
  };
  const std::vector<Case> cases{
      {"tampered archive",
       [](ReleaseWorld& w, const fs::path& archive) {
         // Signed before the change, so the signature is genuine. Flipping a single bit in the
         // middle keeps the length the same, and only the content can give it away.
         const std::string signature = w.key.sign(archive);
         std::string body = read_file(archive);
         body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x01);
         w.publish("1.5.0", body, signature);
       },
       "La signature ne correspond pas à l'archive de la mise à jour"},
      {"tampered archive, legacy signature",
       [](ReleaseWorld& w, const fs::path& archive) {
         // The legacy form gets a longer archive instead of a flipped bit: the original bytes are
         // intact, with 8 more behind them.
         const std::string signature = w.key.sign(archive, true);
         w.publish("1.5.0", read_file(archive) + "appended", signature);
       },
       "La signature ne correspond pas à l'archive de la mise à jour"},
      {"signed by another key",
       [](ReleaseWorld& w, const fs::path& archive) {
         // A folder of its own keeps this key pair from overwriting the world's. The archive is
         // unchanged and correctly signed, just not by the key the updater was given.
         SigningKey other(w.temp / "other-key");
         w.publish("1.5.0", read_file(archive), other.sign(archive));
       },
       "La mise à jour est signée par une autre clé ("},
      {"truncated signature",
       [](ReleaseWorld& w, const fs::path& archive) {
         const std::string signature = w.key.sign(archive);
         // Half of the text no longer has the layout of a signature, so the expected message
         // speaks of an unreadable signature and not of a mismatch.
         w.publish("1.5.0", read_file(archive), signature.substr(0, signature.size() / 2));
       },
       "La signature de la mise à jour est illisible"},
      {"wrong key identifier",
       [replace_line](ReleaseWorld& w, const fs::path& archive) {
         const std::string signature = w.key.sign(archive);
         std::istringstream in(signature);
         std::string line;
         // Reads twice on purpose: the first line is dropped, and line is left holding the
         // signature line.
         std::getline(in, line);
         std::getline(in, line);
         // Characters 3 to 12 of the Base64 line carry the key id.
         line[5] = line[5] == 'A' ? 'B' : 'A';
         w.publish("1.5.0", read_file(archive), replace_line(signature, 1, line));
       },
       "La mise à jour est signée par une autre clé ("},
      {"trusted comment changed",
       [replace_line](ReleaseWorld& w, const fs::path& archive) {
         const std::string signature = w.key.sign(archive);
         // The archive still matches its own signature. Only the last line, which also covers the
         // comment, no longer fits.
         w.publish("1.5.0", read_file(archive), replace_line(signature, 2, "trusted comment: version 9.9.9"));
       },
       "Le commentaire de confiance de la mise à jour n'est pas signé par la clé attendue"},
      // Whoever controls the document's host announces a number of their
      // choosing; the signed comment names the release the archive really is.
      {"an older signed release announced as newer",
       [](ReleaseWorld& w, const fs::path&) {
         // Key, signature and archive all belong together here; the one contradiction is that the
         // signed comment names the 1.3.0 archive while the address says 99.0.0.
         const fs::path old = w.archive("1.3.0");
         w.publish("99.0.0", read_file(old), w.key.sign(old));
       },
       "La signature de la mise à jour ne nomme pas l'archive annoncée voxadeo-99.0.0-linux-x86_64.tar.gz"},
      {"a signature whose comment names no file",
       [](ReleaseWorld& w, const fs::path& archive) {
         // The given text replaces minisign's default comment and is properly signed, so the
         // refusal must come from the missing file name.
         w.publish("1.5.0", read_file(archive), w.key.sign(archive, false, "voxadeo release 1.5.0"));
       },
       "La signature de la mise à jour ne nomme pas l'archive annoncée voxadeo-1.5.0-linux-x86_64.tar.gz"},
      {"a signature naming another file",
       [](ReleaseWorld& w, const fs::path& archive) {
         // Keeps the tab-separated shape of minisign's own comment but names another archive, and
         // uses the legacy form, so the name is seen to be checked there too.
         w.publish("1.5.0", read_file(archive),
                   w.key.sign(archive, true, "timestamp:1\tfile:voxadeo-1.3.0-linux-x86_64.tar.gz"));
       },
       "La signature de la mise à jour ne nomme pas l'archive annoncée voxadeo-1.5.0-linux-x86_64.tar.gz"},
      {"an archive recording another version",
       [](ReleaseWorld& w, const fs::path&) {
         // Built in another folder so that the file can have the same name as the announced
         // archive. The signed comment then fits, and the version recorded inside is what gets the
         // release refused.
         const fs::path other =
             make_release_archive(w.temp / "other", "1.5.0", "voxadeo", program_body("1.3.0"), "1.3.0");
         w.publish("1.5.0", read_file(other), w.key.sign(other));
       },
       "L'archive de la mise à jour n'est pas la version annoncée 1.5.0 (elle contient la version 1.3.0)"},
      {"an archive recording no version",
       [](ReleaseWorld& w, const fs::path&) {
         // "-" leaves the version file out; an archive that does not say its version is refused
         // like one that says another.
         const fs::path other = make_release_archive(w.temp / "other", "1.5.0", "voxadeo", program_body("1.5.0"), "-");
         w.publish("1.5.0", read_file(other), w.key.sign(other));
       },
       "L'archive de la mise à jour n'est pas la version annoncée 1.5.0 (aucune version inscrite)"},
      {"connection dropped midway",
       [](ReleaseWorld& w, const fs::path& archive) {
         // Archive and signature are both good. The server announces the full length and stops
         // halfway, so the failure is one of downloading, and its message starts with the address.
         w.publish("1.5.0", read_file(archive), w.key.sign(archive), /*drop_midway=*/true);
       },
       "Téléchargement impossible (https://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    // A new world per case, so nothing a failed update leaves behind can reach the next one.
    ReleaseWorld world;
    const auto before = snapshot(world.installed);
    c.publish(world, world.archive("1.5.0"));
    auto updater = world.updater();
    auto found = updater->check();
    // The check itself must succeed in every case: the document is readable and announces a newer
    // version, and the refusal has to come from download_and_install.
    ASSERT_TRUE(found && found->has_value()) << c.name;
    auto installed = updater->download_and_install(**found);
    ASSERT_FALSE(installed.has_value()) << c.name;
    EXPECT_TRUE(installed.error().message.starts_with(c.error_start)) << c.name << ": " << installed.error().message;
    // Compares types, permissions and contents, so even a rewritten file with a different mode
    // would show.
    EXPECT_EQ(snapshot(world.installed), before) << c.name;
    // The installation must be the only entry beside itself: no download or unpacked folder may
    // remain after a failure.
    EXPECT_EQ(folder_names(world.apps), std::vector<std::string>{"voxadeo-1.4.0-linux-x86_64"}) << c.name;
    EXPECT_EQ(world.installed_output(), "voxadeo 1.4.0\n") << c.name;
  }
}

TEST(SelfUpdate, a_release_not_newer_than_the_running_one_is_never_installed) {
  ReleaseWorld world;
  const fs::path archive = world.archive("1.4.0");
  world.publish("1.4.0", read_file(archive), world.key.sign(archive));
  const auto before = snapshot(world.installed);
  // check() would offer nothing for 1.4.0, so the release is made straight from a manifest. This
  // reaches the version test that download_and_install makes on its own.
  auto release = updater::parse_manifest(manifest_json("1.4.0", world.server.url("/x"), world.key.sign(archive)));
  ASSERT_TRUE(release) << release.error().message;
  auto installed = world.updater()->download_and_install(*release);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message,
            "La version annoncée 1.4.0 n'est pas plus récente que la version installée 1.4.0");
  // The release was parsed locally, so a count of 0 shows the refusal came before any download.
  EXPECT_EQ(world.server.requests(), 0);
  EXPECT_EQ(snapshot(world.installed), before);
}

// A power cut in the middle of an update leaves its hidden folder beside the
// installation; the next start removes it, never one an update still holds.
TEST(SelfUpdate, folders_an_interrupted_update_left_behind_are_removed_at_the_next_start) {
  ReleaseWorld world;
  // Shaped like an update's hidden folder: a dot, the installation's folder name, ".update-" and a
  // suffix.
  const fs::path left = world.apps / ".voxadeo-1.4.0-linux-x86_64.update-Ab12Cd";
  make_installation(left / "unpacked", "voxadeo-1.5.0-linux-x86_64", "voxadeo", program_body("1.5.0"), "1.5.0");
  auto installation = updater::locate_installation(world.installed / "bin" / "voxadeo");
  ASSERT_TRUE(installation) << installation.error().message;
  // Takes the place of an update still under way. The object must live until the checks below,
  // since the folder counts as held only as long as it does.
  auto held = updater::StagingFolder::create(*installation);
  ASSERT_TRUE(held) << held.error().message;
  // Something else's hidden folder is none of ours.
  fs::create_directories(world.apps / ".config");
  // The four are the installation, the abandoned folder, the held one and .config, which makes
  // sure all are there before the clean-up.
  ASSERT_EQ(folder_names(world.apps).size(), 4U);

  // Creating the updater is enough to trigger the clean-up; no check is made in this test.
  auto updater = world.updater();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::is_directory(held->path()));
  EXPECT_TRUE(fs::is_directory(world.apps / ".config"));
  EXPECT_EQ(world.installed_output(), "voxadeo 1.4.0\n");
}

TEST(SelfUpdate, a_check_that_cannot_read_the_document_fails_readably) {
  ReleaseWorld world;
  // The server sends this page with status 200, so the failure has to come from reading the
  // document and not from the HTTP status.
  world.server.put(std::string(kManifestPath), "<html><body>502 Bad Gateway</body></html>");
  auto found = world.updater()->check();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message, "Le document de mise à jour est invalide : ce n'est pas du JSON");

  // Nothing published at the address.
  auto settings = world.settings();
  settings.manifest_url = world.server.url("/downloads/voxadeo/missing.json");
  found = ReleaseWorld::updater_with(settings)->check();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message,
            "Téléchargement impossible (" + settings.manifest_url + ") : le serveur a répondu HTTP 404");
}

TEST(SelfUpdate, only_an_authenticated_https_server_is_asked) {
  ReleaseWorld world;
  // A readable document announcing a newer version is in place, so neither failure below can be
  // blamed on a missing one.
  world.server.put(std::string(kManifestPath), manifest_json("1.5.0", world.server.url("/a.tar.gz"), "s"));

  auto plain = world.settings();
  // The same host, port and path as the real address. The scheme alone differs, and so it alone
  // can cause the refusal.
  plain.manifest_url = "http://127.0.0.1:" + std::to_string(world.server.port()) + std::string(kManifestPath);
  auto found = ReleaseWorld::updater_with(plain)->check();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message, "Adresse refusée, seul HTTPS est accepté : " + plain.manifest_url);

  // The server's certificate is not one the system trusts.
  auto untrusted = world.settings();
  // Without the CA file the self-signed certificate has no known issuer. The test looks only for
  // the word "certificate", as the rest of the message is not fixed here.
  untrusted.https.ca_file.clear();
  found = ReleaseWorld::updater_with(untrusted)->check();
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().message.starts_with("Téléchargement impossible (")) << found.error().message;
  EXPECT_NE(found.error().message.find("certificate"), std::string::npos) << found.error().message;
}

TEST(SelfUpdate, an_installation_the_package_manager_owns_is_never_touched) {
  ReleaseWorld world;
  const fs::path archive = world.archive("1.5.0");
  // A valid newer release is on offer, so the refusal can only come from the kind of installation.
  world.publish("1.5.0", read_file(archive), world.key.sign(archive));
  // Installed like the Debian package: PREFIX/bin/voxadeo, no per-user marker.
  const fs::path prefix = world.temp / "usr";
  fs::create_directories(prefix / "bin");
  write_file(prefix / "bin" / "voxadeo", "#!/bin/sh\necho packaged\n");
  const auto before = snapshot(prefix);
  auto settings = world.settings();
  // This tree has no share/voxadeo/per-user-installation file, the marker that make_installation
  // writes.
  settings.executable = prefix / "bin" / "voxadeo";
  auto updater = ReleaseWorld::updater_with(settings);

  auto found = updater->check();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message, "Installée par le gestionnaire de paquets : mettez-la à jour avec lui.");
  // Still 0, so the installation is judged before the server is asked.
  EXPECT_EQ(world.server.requests(), 0);

  auto release = updater::parse_manifest(manifest_json("1.5.0", world.server.url("/x"), "s"));
  // Goes past check() with a release parsed by hand: download_and_install must refuse by itself,
  // with the same message and again without a request.
  auto installed = updater->download_and_install(*release);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message, "Installée par le gestionnaire de paquets : mettez-la à jour avec lui.");
  EXPECT_EQ(snapshot(prefix), before);
  EXPECT_EQ(world.server.requests(), 0);
}

TEST(SelfUpdate, a_build_without_an_address_has_no_updater) {
  // No manifest address is set, so creation already fails and there is no updater whose check()
  // could be called.
  auto made = Updater::create(UpdaterSettings{.running_version = "1.4.0"});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message, "Les mises à jour ne sont pas configurées dans cette version.");
}

}  // namespace
}  // namespace voxadeo::testing
