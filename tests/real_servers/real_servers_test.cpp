// Whole runs against whisper.cpp's and llama.cpp's own servers (built from
// source by scripts/real-servers.sh, with small generated models whose
// answers are known): transcription and chat on two loopback ports, a key on
// the chat server only.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "e2e/e2e_fixtures.hpp"
#include "real_servers/real_servers.hpp"
#include "support/cli.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using testing::RealServer;
using testing::run_cli;
using testing::TempDir;
using Json = nlohmann::ordered_json;

// llama-server is started with this key, so it is the one a run must send to succeed; the tests
// use "sk-wrong" for the opposite case.
constexpr std::string_view kChatKey = "sk-local-chat-key";

// SetUp runs for each test, so each one gets its own pair of servers. A failed ASSERT there keeps
// the test body from running, which is why the bodies and helpers can dereference speech_ and
// chat_ without a check.
class RealServers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = testing::real_server_files();
    ASSERT_TRUE(files) << files.error().message;
    auto speech = testing::start_speech_server(*files, dir_ / "whisper-server.log");
    ASSERT_TRUE(speech) << speech.error().message;
    speech_.emplace(std::move(*speech));
    auto chat = testing::start_chat_server(*files, std::string(kChatKey), dir_ / "llama-server.log");
    ASSERT_TRUE(chat) << chat.error().message;
    chat_.emplace(std::move(*chat));
    // The command-line runs get this directory as TMPDIR, so it has to exist before the first of
    // them.
    fs::create_directories(dir_ / "tmp");
  }

  // `voxadeo-cli translate` on the speech video, pointed at the two servers.
  testing::CliRun translate(std::string_view key, const fs::path& out) {
    // The key travels in the environment and the rest as arguments. Both addresses come from
    // base_url(), since the ports change with every start.
    return run_cli({"translate", testing::e2e_media().speech_mp4.string(), "--out", out.string(), "--srt", "--base-url",
                    chat_->base_url(), "--transcription-url", speech_->base_url(), "--text-model",
                    std::string(testing::kChatModelName), "--audio-model", "ggml-tiny"},
                   {"TMPDIR=" + (dir_ / "tmp").string(), "VOXADEO_API_KEY=" + std::string(key)});
  }

  // `voxadeo-cli invoke NAME ARGS` with the chat server as the configured one.
  testing::CliRun invoke(const std::string& name, const Json& args) {
    // No key is set in the environment here; the calls below pass theirs as apiKey in the JSON
    // arguments.
    return run_cli({"invoke", name, args.dump()},
                   {"TMPDIR=" + (dir_ / "tmp").string(), "VOXADEO_API_BASE_URL=" + chat_->base_url(),
                    "VOXADEO_TRANSCRIPTION_URL=" + speech_->base_url(),
                    "VOXADEO_TEXT_MODEL=" + std::string(testing::kChatModelName)});
  }

  // Declared before the servers so that it is destroyed after them: they write their logs into
  // this directory until they are stopped.
  TempDir dir_;
  // RealServer has no default constructor, so the optionals stay empty until SetUp has a running
  // server to move in.
  std::optional<RealServer> speech_;
  std::optional<RealServer> chat_;
};

TEST_F(RealServers, a_whole_run_puts_the_chat_servers_french_at_the_speech_servers_times) {
  auto run = translate(kChatKey, dir_ / "out");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.lines.empty()) << run.err;
  // The last line of output is the JSON result that names the written file; the check above keeps
  // back() from being called on an empty list.
  const fs::path srt = run.lines.back()["srt_path"].get<std::string>();
  const std::string answer(testing::kChatAnswer);
  // The times are the speech model's two segments, 0.00 to 1.50 s and 1.80 to 4.00 s. Both cues
  // carry the same text because the chat model gives one answer to every request.
  EXPECT_EQ(testing::read_file(srt), "1\n00:00:00,000 --> 00:00:01,500\n" + answer +
                                         "\n\n"
                                         "2\n00:00:01,800 --> 00:00:04,000\n" +
                                         answer + "\n\n");
}

// For validate_api_key a refused key is a valid result, exit code 0 with ok set to false. The same
// key in a translate run is a failure with exit code 1.
TEST_F(RealServers, a_wrong_chat_key_is_refused_by_the_key_check_and_fails_the_run_readably) {
  auto right = invoke("validate_api_key", {{"apiKey", kChatKey}});
  ASSERT_EQ(right.exit_code, 0) << right.out << right.err;
  EXPECT_EQ(right.lines.back()["ok"], true);
  auto wrong = invoke("validate_api_key", {{"apiKey", "sk-wrong"}});
  ASSERT_EQ(wrong.exit_code, 0) << wrong.out << wrong.err;
  EXPECT_EQ(wrong.lines.back()["ok"], false);

  auto run = translate("sk-wrong", dir_ / "out");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  // llama-server's own refusal reaches the user.
  EXPECT_NE(run.err.find("401"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Invalid API Key"), std::string::npos) << run.err;
  // The failed run may not have created the directory, and the iterator throws on a path that does
  // not exist.
  if (fs::exists(dir_ / "out")) {
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out")) {
      EXPECT_NE(entry.path().extension(), ".srt") << "a failed run left " << entry.path();
    }
  }
}

TEST_F(RealServers, the_chat_server_lists_its_model_and_the_speech_server_has_no_list) {
  auto chat = invoke("list_service_models", {{"url", chat_->base_url()}, {"apiKey", kChatKey}});
  ASSERT_EQ(chat.exit_code, 0) << chat.out << chat.err;
  // The one entry is the name given to llama-server with --alias.
  EXPECT_EQ(chat.lines.back()["ok"], (Json{{"models", {testing::kChatModelName}}}));

  // whisper-server answers 404 to GET /v1/models: no list, not a failure.
  auto speech = invoke("list_service_models", {{"url", speech_->base_url()}, {"apiKey", ""}});
  ASSERT_EQ(speech.exit_code, 0) << speech.out << speech.err;
  EXPECT_EQ(speech.lines.back()["ok"], (Json{{"models", nullptr}}));

  // A refused key must not look like a server without a list: it gives exit code 1 and an error
  // text instead of null models.
  auto refused = invoke("list_service_models", {{"url", chat_->base_url()}, {"apiKey", "sk-wrong"}});
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  ASSERT_FALSE(refused.lines.empty());
  EXPECT_EQ(refused.lines.back()["error"], "Clé API refusée par le serveur (401 Unauthorized).");
}

}  // namespace
}  // namespace voxadeo
