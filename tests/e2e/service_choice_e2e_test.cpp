// The servers and models a run uses, chosen by flags, the environment or the
// saved settings: whole runs through voxadeo-cli against two stand-ins, one
// for speech and one for chat, as a local set-up of two servers is.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>

#include "e2e/e2e_fixtures.hpp"
#include "kairo/prompts.hpp"
#include "kairo/wire.hpp"
#include "support/cli.hpp"
#include "support/media.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using testing::run_cli;
using testing::Standin;
using testing::TempDir;
using Json = nlohmann::ordered_json;

constexpr std::string_view kExpectedSrt =
    "1\n00:00:00,000 --> 00:00:01,600\nFR: Hello everyone.\n\n"
    "2\n00:00:01,600 --> 00:00:04,000\nFR: Today we talk about subtitles and\ntranslation.\n\n";

class ServiceChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto speech = Standin::start({"--segments", testing::speech_segments().dump()});
    ASSERT_TRUE(speech) << speech.error().message;
    speech_.emplace(std::move(*speech));
    auto chat = Standin::start({"--api-key", "sk-chat"});
    ASSERT_TRUE(chat) << chat.error().message;
    chat_.emplace(std::move(*chat));
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "config");
  }

  // The environment of every run: its own configuration folder (no saved
  // settings unless a test writes them) and none of the service variables.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {"TMPDIR=" + (dir_ / "tmp").string(),
                                    "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                    "VOXADEO_API_BASE_URL=",
                                    "VOXADEO_TRANSCRIPTION_URL=",
                                    "VOXADEO_AUDIO_MODEL=",
                                    "VOXADEO_TEXT_MODEL=",
                                    "VOXADEO_MAX_UPLOAD_MB=",
                                    "VOXADEO_TRANSCRIPTION_API_KEY="};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  static Json requests(const Standin& standin) {
    auto log = standin.log();
    EXPECT_TRUE(log) << log.error().message;
    return log ? (*log)["requests"] : Json::array();
  }

  static std::string form_value(const Json& request, std::string_view name) {
    for (const auto& part : request["form"]) {
      if (part["name"] == name) return part.value("value", "");
    }
    return {};
  }

  TempDir dir_;
  std::optional<Standin> speech_;
  std::optional<Standin> chat_;
};

TEST_F(ServiceChoice, flags_send_speech_to_one_server_and_chat_to_the_other_with_the_key_only_where_it_belongs) {
  const auto run = run_cli({"translate", testing::e2e_media().speech_mp4.string(), "--out", (dir_ / "out").string(),
                            "--base-url", chat_->base_url() + "/", "--transcription-url", speech_->base_url(),
                            "--audio-model", "whisper-1", "--text-model", "gpt-4o-mini"},
                           env({"VOXADEO_API_KEY=sk-chat"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(testing::read_file(run.lines.back()["srt_path"].get<std::string>()), kExpectedSrt);

  const Json speech = requests(*speech_);
  ASSERT_EQ(speech.size(), 1u) << speech.dump();
  EXPECT_EQ(speech[0]["path"], "/v1/audio/transcriptions");
  EXPECT_EQ(form_value(speech[0], "model"), "whisper-1");
  EXPECT_FALSE(speech[0]["headers"].contains("Authorization")) << "the chat key went to the speech server";

  const Json chat = requests(*chat_);
  ASSERT_GE(chat.size(), 3u);  // two translations and a review
  for (const auto& request : chat) {
    EXPECT_EQ(request["path"], "/v1/chat/completions");
    EXPECT_EQ(request["json"]["model"], "gpt-4o-mini");
    EXPECT_EQ(request["headers"]["Authorization"], "Bearer sk-chat");
  }
}

TEST_F(ServiceChoice, flags_beat_the_environment_and_a_transcription_key_of_its_own_reaches_its_server) {
  ASSERT_TRUE(speech_->script({{"api_key", "sk-speech"}, {"transcription_segments", testing::speech_segments()}}));
  const auto run =
      run_cli({"translate", testing::e2e_media().speech_mp4.string(), "--out", (dir_ / "out").string(), "--text-model",
               "from-flag"},
              env({"VOXADEO_API_KEY=sk-chat", "VOXADEO_TRANSCRIPTION_API_KEY=sk-speech",
                   "VOXADEO_API_BASE_URL=" + chat_->base_url(), "VOXADEO_TRANSCRIPTION_URL=" + speech_->base_url(),
                   "VOXADEO_AUDIO_MODEL=from-env", "VOXADEO_TEXT_MODEL=from-env"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json speech = requests(*speech_);
  ASSERT_EQ(speech.size(), 1u);
  EXPECT_EQ(form_value(speech[0], "model"), "from-env");
  EXPECT_EQ(speech[0]["headers"]["Authorization"], "Bearer sk-speech");
  for (const auto& request : requests(*chat_)) {
    EXPECT_EQ(request["json"]["model"], "from-flag");
    EXPECT_EQ(request["headers"]["Authorization"], "Bearer sk-chat");
  }
}

TEST_F(ServiceChoice, a_bad_flag_is_refused_before_anything_runs) {
  const auto run = run_cli({"translate", testing::e2e_media().speech_mp4.string(), "--out", (dir_ / "out").string(),
                            "--base-url", "ftp://files.example.org/v1"},
                           env({"VOXADEO_API_KEY=sk-chat"}));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("--base-url: L'adresse du serveur de chat doit commencer par http:// ou https://"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(requests(*speech_).empty());
  EXPECT_TRUE(requests(*chat_).empty());
}

TEST_F(ServiceChoice, the_default_settings_send_exactly_the_requests_of_the_built_in_service) {
  // One server for both, as the built-in service is; only its address moved.
  const auto run = run_cli({"translate", testing::e2e_media().speech_mp4.string(), "--out", (dir_ / "out").string()},
                           env({"VOXADEO_API_KEY=sk-test", "VOXADEO_API_BASE_URL=" + speech_->base_url()}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json log = requests(*speech_);
  ASSERT_EQ(log.size(), 4u) << log.dump();  // transcription, two translations, one review

  const Json& upload = log[0];
  EXPECT_EQ(upload["path"], "/v1/audio/transcriptions");
  std::set<std::string> names;
  for (const auto& [name, value] : upload["headers"].items()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Authorization", "Content-Type", "Host", "Transfer-Encoding"}));
  EXPECT_EQ(upload["headers"]["Authorization"], "Bearer sk-test");
  Json fields = Json::array();
  for (const auto& part : upload["form"])
    fields.push_back(part.contains("value") ? part : Json{{"name", part["name"]}});
  EXPECT_EQ(fields, Json::parse(R"([{"name":"file"},{"name":"model","value":"voxa-audio"},
      {"name":"language","value":"en"},{"name":"response_format","value":"verbose_json"},
      {"name":"temperature","value":"0.0"}])"));
  EXPECT_EQ(upload["form"][0]["content_type"], "audio/flac");

  for (std::size_t i = 1; i < log.size(); ++i) {
    const Json& chat = log[i];
    EXPECT_EQ(chat["path"], "/v1/chat/completions");
    names.clear();
    for (const auto& [name, value] : chat["headers"].items()) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Accept", "Authorization", "Content-Length", "Content-Type", "Host"}));
    EXPECT_EQ(chat["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(chat["headers"]["Authorization"], "Bearer sk-test");
    const std::string body = chat["body"].get<std::string>();
    EXPECT_TRUE(body.starts_with(R"({"model":"voxa-text","messages":[{"role":"system","content":")")) << body;
  }
  EXPECT_TRUE(log[1]["body"].get<std::string>().ends_with(R"(],"temperature":0.1,"max_tokens":2000})"));
  EXPECT_TRUE(log[3]["body"].get<std::string>().ends_with(R"(],"temperature":0.0,"max_tokens":6000})"));
}

TEST_F(ServiceChoice, no_key_goes_in_clear_text_to_a_server_outside_this_machine) {
  // The stand-in plays the proxy on the way to a remote plain-HTTP address,
  // so it sees what would have crossed the network.
  const Json answer = [&] {
    const auto run =
        run_cli({"invoke", "validate_api_key", "-"},
                env({"VOXADEO_API_BASE_URL=http://speech.example.org/v1",
                     "http_proxy=http://127.0.0.1:" + std::to_string(chat_->port()), "no_proxy=", "NO_PROXY="}),
                R"({"apiKey":"sk-secret"})");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("Not sending the API key to speech.example.org: plain HTTP outside this machine"),
              std::string::npos)
        << run.err;
    return run.lines.empty() ? Json() : run.lines.back();
  }();
  EXPECT_EQ(answer, (Json{{"ok", false}}));
  const Json log = requests(*chat_);
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["headers"]["Host"], "speech.example.org");
  EXPECT_FALSE(log[0]["headers"].contains("Authorization")) << log.dump();
}

TEST_F(ServiceChoice, the_windows_run_follows_the_saved_settings_and_needs_no_key_for_local_servers) {
  const Json settings = {{"baseUrl", chat_->base_url()},
                         {"textModel", "llama"},
                         {"transcriptionUrl", speech_->base_url()},
                         {"audioModel", "whisper"},
                         {"maxUploadMb", nullptr}};
  ASSERT_TRUE(chat_->script(Json::object()));  // this chat server needs no key
  const Json run_args = {{"videoPath", testing::e2e_media().speech_mp4.string()},
                         {"outputDir", (dir_ / "out").string()},
                         {"apiKey", ""},
                         {"generateSrt", true},
                         {"generateVtt", false},
                         {"enableBurnIn", false}};
  const std::string input = Json{{"command", "set_service_settings"}, {"args", {{"settings", settings}}}}.dump() +
                            "\n" + R"({"command":"get_service_info","args":{}})" + "\n" +
                            R"({"command":"get_ffmpeg_status","args":{}})" + "\n" +
                            Json{{"command", "process_video"}, {"args", run_args}}.dump() + "\n";
  const auto run = run_cli({"session"}, env(), input);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const Json& info = run.lines[1]["ok"];
  EXPECT_EQ(info["transcription_base_url"], speech_->base_url());
  EXPECT_EQ(info["key_required"], false);
  const Json& answer = run.lines.back()["ok"];
  EXPECT_EQ(testing::read_file(answer["srt_path"].get<std::string>()), kExpectedSrt);

  const Json speech = requests(*speech_);
  ASSERT_EQ(speech.size(), 1u);
  EXPECT_EQ(form_value(speech[0], "model"), "whisper");
  EXPECT_FALSE(speech[0]["headers"].contains("Authorization"));
  for (const auto& request : requests(*chat_)) {
    EXPECT_EQ(request["json"]["model"], "llama");
    EXPECT_FALSE(request["headers"].contains("Authorization"));
  }
}

TEST_F(ServiceChoice, a_run_sends_a_key_only_to_the_server_it_belongs_to_after_the_settings_changed) {
  // The window read its key while `speech_` was the chat server; another
  // window has since chosen `chat_`, whose own key is stored.
  const Json settings = {{"baseUrl", chat_->base_url()},
                         {"textModel", "voxa-text"},
                         {"transcriptionUrl", nullptr},
                         {"audioModel", "voxa-audio"},
                         {"maxUploadMb", nullptr}};
  struct Case {
    std::string name;
    std::string page_key;
    std::optional<std::string> key_server;
  };
  const std::vector<Case> cases = {
      {"a key read for the former server", "sk-former", speech_->base_url()},
      {"a key read for this server", "sk-chat", chat_->base_url()},
      // A script naming no server means the settings as they are now.
      {"a key naming no server", "sk-chat", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(chat_->reset());
    ASSERT_TRUE(chat_->script({{"api_key", "sk-chat"}}));
    Json run_args = {{"videoPath", testing::e2e_media().speech_mp4.string()},
                     {"outputDir", (dir_ / "out").string()},
                     {"apiKey", c.page_key},
                     {"generateSrt", true},
                     {"generateVtt", false},
                     {"enableBurnIn", false}};
    if (c.key_server) run_args["apiKeyServer"] = *c.key_server;
    const std::string input = Json{{"command", "set_service_settings"}, {"args", {{"settings", settings}}}}.dump() +
                              "\n" + Json{{"command", "set_api_key"}, {"args", {{"apiKey", "sk-chat"}}}}.dump() + "\n" +
                              R"({"command":"get_ffmpeg_status","args":{}})" + "\n" +
                              Json{{"command", "process_video"}, {"args", run_args}}.dump() + "\n" +
                              R"({"command":"delete_api_key","args":{}})" + "\n";
    const auto run = run_cli({"session"}, env(), input);
    // One answer per command; the run's progress events come between them.
    std::vector<Json> answers;
    std::ranges::copy_if(run.lines, std::back_inserter(answers),
                         [](const Json& line) { return !line.contains("event"); });
    ASSERT_EQ(answers.size(), 5u) << c.name << run.out << run.err;
    EXPECT_TRUE(answers[3].contains("ok")) << c.name << answers[3].dump();
    EXPECT_TRUE(requests(*speech_).empty()) << c.name;
    const Json chat = requests(*chat_);
    EXPECT_GE(chat.size(), 2u) << c.name;
    for (const auto& request : chat) EXPECT_EQ(request["headers"]["Authorization"], "Bearer sk-chat") << c.name;
  }
}

TEST_F(ServiceChoice, one_request_per_chunk_byte_for_byte_unless_grouped_requests_are_chosen) {
  // The two chunks' own requests, as every earlier version sent them.
  const std::vector<std::string> texts = {"Hello everyone.", "Today we talk about subtitles and translation."};
  std::vector<std::string> single_bodies;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::vector<std::string> before(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(i));
    const std::vector<std::string> after(texts.begin() + static_cast<std::ptrdiff_t>(i) + 1, texts.end());
    single_bodies.push_back(kairo::to_json_text(
        kairo::ChatRequest{.model = "voxa-text",
                           .messages = {{"system", std::string(translation_system_prompt())},
                                        {"user", build_translation_request_text(texts[i], before, after)}},
                           .temperature = 0.1F,
                           .max_tokens = 2000}));
  }
  struct Case {
    std::string_view name;
    std::optional<Json> saved;  // groupedRequests in the settings file; nullopt: no file
    bool flag;
    bool grouped;
  };
  const Case cases[] = {
      {"nothing chosen", std::nullopt, false, false},
      {"saved on", Json(true), false, true},
      {"--grouped over a saved off", Json(false), true, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(speech_->reset());
    ASSERT_TRUE(speech_->script({{"transcription_segments", testing::speech_segments()}}));
    fs::remove_all(dir_ / "config");
    if (c.saved) {
      Json file = {{"baseUrl", speech_->base_url()}, {"textModel", "voxa-text"}, {"transcriptionUrl", nullptr},
                   {"audioModel", "voxa-audio"},     {"maxUploadMb", nullptr},   {"groupedRequests", *c.saved}};
      testing::write_file(dir_ / "config" / "com.voxadeo.app" / "service.json", file.dump());
    }
    std::vector<std::string> args = {"translate", testing::e2e_media().speech_mp4.string(), "--out",
                                     (dir_ / "out" / std::string(c.name)).string()};
    if (c.flag) args.push_back("--grouped");
    const auto run = run_cli(args, env({"VOXADEO_API_KEY=sk-test", "VOXADEO_API_BASE_URL=" + speech_->base_url()}));
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
    EXPECT_EQ(testing::read_file(run.lines.back()["srt_path"].get<std::string>()), kExpectedSrt) << c.name;

    const Json log = requests(*speech_);
    std::vector<std::string> kinds;
    std::vector<std::string> translation_bodies;
    for (std::size_t i = 1; i < log.size(); ++i) {
      kinds.push_back(log[i]["kind"]);
      if (log[i]["kind"] == "translation") translation_bodies.push_back(log[i]["body"]);
    }
    std::sort(translation_bodies.begin(), translation_bodies.end());
    if (c.grouped) {
      EXPECT_EQ(kinds, (std::vector<std::string>{"grouped", "review"})) << c.name;
    } else {
      EXPECT_EQ(kinds, (std::vector<std::string>{"translation", "translation", "review"})) << c.name;
      EXPECT_EQ(translation_bodies, single_bodies) << c.name;
    }
  }
}

}  // namespace
}  // namespace voxadeo
