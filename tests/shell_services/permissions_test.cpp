/*
 * Checks the permission manifest first as plain data and then through running services. The
 * PermissionManifest tests ask config::is_granted and config::refusal_text directly, with no
 * service object involved. The BuiltinCalls tests go through the fixture's call(), which hands one
 * request to BuiltinServices and returns the reply it got, so they also see the error values that
 * granted operations answer. RecordingHost in the fixture stands in for the application and counts
 * restart requests.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "config/permissions.hpp"
#include "shell_services/service_fixture.hpp"

namespace voxadeo::testing {
namespace {

// The first three fields follow the parameter order of is_granted. The views point at string
// literals, so the table can be constexpr.
struct GrantCase {
  std::string_view window, service, operation;
  bool granted;
};

// Names are compared exactly: "store" with "get" is granted, "Store" with "get" is not, and an
// empty window, service or operation matches nothing.
constexpr GrantCase kGrantCases[] = {
    // What the page uses.
    {"main", "app", "version", true},
    {"main", "event", "listen", true},
    {"main", "event", "unlisten", true},
    {"main", "dialog", "open", true},
    {"main", "opener", "open_path", true},
    {"main", "process", "restart", true},
    {"main", "store", "load", true},
    {"main", "store", "get", true},
    {"main", "store", "set", true},
    {"main", "store", "delete", true},
    {"main", "store", "save", true},
    {"main", "updater", "check", true},
    {"main", "updater", "download_and_install", true},
    // Granted though unused.
    {"main", "app", "shell_version", true},
    {"main", "app", "supports_multiple_windows", true},
    {"main", "event", "emit_to", true},
    {"main", "window", "inner_size", true},
    {"main", "window", "internal_toggle_maximize", true},
    {"main", "webview", "internal_toggle_devtools", true},
    {"main", "image", "from_path", true},
    {"main", "menu", "set_as_help_menu_for_nsapp", true},
    {"main", "tray", "set_show_menu_on_left_click", true},
    {"main", "path", "is_absolute", true},
    {"main", "resources", "close", true},
    {"main", "dialog", "save", true},
    {"main", "dialog", "message", true},
    {"main", "opener", "open_url", true},
    {"main", "opener", "reveal_item_in_dir", true},
    {"main", "store", "get_store", true},
    {"main", "store", "reload", true},
    // Quitting, and everything that changes a window, is refused.
    {"main", "process", "exit", false},
    {"main", "window", "close", false},
    {"main", "window", "destroy", false},
    {"main", "window", "set_title", false},
    {"main", "window", "set_size", false},
    {"main", "window", "create", false},
    {"main", "webview", "create_webview", false},
    {"main", "webview", "set_webview_zoom", false},
    {"main", "dialog", "ask", false},
    {"main", "app", "app_hide", false},
    {"main", "shell", "execute", false},
    {"main", "fs", "read_file", false},
    {"main", "store", "", false},
    {"main", "", "version", false},
    {"main", "Store", "get", false},
    // The grant belongs to the window "main" alone.
    {"other", "app", "version", false},
    {"", "store", "get", false},
};

TEST(PermissionManifest, grants_exactly_the_listed_operations_to_the_main_window) {
  for (const GrantCase& c : kGrantCases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The message
    // names the row.
    EXPECT_EQ(config::is_granted(c.window, c.service, c.operation), c.granted)
        << c.window << " " << c.service << "|" << c.operation;
  }
}

TEST(PermissionManifest, names_each_service_once) {
  std::set<std::string_view> services;
  for (const auto& grant : config::kPermissionManifest) {
    // insert() reports false in its second member when the name is already in the set, which is
    // how a service listed twice shows up.
    EXPECT_TRUE(services.insert(grant.service).second) << grant.service;
    EXPECT_FALSE(grant.operations.empty()) << grant.service;
  }
  EXPECT_EQ(services, (std::set<std::string_view>{"app", "event", "window", "webview", "image", "menu", "tray", "path",
                                                  "resources", "dialog", "opener", "process", "store", "updater"}));
  // This check depends on the manifest's order: counted from 0, position 12 must be the store.
  // Moving entries breaks it even when the grants stay the same.
  EXPECT_EQ(config::kPermissionManifest[12].operations.size(), 14u);  // the store's fourteen
}

TEST(PermissionManifest, refusal_names_the_operation) {
  EXPECT_EQ(config::refusal_text("process", "exit"),
            "process.exit not allowed. Permissions associated with this command: process:allow-exit");
  // The operation keeps its underscore in the first sentence but gets a hyphen in the permission
  // name: set_title becomes window:allow-set-title.
  EXPECT_EQ(config::refusal_text("window", "set_title"),
            "window.set_title not allowed. Permissions associated with this command: window:allow-set-title");
}

using BuiltinCalls = ServicesTest;

TEST_F(BuiltinCalls, quitting_is_refused_and_restart_answers_then_restarts) {
  auto quit = call("process", "exit", {{"code", 0}});
  // ASSERT, because error() may only be read when the answer holds no value.
  ASSERT_FALSE(quit.has_value());
  EXPECT_EQ(quit.error(), config::refusal_text("process", "exit"));
  // The refused call must not have reached the host.
  EXPECT_EQ(host.restarts, 0);

  auto restart = call("process", "restart");
  ASSERT_TRUE(restart.has_value()) << restart.error();
  EXPECT_TRUE(restart->is_null());
  EXPECT_EQ(host.restarts, 1);
}

TEST_F(BuiltinCalls, application_information_answers_the_build_identity) {
  // An answer equals a Json only when it holds a value and that value is equal, so an error fails
  // these lines too.
  EXPECT_EQ(call("app", "version"), Json("1.4.0"));
  EXPECT_EQ(call("app", "name"), Json("Voxadeo"));
  EXPECT_EQ(call("app", "identifier"), Json("com.voxadeo.app"));
  // A JSON null is a successful answer here, not an error.
  EXPECT_EQ(call("app", "bundle_type"), Json(nullptr));
  EXPECT_EQ(call("app", "supports_multiple_windows"), Json(true));
  auto engine = call("app", "shell_version");
  ASSERT_TRUE(engine.has_value() && engine->is_string());
  // regex_match has to cover the whole string: "2.44.1" passes, while "2.44" and "2.44.1-dev" do
  // not.
  EXPECT_TRUE(std::regex_match(engine->get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)"))) << *engine;
}

TEST_F(BuiltinCalls, granted_operations_not_built_answer_an_error_value) {
  for (std::string_view op : {"check", "download", "install", "download_and_install"}) {
    // The whole Answer is compared, so a success or a permission refusal fails as well as a
    // different wording.
    EXPECT_EQ(call("updater", op),
              Answer(std::unexpected(std::string("Les mises à jour ne sont pas configurées dans cette version."))))
        << op;
  }
  EXPECT_EQ(call("window", "inner_size"),
            Answer(std::unexpected(std::string("window.inner_size is not available in this build"))));
}

TEST_F(BuiltinCalls, malformed_arguments_answer_an_error_value) {
  struct Case {
    std::string_view service, operation;
    Json args;
    std::string_view want;
  };
  // A null url counts as missing, and an array in place of the arguments object has no named
  // arguments at all. Resource id 99 has a valid form, but no store was opened under it. For
  // store.set the path is enough to address the store, so the complaint is about the key.
  const Case cases[] = {
      {"store", "load", Json::object(), "store.load: Missing argument `path`"},
      {"store", "load", {{"path", 7}}, "store.load: Invalid argument `path`: expected a string"},
      {"store", "get", {{"rid", "one"}, {"key", "k"}}, "store.get: Invalid argument `rid`: expected a resource id"},
      {"store", "get", {{"rid", 99}, {"key", "k"}}, "store.get: Store not found: resource id 99"},
      {"store", "set", {{"path", "settings.json"}}, "store.set: Missing argument `key`"},
      {"store", "has", Json::array({1, 2}), "store.has: Missing argument `rid`"},
      {"opener", "open_url", {{"url", nullptr}}, "opener.open_url: Missing argument `url`"},
      {"dialog",
       "open",
       {{"options", {{"multiple", "yes"}}}},
       "dialog.open: Invalid argument `multiple`: expected true or false"},
      {"dialog", "message", {{"title", "t"}}, "dialog.message: Missing argument `message`"},
  };
  for (const Case& c : cases) {
    auto answer = call(c.service, c.operation, c.args);
    ASSERT_FALSE(answer.has_value()) << c.service << "|" << c.operation << " " << c.args;
    EXPECT_EQ(answer.error(), c.want);
  }
}

}  // namespace
}  // namespace voxadeo::testing
