// The three key commands against the real Secret Service that
// scripts/with-test-services.sh starts for the test run (a private D-Bus
// session with an unlocked gnome-keyring).

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "core/api_key_store.hpp"
#include "core/dispatcher.hpp"
#include "support/cli.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace voxadeo {
namespace {

using testing::CliRun;
using testing::run_cli;
using testing::TempDir;

const std::vector<std::string> kEntry = {"service", "voxadeo", "account", "kairo_api_key"};

ProcessOutput secret_tool(std::string verb, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{std::move(verb)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), kEntry.begin(), kEntry.end());
  auto run = Process::run({.program = "secret-tool", .args = args});
  EXPECT_TRUE(run) << (run ? "" : run.error().message);
  return run ? *run : ProcessOutput{};
}

int items_in_store() {
  const auto found = secret_tool("search", {"--all"});
  int count = 0;
  for (std::size_t at = found.out.find("[/"); at != std::string::npos; at = found.out.find("[/", at + 2)) ++count;
  return count;
}

std::string invoke(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  const CliRun run = run_cli(args, env);
  return std::to_string(run.exit_code) + " " + run.out;
}

std::string set_key(std::string_view key) { return invoke({"invoke", "set_api_key", Json{{"apiKey", key}}.dump()}); }
std::string get_key() { return invoke({"invoke", "get_api_key"}); }
std::string delete_key() { return invoke({"invoke", "delete_api_key"}); }

const std::string kNull = "0 {\"ok\":null}\n";
std::string answered(std::string_view key) { return "0 " + Json{{"ok", key}}.dump() + "\n"; }

// Every test starts and ends with no item for the entry.
class ApiKeyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture deletes the entry: never let it reach a user's own keyring.
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home != nullptr && std::string_view(home).find("/voxadeo-services-") != std::string_view::npos)
        << "run these tests through scripts/with-test-services.sh";
    auto cleared = delete_api_key(*system_credential_store());
    ASSERT_TRUE(cleared) << cleared.error().message
                         << "\n(these tests need the services of scripts/with-test-services.sh)";
  }
  void TearDown() override { (void)delete_api_key(*system_credential_store()); }
};

TEST_F(ApiKeyCommands, a_key_with_surrounding_white_space_is_stored_and_read_back_trimmed) {
  for (const std::string_view typed : {"  sk-live-123  ", "sk-live-123\n", "\t\u00a0sk-live-123\u3000\r\n"}) {
    EXPECT_EQ(set_key(typed), kNull) << typed;
    EXPECT_EQ(get_key(), answered("sk-live-123")) << typed;
    const auto lookup = secret_tool("lookup");
    EXPECT_EQ(lookup.exit_code, 0);
    EXPECT_EQ(lookup.out, "sk-live-123") << typed;
  }
  EXPECT_EQ(items_in_store(), 1);
}

TEST_F(ApiKeyCommands, a_stopped_caller_ends_its_store_calls_at_once_and_changes_nothing) {
  ASSERT_EQ(set_key("sk-earlier"), kNull);
  std::stop_source stop;
  stop.request_stop();  // a closing window
  auto read = read_stored_api_key(stop.get_token());
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("cancelled"), std::string::npos) << read.error().message;
  auto stored = store_api_key(*system_credential_store(stop.get_token()), "sk-later");
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().message.find("cancelled"), std::string::npos) << stored.error().message;
  auto removed = delete_api_key(*system_credential_store(stop.get_token()));
  EXPECT_FALSE(removed);
  EXPECT_EQ(secret_tool("lookup").out, "sk-earlier");
}

TEST_F(ApiKeyCommands, a_blank_key_is_refused_and_the_earlier_key_stays) {
  ASSERT_EQ(set_key("sk-earlier"), kNull);
  for (const std::string_view blank : {"", "   ", "\n\t", "\u2003\u3000"}) {
    EXPECT_EQ(set_key(blank), "1 {\"error\":\"La clé API ne peut pas être vide.\"}\n") << blank;
  }
  EXPECT_EQ(get_key(), answered("sk-earlier"));
  EXPECT_EQ(secret_tool("lookup").out, "sk-earlier");
}

TEST_F(ApiKeyCommands, reading_and_deleting_before_anything_is_stored_answer_null) {
  EXPECT_EQ(get_key(), kNull);
  EXPECT_EQ(delete_key(), kNull);
  EXPECT_EQ(items_in_store(), 0);
}

TEST_F(ApiKeyCommands, storing_twice_keeps_one_item_with_the_second_key) {
  ASSERT_EQ(set_key("sk-first"), kNull);
  ASSERT_EQ(set_key("sk-second"), kNull);
  EXPECT_EQ(get_key(), answered("sk-second"));
  EXPECT_EQ(items_in_store(), 1);
  EXPECT_EQ(secret_tool("lookup").out, "sk-second");
}

TEST_F(ApiKeyCommands, deleting_twice_answers_null_both_times_and_leaves_no_item) {
  ASSERT_EQ(set_key("sk-gone"), kNull);
  EXPECT_EQ(delete_key(), kNull);
  EXPECT_EQ(delete_key(), kNull);
  EXPECT_EQ(get_key(), kNull);
  const auto lookup = secret_tool("lookup");
  EXPECT_EQ(lookup.exit_code, 1);
  EXPECT_EQ(lookup.out, "");
}

TEST_F(ApiKeyCommands, an_item_stored_by_another_client_is_the_same_entry) {
  auto stored = Process::run({.program = "/bin/sh",
                              .args = {"-c", "printf %s sk-from-tool | secret-tool store --label=other \"$@\"", "sh",
                                       kEntry[0], kEntry[1], kEntry[2], kEntry[3]}});
  ASSERT_TRUE(stored && stored->success()) << (stored ? stored->err : stored.error().message);
  EXPECT_EQ(get_key(), answered("sk-from-tool"));
  EXPECT_EQ(delete_key(), kNull);
  EXPECT_EQ(items_in_store(), 0);
}

TEST_F(ApiKeyCommands, an_item_that_is_not_utf8_text_fails_the_read_with_the_reason) {
  auto stored = Process::run({.program = "/bin/sh",
                              .args = {"-c", "printf 'sk-\\377\\376' | secret-tool store --label=other \"$@\"", "sh",
                                       kEntry[0], kEntry[1], kEntry[2], kEntry[3]}});
  ASSERT_TRUE(stored && stored->success()) << (stored ? stored->err : stored.error().message);
  EXPECT_EQ(get_key(),
            "1 {\"error\":\"Impossible de lire la clé API depuis le coffre sécurisé: "
            "The stored secret is not valid UTF-8 text\"}\n");
  EXPECT_EQ(delete_key(), kNull);
}

TEST_F(ApiKeyCommands, nothing_is_kept_in_the_process_between_commands) {
  AppState state;
  NullEventSink events;
  Dispatcher dispatcher(build_command_table(), state, events);
  ASSERT_EQ(dispatcher.call("set_api_key", Json{{"apiKey", "sk-held"}}).kind, Reply::Kind::Ok);
  EXPECT_EQ(dispatcher.call("get_api_key", Json::object()).value, Json("sk-held"));

  ASSERT_EQ(secret_tool("clear").exit_code, 0);
  const auto after = dispatcher.call("get_api_key", Json::object());
  EXPECT_EQ(after.kind, Reply::Kind::Ok);
  EXPECT_EQ(after.value, Json(nullptr));
}

TEST_F(ApiKeyCommands, concurrent_stores_leave_exactly_one_item) {
  AppState state;
  NullEventSink events;
  Dispatcher dispatcher(build_command_table(), state, events);
  std::vector<std::string> keys;
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 8; ++i) {
    keys.push_back("sk-concurrent-" + std::to_string(i));
    auto done = std::make_shared<std::promise<Reply>>();
    replies.push_back(done->get_future());
    auto refused = dispatcher.invoke("set_api_key", Json{{"apiKey", keys.back()}},
                                     [done](Reply reply) { done->set_value(std::move(reply)); });
    ASSERT_FALSE(refused) << *refused;
  }
  for (auto& reply : replies) {
    const Reply r = reply.get();
    EXPECT_EQ(r.kind, Reply::Kind::Ok) << r.error;
  }
  EXPECT_EQ(items_in_store(), 1);
  const auto stored = dispatcher.call("get_api_key", Json::object());
  ASSERT_EQ(stored.kind, Reply::Kind::Ok) << stored.error;
  EXPECT_NE(std::find(keys.begin(), keys.end(), stored.value.get<std::string>()), keys.end());
}

TEST_F(ApiKeyCommands, the_key_never_reaches_the_log_even_at_the_most_detailed_level) {
  const std::vector<std::string> env = {"SPDLOG_LEVEL=trace", "G_MESSAGES_DEBUG=all"};
  const auto set = run_cli({"invoke", "set_api_key", R"({"apiKey":"sk-never-logged"})"}, env);
  const auto get = run_cli({"invoke", "get_api_key"}, env);
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(get.exit_code, 0) << get.err;
  const auto occurrences = [](const std::string& text) {
    int n = 0;
    for (auto at = text.find("sk-never-logged"); at != std::string::npos; at = text.find("sk-never-logged", at + 1))
      ++n;
    return n;
  };
  // Only the answer may hold the key.
  EXPECT_EQ(occurrences(set.out + set.err), 0) << set.out << set.err;
  EXPECT_EQ(occurrences(get.out), 1) << get.out;
  EXPECT_EQ(occurrences(get.err), 0) << get.err;
}

TEST_F(ApiKeyCommands, glib_debug_messages_go_to_standard_error_never_into_the_json_lines) {
  const std::vector<std::string> env = {"G_MESSAGES_DEBUG=all"};
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"invoke", "get_api_key"}, {"invoke", "delete_api_key"}}) {
    const auto run = run_cli(args, env);
    EXPECT_EQ(run.out, kNull.substr(2)) << args[1] << ": " << run.out;
    // GLib did speak (so the test means something), on standard error.
    EXPECT_NE(run.err.find("-DEBUG"), std::string::npos) << run.err;
  }
}

TEST_F(ApiKeyCommands, a_key_given_on_standard_input_is_stored_without_reaching_the_command_line) {
  const CliRun run = run_cli({"invoke", "set_api_key", "-"}, {}, R"({"apiKey": " sk-from-stdin "})");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"ok\":null}\n");
  EXPECT_EQ(get_key(), answered("sk-from-stdin"));
}

// voxadeo-cli with the test run's environment, less DISPLAY and the session
// bus address, plus `extra`.
ProcessOutput run_cli_without_session(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    if (entry.starts_with("XDG_RUNTIME_DIR=")) continue;
    env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  auto run = Process::run({.program = VOXADEO_CLI_PATH, .args = args, .env = env});
  EXPECT_TRUE(run) << (run ? "" : run.error().message);
  return run ? *run : ProcessOutput{};
}

// A D-Bus session bus of our own on which nothing provides a Secret Service.
class BusWithoutSecretService {
 public:
  explicit BusWithoutSecretService(const TempDir& dir) {
    const auto socket = dir / "bus";
    testing::write_file(dir / "bus.conf",
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:path=" +
                            socket.string() +
                            "</listen><auth>EXTERNAL</auth>"
                            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                            "</busconfig>\n");
    auto spawned =
        Process::spawn({.program = "dbus-daemon",
                        .args = {"--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address=1"},
                        .stderr_mode = OutputMode::Null});
    if (!spawned) return;
    daemon_.emplace(std::move(*spawned));
    // The daemon prints its address once it listens.
    if (auto line = daemon_->read_stdout_line()) address_ = *line;
  }
  ~BusWithoutSecretService() {
    if (daemon_) daemon_->kill(SIGTERM);
  }
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  std::optional<Process> daemon_;
  std::string address_;
};

TEST_F(ApiKeyCommands, without_a_reachable_secret_service_every_command_fails_as_unavailable) {
  TempDir dir;
  BusWithoutSecretService bus(dir);
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";

  // An empty runtime folder, so that no default session bus socket is found.
  TempDir runtime;
  struct Case {
    std::string situation;
    std::vector<std::string> env;
    std::string want_reason;
  };
  const Case cases[] = {
      {"no bus at the address",
       {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "nothing-here").string()},
       "Could not connect: "},
      {"no session bus and no display", {}, "Cannot autolaunch D-Bus without X11 $DISPLAY"},
      {"a bus without a Secret Service", {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}, "org.freedesktop.secrets"},
  };
  const std::string prefix = "Secure credential store unavailable: ";
  for (const auto& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back("XDG_RUNTIME_DIR=" + runtime.path().string());
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"invoke", "get_api_key"},
                                               {"invoke", "set_api_key", R"({"apiKey":"sk-nowhere"})"},
                                               {"invoke", "delete_api_key"}}) {
      const auto run = run_cli_without_session(args, env);
      EXPECT_EQ(run.exit_code, 1) << c.situation << ": " << args[1];
      const auto line = Json::parse(run.out, nullptr, false);
      ASSERT_TRUE(line.is_object()) << run.out;
      const std::string error = line.value("error", "");
      EXPECT_TRUE(error.starts_with(prefix)) << c.situation << ": " << error;
      EXPECT_NE(error.find(c.want_reason), std::string::npos) << c.situation << ": " << error;
    }
  }
  // Nothing went anywhere else either: the real store is untouched.
  EXPECT_EQ(items_in_store(), 0);
}

TEST_F(ApiKeyCommands, translate_without_a_credential_store_says_the_key_can_come_from_the_environment) {
  TempDir runtime;
  const auto run = run_cli_without_session({"translate", "/nonexistent/clip.mp4", "--out", runtime.path().string()},
                                           {"XDG_RUNTIME_DIR=" + runtime.path().string()});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("voxadeo-cli: Secure credential store unavailable: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("in VOXADEO_API_KEY"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace voxadeo
