/*
 * Checks what the opener service agrees to hand to the system launcher. The pattern and scheme
 * rules are tested as plain functions; the rest goes through service calls as the page makes them,
 * with a recording launcher that collects in `opened` what would have been launched. Permission
 * for a folder comes from a record of picks kept in the state folder, which the tests fill through
 * an OpenerPolicy of their own before building the services again. Most refusals are therefore
 * checked twice: by the answer, and by `opened` not having grown.
 */
#include <gtest/gtest.h>

#include "shell/services/opener.hpp"
#include "shell_services/service_fixture.hpp"

namespace voxadeo::testing {
namespace {

TEST(Glob, star_matches_any_run_and_everything_else_matches_itself) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  constexpr Case cases[] = {
      {"http://*", "http://example.com/a?b", true},
      {"http://*", "http://", true},
      {"http://*", "https://example.com", false},
      {"http://*", " http://x", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"a**", "abc", true},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// The comparison is literal: an upper-case scheme or a single slash after "https:" is refused, as
// is a bare path or an empty string.
TEST(OpenerUrls, only_the_granted_schemes_may_be_opened) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  constexpr Case cases[] = {
      {"https://voxadeo.example/aide", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:support@voxadeo.example", true},
      {"tel:+33123456789", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"HTTPS://example.com", false},
      {"https:/example.com", false},
      {"app://localhost/index.html", false},
      {"/home/user", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::url_allowed(c.url), c.allowed) << c.url;
}

// Both folders exist from the start, so a refusal in these tests comes from the missing permission
// and not from a missing folder.
class Opener : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    std::filesystem::create_directories(output);
    std::filesystem::create_directories(elsewhere);
  }
  // The person picked `folder` in the folder dialog of an earlier launch;
  // the services then start again.
  void picked_earlier(const std::filesystem::path& folder) {
    // This policy shares nothing with the running services but the record file, so the services
    // are built again to take the pick from it.
    shell::OpenerPolicy earlier(record());
    ASSERT_TRUE(earlier.allow_picked_folder(folder));
    services = make_services();
  }
  // What the page can do: write the destination into its settings.
  void page_saves_output_dir(const Json& value) {
    // The store is used as the page would: load answers a rid that set and save must pass back. A
    // failed load makes value() throw, which fails the test.
    const Json rid = call("store", "load", {{"path", "settings.json"}}).value();
    ASSERT_TRUE(call("store", "set", {{"rid", rid}, {"key", "output_dir"}, {"value", value}}));
    ASSERT_TRUE(call("store", "save", {{"rid", rid}}));
  }
  // Lies in the state folder, not in the application data folder that the page's store works in.
  [[nodiscard]] std::filesystem::path record() const { return state_dir / shell::kPickedFoldersFile; }
  // The space and the accent make the expected URIs show percent-encoding.
  std::filesystem::path output = temp / "Mes vidéos" / "sorties";
  std::filesystem::path elsewhere = temp / "ailleurs";
};

TEST_F(Opener, a_folder_nobody_picked_is_refused_and_nothing_is_launched) {
  for (const std::filesystem::path& path : {elsewhere, output, std::filesystem::path("/"), temp.path()}) {
    auto answer = call("opener", "open_path", {{"path", path.string()}});
    ASSERT_FALSE(answer.has_value()) << path;
    // The whole text is compared, so a change of wording in the opener must be made here too.
    EXPECT_EQ(answer.error(),
              "Opening \"" + path.string() +
                  "\" is not allowed: only the destination folders chosen in the folder dialog can be opened");
  }
  EXPECT_TRUE(opened.empty());
}

TEST_F(Opener, a_destination_the_page_wrote_into_its_settings_opens_nothing) {
  // The page may write its settings file at will: what it holds widens nothing.
  for (const std::filesystem::path& path : {elsewhere, std::filesystem::path("/"), output}) {
    // Each path is tried with the running services and again with new ones, in case the settings
    // were read only at start.
    page_saves_output_dir(path.string());
    EXPECT_FALSE(call("opener", "open_path", {{"path", path.string()}}).has_value()) << path;
    services = make_services();
    EXPECT_FALSE(call("opener", "open_path", {{"path", path.string()}}).has_value()) << path << " after a relaunch";
  }
  EXPECT_TRUE(opened.empty());
  // Nor can the page reach the record of picked folders through its store.
  for (const std::string& path :
       std::vector<std::string>{"../../state/com.voxadeo.app/picked-folders.json", record().string()}) {
    // One path climbs out of the data folder with "..", the other names the record absolutely.
    EXPECT_FALSE(call("store", "load", {{"path", path}}).has_value()) << path;
  }
  // The refused loads must not have created the record either.
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(Opener, a_folder_picked_in_an_earlier_launch_opens_as_a_file_uri) {
  picked_earlier(output);
  ASSERT_EQ(call("opener", "open_path", {{"path", output.string()}}), Json(nullptr));
  ASSERT_EQ(opened.size(), 1u);
  // The space becomes %20 and the é its two UTF-8 bytes, %C3%A9; the slashes stay.
  EXPECT_EQ(opened[0], "file://" + temp.path().string() + "/Mes%20vid%C3%A9os/sorties");

  // Only that folder: not its parent, a child, or a sibling.
  std::filesystem::create_directories(output / "run");
  // Permission is for the exact folder and does not extend to what lies below it. The child is
  // created first so that it is not refused merely for being absent.
  for (const std::filesystem::path& path : {output.parent_path(), output / "run", elsewhere}) {
    EXPECT_FALSE(call("opener", "open_path", {{"path", path.string()}}).has_value()) << path;
  }
  EXPECT_EQ(opened.size(), 1u);
  // The record sits outside the application data folder.
  EXPECT_TRUE(std::filesystem::exists(record()));
  EXPECT_FALSE(std::filesystem::exists(app_data / shell::kPickedFoldersFile));
}

TEST_F(Opener, the_log_folder_opens_without_being_picked_and_widens_nothing) {
  const std::filesystem::path logs = state_dir / "logs";
  std::filesystem::create_directories(logs / "old");
  ASSERT_EQ(call("opener", "open_path", {{"path", logs.string()}}), Json(nullptr));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "file://" + logs.string());
  // Not what is around it, and it is not added to the record of picks.
  for (const std::filesystem::path& path : {state_dir, logs / "old", logs / "..", elsewhere}) {
    // The path ending in ".." names the state folder in another spelling, so it must be refused
    // like the state folder itself.
    EXPECT_FALSE(call("opener", "open_path", {{"path", path.string()}}).has_value()) << path;
  }
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(Opener, spellings_of_the_same_folder_are_recognised_and_links_resolved) {
  // Picked with a trailing slash and then opened without it, with it, through a link and through
  // "..": both sides have to be brought to one form before they are compared.
  picked_earlier(output.string() + "/");
  std::filesystem::create_directory_symlink(output, temp / "lien");
  for (const std::string& path :
       {output.string(), output.string() + "/", (temp / "lien").string(), (output / ".." / "sorties").string()}) {
    EXPECT_TRUE(call("opener", "open_path", {{"path", path}}).has_value()) << path;
  }
  // A picked link stands for wherever it points at the time of the call.
  std::filesystem::create_directory_symlink(elsewhere, temp / "piege");
  picked_earlier(temp / "piege");
  EXPECT_TRUE(call("opener", "open_path", {{"path", elsewhere.string()}}).has_value());
  std::filesystem::remove(temp / "piege");
  std::filesystem::create_directory_symlink(output, temp / "piege");
  // The services were not built again after the link was changed, so the refusal shows that the
  // link is followed at each call and not once at start.
  EXPECT_FALSE(call("opener", "open_path", {{"path", elsewhere.string()}}).has_value());
}

TEST_F(Opener, unusable_picks_and_records_allow_nothing) {
  write_file(temp / "fichier.txt", "x");
  shell::OpenerPolicy policy(record());
  // An empty or relative path is turned down when picked, since it names no fixed folder.
  EXPECT_FALSE(policy.allow_picked_folder(""));
  EXPECT_FALSE(policy.allow_picked_folder("sorties"));
  // The pick of a plain file is accepted into the record; it is the later call to open it that
  // refuses.
  picked_earlier(temp / "fichier.txt");
  EXPECT_FALSE(call("opener", "open_path", {{"path", (temp / "fichier.txt").string()}}).has_value());

  // A record that is not ours to read remembers nothing.
  for (const std::string content :
       {"not json", "[]", R"({"picked_folders": "/"})", R"({"picked_folders": ["sorties", 42]})"}) {
    // The contents are, in turn, no JSON, the wrong outer type, a string in place of the list, and
    // a list holding a relative path and a number. None may fall back to allowing "/".
    write_file(record(), content);
    services = make_services();
    EXPECT_FALSE(call("opener", "open_path", {{"path", "/"}}).has_value()) << content;
    EXPECT_FALSE(call("opener", "open_path", {{"path", output.string()}}).has_value()) << content;
  }
  EXPECT_TRUE(opened.empty());
}

TEST_F(Opener, a_picked_folder_that_was_removed_says_so) {
  // The folder is never created, which looks the same to the opener as one removed since. The pick
  // is still accepted, and the message differs from that of a folder nobody picked.
  picked_earlier(temp / "absent");
  auto answer = call("opener", "open_path", {{"path", (temp / "absent").string()}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Failed to open \"" + (temp / "absent").string() + "\": the folder does not exist");
}

TEST_F(Opener, the_record_keeps_the_latest_picks) {
  shell::OpenerPolicy policy(record());
  // The bound is inclusive, so one pick more than the limit is made and "dossier 0" drops out.
  // With a limit of 3, picks 0 to 3 would leave 1, 2, 3, and picking 1 again gives 2, 3, 1: it
  // moves to the end without taking a second place.
  for (std::size_t i = 0; i <= shell::OpenerPolicy::kRemembered; ++i) {
    ASSERT_TRUE(policy.allow_picked_folder(temp / ("dossier " + std::to_string(i))));
  }
  ASSERT_TRUE(policy.allow_picked_folder(temp / "dossier 1"));  // picked again: now the latest
  // A second policy on the same file shows that the order was written out, not just held in
  // memory.
  const shell::OpenerPolicy later(record());
  ASSERT_EQ(later.picked().size(), shell::OpenerPolicy::kRemembered);
  EXPECT_EQ(later.picked().front(), temp / "dossier 2");
  EXPECT_EQ(later.picked().back(), temp / "dossier 1");
}

// The page's store works in the data folder, so a record kept there would be within the page's
// reach. The last case has to be normalised to be seen as inside: "a/../b" is "b".
TEST_F(Opener, the_state_folder_may_not_lie_inside_the_data_folder) {
  for (const std::filesystem::path& state : {app_data, app_data / "state", app_data / "a" / ".." / "b"}) {
    auto created = shell::BuiltinServices::create(app_data, state, std::make_unique<RecordingLauncher>(opened));
    EXPECT_FALSE(created.has_value()) << state;
  }
}

// Permission is checked on the item, but its parent is what opens, even though that parent was not
// picked and open_path would refuse it.
TEST_F(Opener, reveal_opens_the_folder_holding_an_allowed_folder) {
  picked_earlier(output);
  ASSERT_EQ(call("opener", "reveal_item_in_dir", {{"path", output.string()}}), Json(nullptr));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "file://" + temp.path().string() + "/Mes%20vid%C3%A9os");
  EXPECT_FALSE(call("opener", "reveal_item_in_dir", {{"path", elsewhere.string()}}).has_value());
  // With several items, one refused path opens nothing.
  EXPECT_FALSE(call("opener", "reveal_item_in_dir", {{"paths", {output.string(), elsewhere.string()}}}).has_value());
  EXPECT_EQ(opened.size(), 1u);
}

// Unlike folder paths, addresses are passed on unchanged: the space and the é are not encoded.
TEST_F(Opener, urls_go_to_the_launcher_as_given_when_their_scheme_is_granted) {
  ASSERT_EQ(call("opener", "open_url", {{"url", "https://example.com/a b?x=é"}}), Json(nullptr));
  ASSERT_EQ(call("opener", "open_url", {{"url", "mailto:a@b.example"}}), Json(nullptr));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a b?x=é", "mailto:a@b.example"}));

  auto refused = call("opener", "open_url", {{"url", "file:///etc"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc");
  // The address alone would be allowed; asking for a particular application is what fails the
  // call.
  auto chosen_app = call("opener", "open_url", {{"url", "https://example.com"}, {"with", "firefox"}});
  ASSERT_FALSE(chosen_app.has_value());
  EXPECT_EQ(chosen_app.error(), "opener.open_url: Opening with a chosen application is not supported");
  EXPECT_EQ(opened.size(), 2u);
}

}  // namespace
}  // namespace voxadeo::testing
