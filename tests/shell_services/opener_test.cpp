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
      {"http://*", "http://example.com/a?b", true}, {"http://*", "http://", true},
      {"http://*", "https://example.com", false},   {"http://*", " http://x", false},
      {"a*b*c", "aXXbYYc", true},                   {"a*b*c", "aXXbYY", false},
      {"*", "", true},                              {"", "", true},
      {"", "x", false},                             {"a**", "abc", true},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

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

class Opener : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    std::filesystem::create_directories(output);
    std::filesystem::create_directories(elsewhere);
  }
  void save_output_dir(const Json& value) {
    auto fresh = make_services();
    const Json rid = call_on(*fresh, "store", "load", {{"path", "settings.json"}}).value();
    ASSERT_TRUE(call_on(*fresh, "store", "set", {{"rid", rid}, {"key", "output_dir"}, {"value", value}}));
    ASSERT_TRUE(call_on(*fresh, "store", "save", {{"rid", rid}}));
  }
  std::filesystem::path output = temp / "Mes vidéos" / "sorties";
  std::filesystem::path elsewhere = temp / "ailleurs";
};

TEST_F(Opener, a_folder_nobody_picked_is_refused_and_nothing_is_launched) {
  for (const std::filesystem::path& path : {elsewhere, output, std::filesystem::path("/"), temp.path()}) {
    auto answer = call("opener", "open_path", {{"path", path.string()}});
    ASSERT_FALSE(answer.has_value()) << path;
    EXPECT_EQ(answer.error(), "Opening \"" + path.string() +
                                  "\" is not allowed: only the destination folders chosen in the folder dialog can be opened");
  }
  EXPECT_TRUE(opened.empty());
}

TEST_F(Opener, the_saved_destination_folder_opens_as_a_file_uri) {
  save_output_dir(output.string());
  // The settings are read at call time: these services started before the save.
  ASSERT_EQ(call("opener", "open_path", {{"path", output.string()}}), Json(nullptr));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "file://" + temp.path().string() + "/Mes%20vid%C3%A9os/sorties");

  // Only that folder: not its parent, a child, or a sibling.
  std::filesystem::create_directories(output / "run");
  for (const std::filesystem::path& path : {output.parent_path(), output / "run", elsewhere}) {
    EXPECT_FALSE(call("opener", "open_path", {{"path", path.string()}}).has_value()) << path;
  }
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(Opener, the_destination_folder_follows_the_loaded_store_before_it_is_saved) {
  save_output_dir(elsewhere.string());
  const Json rid = call("store", "load", {{"path", "settings.json"}}).value();
  ASSERT_TRUE(call("store", "set", {{"rid", rid}, {"key", "output_dir"}, {"value", output.string()}}));
  EXPECT_TRUE(call("opener", "open_path", {{"path", output.string()}}).has_value());
  EXPECT_FALSE(call("opener", "open_path", {{"path", elsewhere.string()}}).has_value());
  ASSERT_TRUE(call("store", "delete", {{"rid", rid}, {"key", "output_dir"}}));
  EXPECT_FALSE(call("opener", "open_path", {{"path", output.string()}}).has_value());
}

TEST_F(Opener, spellings_of_the_same_folder_are_recognised_and_links_resolved) {
  save_output_dir(output.string() + "/");
  std::filesystem::create_directory_symlink(output, temp / "lien");
  for (const std::string& path : {output.string(), output.string() + "/", (temp / "lien").string(),
                                  (output / ".." / "sorties").string()}) {
    EXPECT_TRUE(call("opener", "open_path", {{"path", path}}).has_value()) << path;
  }
  // A link in the settings stands for wherever it points at the time of the call.
  std::filesystem::create_directory_symlink(elsewhere, temp / "piege");
  save_output_dir((temp / "piege").string());
  EXPECT_TRUE(call("opener", "open_path", {{"path", elsewhere.string()}}).has_value());
  std::filesystem::remove(temp / "piege");
  std::filesystem::create_directory_symlink(output, temp / "piege");
  EXPECT_FALSE(call("opener", "open_path", {{"path", elsewhere.string()}}).has_value());
}

TEST_F(Opener, unusable_destination_values_allow_nothing) {
  write_file(temp / "fichier.txt", "x");
  for (const Json& value : {Json(""), Json("sorties"), Json(42), Json((temp / "fichier.txt").string()),
                            Json((temp / "absent").string())}) {
    save_output_dir(value);
    const std::string path = value.is_string() ? value.get<std::string>() : std::string("42");
    EXPECT_FALSE(call("opener", "open_path", {{"path", path}}).has_value()) << value;
  }
  EXPECT_TRUE(opened.empty());
}

TEST_F(Opener, a_missing_destination_folder_says_so) {
  save_output_dir((temp / "absent").string());
  auto answer = call("opener", "open_path", {{"path", (temp / "absent").string()}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Failed to open \"" + (temp / "absent").string() + "\": the folder does not exist");
}

TEST_F(Opener, reveal_opens_the_folder_holding_an_allowed_folder) {
  save_output_dir(output.string());
  ASSERT_EQ(call("opener", "reveal_item_in_dir", {{"path", output.string()}}), Json(nullptr));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "file://" + temp.path().string() + "/Mes%20vid%C3%A9os");
  EXPECT_FALSE(call("opener", "reveal_item_in_dir", {{"path", elsewhere.string()}}).has_value());
  // With several items, one refused path opens nothing.
  EXPECT_FALSE(call("opener", "reveal_item_in_dir", {{"paths", {output.string(), elsewhere.string()}}}).has_value());
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(Opener, urls_go_to_the_launcher_as_given_when_their_scheme_is_granted) {
  ASSERT_EQ(call("opener", "open_url", {{"url", "https://example.com/a b?x=é"}}), Json(nullptr));
  ASSERT_EQ(call("opener", "open_url", {{"url", "mailto:a@b.example"}}), Json(nullptr));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a b?x=é", "mailto:a@b.example"}));

  auto refused = call("opener", "open_url", {{"url", "file:///etc"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc");
  auto chosen_app = call("opener", "open_url", {{"url", "https://example.com"}, {"with", "firefox"}});
  ASSERT_FALSE(chosen_app.has_value());
  EXPECT_EQ(chosen_app.error(), "opener.open_url: Opening with a chosen application is not supported");
  EXPECT_EQ(opened.size(), 2u);
}

}  // namespace
}  // namespace voxadeo::testing
