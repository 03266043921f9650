// One key per server in the real credential store (the Secret Service of
// scripts/with-test-services.sh): the built-in service keeps the entry every
// earlier version wrote, other servers have entries named by host and port.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "core/api_key_store.hpp"
#include "core/dispatcher.hpp"
#include "support/cli.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using testing::run_cli;
using testing::TempDir;

// These two names must match the hosts and ports in choose_local_servers(); otherwise the lookups
// would miss the entries and clear() would leave them behind.
constexpr std::string_view kChatAccount = "api_key@127.0.0.1:8080";
constexpr std::string_view kSpeechAccount = "api_key@127.0.0.1:8081";

// A program that can't be started is recorded as a test failure, yet the caller gets an empty
// output and goes on. The exit status isn't checked here, which lets lookup() treat an absent item
// as empty text.
ProcessOutput secret_tool(std::vector<std::string> args) {
  auto run = Process::run({.program = "secret-tool", .args = std::move(args)});
  EXPECT_TRUE(run) << (run ? "" : run.error().message);
  return run ? *run : ProcessOutput{};
}

// Reads the entry with a separate program, so a wrong account name shared by the project's own
// writing and reading code can't go unnoticed.
std::string lookup(std::string_view account) {
  return secret_tool({"lookup", "service", "voxadeo", "account", std::string(account)}).out;
}

class ServiceKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home != nullptr && std::string_view(home).find("/voxadeo-services-") != std::string_view::npos)
        << "run these tests through scripts/with-test-services.sh";
    clear();
  }
  void TearDown() override { clear(); }

  static void clear() {
    auto store = system_credential_store();
    // Deleting an absent item counts as success, so this works from any starting state. Other
    // failures are dropped so that the remaining accounts are still tried.
    for (auto account : {kApiKeyAccount, kChatAccount, kSpeechAccount}) (void)delete_api_key(*store, account);
  }

  // A saved choice of two local servers in a configuration folder of the test's own.
  void choose_local_servers() {
    testing::write_file(config_ / "com.voxadeo.app" / "service.json",
                        R"({"baseUrl":"http://127.0.0.1:8080/v1","textModel":"llama",)"
                        R"("transcriptionUrl":"http://127.0.0.1:8081/v1","audioModel":"whisper","maxUploadMb":null})");
  }

  // Joins exit status and output, as in "0 {"ok":null}" plus a newline, so that one comparison
  // checks both. The arguments, keys included, travel on standard input. Both address variables
  // are emptied so that only the saved file, if there is one, decides the servers.
  std::string invoke(const std::string& command, const Json& args) {
    const auto run =
        run_cli({"invoke", command, "-"},
                {"XDG_CONFIG_HOME=" + config_.path().string(), "VOXADEO_API_BASE_URL=", "VOXADEO_TRANSCRIPTION_URL="},
                args.dump());
    return std::to_string(run.exit_code) + " " + run.out;
  }

  TempDir config_;
};

TEST_F(ServiceKeys, a_key_stored_by_an_earlier_version_is_still_the_built_in_services_key) {
  // The entry as every earlier version wrote it.
  ASSERT_TRUE(store_api_key(*system_credential_store(), "sk-before", "kairo_api_key"));
  ASSERT_EQ(lookup("kairo_api_key"), "sk-before");
  // No choice has been saved in this test, so chat, transcription and an omitted server all lead
  // to the built-in entry.
  EXPECT_EQ(invoke("get_api_key", Json::object()), "0 {\"ok\":\"sk-before\"}\n");
  EXPECT_EQ(invoke("get_api_key", Json{{"server", "transcription"}}), "0 {\"ok\":\"sk-before\"}\n");
  EXPECT_EQ(invoke("get_api_key", Json{{"server", "chat"}}), "0 {\"ok\":\"sk-before\"}\n");
}

TEST_F(ServiceKeys, each_chosen_server_keeps_its_own_key_and_the_built_in_one_stays) {
  ASSERT_EQ(invoke("set_api_key", Json{{"apiKey", "sk-builtin"}}), "0 {\"ok\":null}\n");
  choose_local_servers();
  // The built-in key exists at this point, but the chosen chat server has none yet: the answer is
  // null rather than a key meant for another server.
  EXPECT_EQ(invoke("get_api_key", Json::object()), "0 {\"ok\":null}\n");

  // Without a server name the key goes to the chat server, and the surrounding spaces are gone in
  // the lookup below.
  EXPECT_EQ(invoke("set_api_key", Json{{"apiKey", " sk-chat "}}), "0 {\"ok\":null}\n");
  EXPECT_EQ(invoke("set_api_key", Json{{"apiKey", "sk-speech"}, {"server", "transcription"}}), "0 {\"ok\":null}\n");
  EXPECT_EQ(lookup(kChatAccount), "sk-chat");
  EXPECT_EQ(lookup(kSpeechAccount), "sk-speech");
  EXPECT_EQ(lookup(kApiKeyAccount), "sk-builtin");
  // A null server counts as an omitted one and selects chat.
  EXPECT_EQ(invoke("get_api_key", Json{{"server", nullptr}}), "0 {\"ok\":\"sk-chat\"}\n");
  EXPECT_EQ(invoke("get_api_key", Json{{"server", "transcription"}}), "0 {\"ok\":\"sk-speech\"}\n");

  EXPECT_EQ(invoke("delete_api_key", Json{{"server", "transcription"}}), "0 {\"ok\":null}\n");
  // The lookup prints nothing for a deleted item; the chat entry next to it must survive.
  EXPECT_EQ(lookup(kSpeechAccount), "");
  EXPECT_EQ(lookup(kChatAccount), "sk-chat");
  EXPECT_EQ(invoke("get_api_key", Json{{"server", "nope"}}),
            "1 {\"error\":\"Serveur inconnu : « nope » (attendu : « chat », « transcription » ou « builtin »).\"}\n");
}

TEST_F(ServiceKeys, a_transcription_server_without_a_key_of_its_own_gets_none_and_one_server_shares_its_key) {
  auto store = system_credential_store();
  ASSERT_TRUE(store_api_key(*store, "sk-speech", kSpeechAccount));
  // The arguments are the chat address, the transcription address and the chat key. Different
  // ports make different servers, so the stored key wins over the one passed in.
  EXPECT_EQ(transcription_key_for("http://127.0.0.1:8080/v1", "http://127.0.0.1:8081/v1", "sk-chat"), "sk-speech");
  // With equal addresses the passed key is returned, although a key for port 8081 is still stored.
  EXPECT_EQ(transcription_key_for("http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1", "sk-chat"), "sk-chat");
  ASSERT_TRUE(delete_api_key(*store, kSpeechAccount));
  // With no key of its own, the second server gets an empty text, so the chat key isn't sent to a
  // different server.
  EXPECT_EQ(transcription_key_for("http://127.0.0.1:8080/v1", "http://127.0.0.1:8081/v1", "sk-chat"), "");
  EXPECT_EQ(api_key_account("https://api.kairo.voxadeo.com/v1"), "kairo_api_key");
  // Letter case in the host and the path after it play no part in choosing the account. In the
  // next case the address names no port, so the account has none either.
  EXPECT_EQ(api_key_account("https://API.kairo.voxadeo.com/v2/"), "kairo_api_key");
  EXPECT_EQ(api_key_account("https://api.openai.com/v1"), "api_key@api.openai.com");
}

}  // namespace
}  // namespace voxadeo
