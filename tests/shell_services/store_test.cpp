/*
 * Drives the key-value store through BuiltinServices with JSON arguments, and in the last test
 * through KeyValueStore directly. A load answers a resource id, the rid, and later calls pass that
 * rid or the path to reach the same content in memory. Files are written by save and read by load
 * and reload, so several tests edit the file between calls to see which side an answer came from.
 * A second services object over the same folder plays the part of the next program start.
 */
#include <gtest/gtest.h>

#include "shell/services/key_value_store.hpp"
#include "shell_services/service_fixture.hpp"

namespace voxadeo::testing {
namespace {

class Store : public ServicesTest {
 protected:
  // On a failed load the test is marked failed and a null Json is returned, so the caller
  // continues without reading a value that is not there.
  Json load(const Json& args = {{"path", "settings.json"}}) {
    auto rid = call("store", "load", args);
    EXPECT_TRUE(rid.has_value()) << rid.error();
    return rid.value_or(Json());
  }
  // args is taken by value because the rid is added to it. It has to be an object, and a "rid"
  // already in it is overwritten.
  Answer op(std::string_view operation, const Json& rid, Json args = Json::object()) {
    args["rid"] = rid;
    return call("store", operation, args);
  }
  std::filesystem::path settings_file() const { return app_data / "settings.json"; }
};

TEST_F(Store, a_missing_file_loads_as_an_empty_store_and_missing_keys_read_as_null) {
  const Json rid = load();
  // The type matters because this number is what later calls send back as their rid.
  EXPECT_TRUE(rid.is_number_unsigned());
  EXPECT_EQ(op("length", rid), Json(0));
  EXPECT_EQ(op("get", rid, {{"key", "output_dir"}}), Json(nullptr));
  EXPECT_EQ(op("has", rid, {{"key", "output_dir"}}), Json(false));
  EXPECT_FALSE(std::filesystem::exists(settings_file())) << "loading alone writes nothing";
}

TEST_F(Store, operations_change_the_content_in_memory) {
  const Json rid = load();
  ASSERT_EQ(op("set", rid, {{"key", "output_dir"}, {"value", "/home/u/Vidéos"}}), Json(nullptr));
  ASSERT_EQ(op("set", rid, {{"key", "count"}, {"value", 3}}), Json(nullptr));
  ASSERT_EQ(op("set", rid, {{"key", "nested"}, {"value", {{"a", Json::array({1, nullptr})}}}}), Json(nullptr));
  // Setting an existing key replaces its value in place: the length below stays 3 and "count"
  // keeps its second position among the keys.
  ASSERT_EQ(op("set", rid, {{"key", "count"}, {"value", 4}}), Json(nullptr));

  EXPECT_EQ(op("get", rid, {{"key", "output_dir"}}), Json("/home/u/Vidéos"));
  EXPECT_EQ(op("get", rid, {{"key", "nested"}}), Json({{"a", Json::array({1, nullptr})}}));
  EXPECT_EQ(op("has", rid, {{"key", "count"}}), Json(true));
  EXPECT_EQ(op("length", rid), Json(3));
  // JSON arrays compare position by position, so this also checks that keys come back in the order
  // they were first set.
  EXPECT_EQ(op("keys", rid), Json::array({"output_dir", "count", "nested"}));
  EXPECT_EQ(op("values", rid), Json::array({"/home/u/Vidéos", 4, {{"a", Json::array({1, nullptr})}}}));
  EXPECT_EQ(op("entries", rid), Json::array({Json::array({"output_dir", "/home/u/Vidéos"}), Json::array({"count", 4}),
                                             Json::array({"nested", {{"a", Json::array({1, nullptr})}}})}));

  // delete answers whether the key was there, so the second identical call gives false.
  EXPECT_EQ(op("delete", rid, {{"key", "count"}}), Json(true));
  EXPECT_EQ(op("delete", rid, {{"key", "count"}}), Json(false));
  EXPECT_EQ(op("get", rid, {{"key", "count"}}), Json(nullptr));

  // A stored null is there; has() tells it from an absent key.
  ASSERT_EQ(op("set", rid, {{"key", "empty"}}), Json(nullptr));
  EXPECT_EQ(op("has", rid, {{"key", "empty"}}), Json(true));

  EXPECT_EQ(op("clear", rid), Json(nullptr));
  EXPECT_EQ(op("length", rid), Json(0));
  EXPECT_EQ(op("keys", rid), Json::array());
}

TEST_F(Store, reset_returns_to_the_defaults_given_at_load) {
  // Defaults are accepted in two places: inside "options" here, and at the top level of the
  // arguments in the next load.
  const Json nested = load({{"path", "nested.json"}, {"options", {{"defaults", {{"theme", "dark"}}}}}});
  EXPECT_EQ(op("get", nested, {{"key", "theme"}}), Json("dark"));

  const Json rid = load({{"path", "prefs.json"}, {"defaults", {{"theme", "light"}}}});
  EXPECT_EQ(op("get", rid, {{"key", "theme"}}), Json("light"));
  // ASSERT_TRUE on an answer checks only that it is not an error; the value inside is not looked
  // at.
  ASSERT_TRUE(op("set", rid, {{"key", "theme"}, {"value", "dark"}}));
  ASSERT_TRUE(op("set", rid, {{"key", "extra"}, {"value", 1}}));
  ASSERT_TRUE(op("reset", rid));
  // reset also removes keys that the defaults do not have: "extra" is gone, and "theme" is back to
  // "light".
  EXPECT_EQ(op("entries", rid), Json::array({Json::array({"theme", "light"})}));
}

TEST_F(Store, the_same_path_gives_the_same_store_until_it_is_closed) {
  // get_store only looks up stores that are open. Before the first load it answers null instead of
  // opening one.
  EXPECT_EQ(call("store", "get_store", {{"path", "settings.json"}}), Json(nullptr));
  const Json rid = load();
  EXPECT_EQ(load(), rid);
  EXPECT_EQ(call("store", "get_store", {{"path", "settings.json"}}), rid);
  EXPECT_NE(load({{"path", "other.json"}}), rid);

  // A path instead of a rid reaches the same store.
  ASSERT_TRUE(op("set", rid, {{"key", "k"}, {"value", "v"}}));
  EXPECT_EQ(call("store", "get", {{"path", "settings.json"}, {"key", "k"}}), Json("v"));

  // Closing goes through the resources service. Afterwards the path finds no open store and the
  // old rid answers an error.
  EXPECT_EQ(call("resources", "close", {{"rid", rid}}), Json(nullptr));
  EXPECT_EQ(call("store", "get_store", {{"path", "settings.json"}}), Json(nullptr));
  EXPECT_FALSE(op("get", rid, {{"key", "k"}}).has_value());
}

TEST_F(Store, saved_content_survives_into_a_new_instance_and_unsaved_content_does_not) {
  const Json rid = load();
  ASSERT_TRUE(op("set", rid, {{"key", "output_dir"}, {"value", "/srv/sorties"}}));
  ASSERT_TRUE(op("set", rid, {{"key", "api_key"}, {"value", "  sk-legacy  "}}));
  ASSERT_EQ(op("save", rid), Json(nullptr));
  ASSERT_TRUE(op("delete", rid, {{"key", "api_key"}}));  // not saved

  auto next = make_services();
  // value() throws if the load failed, which ends the test here.
  const Json next_rid = call_on(*next, "store", "load", {{"path", "settings.json"}}).value();
  EXPECT_EQ(call_on(*next, "store", "get", {{"rid", next_rid}, {"key", "output_dir"}}), Json("/srv/sorties"));
  // The key deleted after the save is still present, and its surrounding spaces are kept, so
  // strings are stored untrimmed.
  EXPECT_EQ(call_on(*next, "store", "get", {{"rid", next_rid}, {"key", "api_key"}}), Json("  sk-legacy  "));

  // The file is a plain JSON object, and no temporary file is left beside it.
  const Json on_disk = Json::parse(read_file(settings_file()));
  EXPECT_EQ(on_disk, Json({{"output_dir", "/srv/sorties"}, {"api_key", "  sk-legacy  "}}));
  std::size_t files = 0;
  // The entries are only counted; the one expected is settings.json itself.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(app_data)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(Store, reload_reads_the_file_again_and_keeps_the_content_when_the_file_is_broken) {
  write_file(settings_file(), R"({"output_dir": "/a"})");
  const Json rid = load();
  write_file(settings_file(), R"({"output_dir": "/b"})");
  // The file was changed behind the store's back, yet get still answers from memory until reload
  // is called.
  EXPECT_EQ(op("get", rid, {{"key", "output_dir"}}), Json("/a"));
  ASSERT_EQ(op("reload", rid), Json(nullptr));
  EXPECT_EQ(op("get", rid, {{"key", "output_dir"}}), Json("/b"));

  // Cut off in the middle of the object. The old content must survive, so reload may replace it
  // only after the file has parsed.
  write_file(settings_file(), R"({"output_dir": )");
  EXPECT_FALSE(op("reload", rid).has_value());
  EXPECT_EQ(op("get", rid, {{"key", "output_dir"}}), Json("/b"));
}

TEST_F(Store, a_file_that_is_not_a_json_object_fails_to_load_and_is_left_alone) {
  // An object cut short, an array, an empty file and a bare string. An empty file is an error,
  // unlike a missing file, which loads as an empty store.
  for (std::string_view content : {"{\"output_dir\": ", "[1, 2]", "", "\"text\""}) {
    write_file(settings_file(), content);
    // New services for each content, so that no store already open under this path can answer the
    // load.
    auto fresh = make_services();
    auto rid = call_on(*fresh, "store", "load", {{"path", "settings.json"}});
    ASSERT_FALSE(rid.has_value()) << content;
    EXPECT_NE(rid.error().find("settings.json"), std::string::npos) << rid.error();
    EXPECT_EQ(read_file(settings_file()), content);
  }
}

TEST_F(Store, store_paths_stay_inside_the_application_data_folder) {
  // "a/../../x.json" goes down one folder and up two, which ends outside. "./settings.json" would
  // stay inside but is refused as well, and "dir/" names no file.
  for (std::string_view path : {"", "/etc/passwd", "../settings.json", "a/../../x.json", "./settings.json", "dir/"}) {
    auto rid = call("store", "load", {{"path", path}});
    ASSERT_FALSE(rid.has_value()) << path;
    EXPECT_NE(rid.error().find("Invalid store path"), std::string::npos) << rid.error();
  }
  // The profiles folder does not exist yet; saving has to create it.
  const Json nested = load({{"path", "profiles/work.json"}});
  ASSERT_TRUE(op("save", nested));
  EXPECT_TRUE(std::filesystem::exists(app_data / "profiles" / "work.json"));
}

TEST_F(Store, a_failed_save_answers_an_error_and_leaves_no_temporary_file) {
  const Json rid = load();
  // This first save proves that the folder is writable, so the later failure comes from what now
  // stands in the file's place.
  ASSERT_TRUE(op("set", rid, {{"key", "k"}, {"value", 1}}));
  ASSERT_TRUE(op("save", rid));

  // A non-empty folder in the file's place makes the rename fail, even as root.
  ASSERT_TRUE(op("set", rid, {{"key", "k"}, {"value", 2}}));
  // The file has to go first, since a folder cannot be created under a name that is taken.
  std::filesystem::remove(settings_file());
  std::filesystem::create_directory(settings_file());
  write_file(settings_file() / "keep", "x");
  auto saved = op("save", rid);
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().find("settings.json"), std::string::npos) << saved.error();
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(app_data)) ++entries;
  // The one entry left is the folder that took the file's place.
  EXPECT_EQ(entries, 1u) << "the temporary file is removed after a failed save";
}

TEST(KeyValueStoreFile, create_new_starts_from_the_defaults_even_when_a_file_exists) {
  TempDir dir;
  write_file(dir / "s.json", R"({"old": true})");
  auto store = shell::KeyValueStore::open(dir / "s.json", {.defaults = {{"fresh", 1}}, .create_new = true});
  ASSERT_TRUE(store.has_value());
  // The old file is not merged in: "old" is absent here and, after the save, from the file too.
  EXPECT_EQ(store->entries(), Json::array({Json::array({"fresh", 1})}));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(Json::parse(read_file(dir / "s.json")), Json({{"fresh", 1}}));
}

}  // namespace
}  // namespace voxadeo::testing
