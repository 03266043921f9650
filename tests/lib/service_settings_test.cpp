// The user's choice of servers and models: the checks of every field, the
// order in which the file, the environment and the flags apply, and the
// file itself (saved atomically, a broken one never stops the program).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.hpp"
#include "core/service_settings.hpp"
#include "support/cli.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using Json = nlohmann::ordered_json;
using testing::ScopedEnv;
using testing::TempDir;

// Everything logged under voxadeo_lib while alive.
class CoreLogCapture {
 public:
  CoreLogCapture() : logger_(logging::core()) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~CoreLogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  CoreLogCapture(const CoreLogCapture&) = delete;
  CoreLogCapture& operator=(const CoreLogCapture&) = delete;
  std::string text() {
    logger_->flush();
    return stream_.str();
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// "ok:VALUE" or "refused:MESSAGE", to read a table's outcome at a glance.
template <class T>
std::string outcome(const Result<T>& result) {
  if (!result) return "refused:" + result.error().message;
  std::ostringstream out;
  out << "ok:" << *result;
  return out.str();
}

TEST(ServiceSettingsChecks, addresses_are_absolute_http_urls_without_query_or_fragment_and_lose_trailing_slashes) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::string chat = "refused:L'adresse du serveur de chat ";
  const Case cases[] = {
      {"https://api.openai.com/v1", "ok:https://api.openai.com/v1"},
      {"http://127.0.0.1:8080/v1/", "ok:http://127.0.0.1:8080/v1"},
      {"  https://llm.example.org/openai/v1//  ", "ok:https://llm.example.org/openai/v1"},
      {"http://[::1]:8081/v1", "ok:http://[::1]:8081/v1"},
      {"http://localhost:8080", "ok:http://localhost:8080"},
      {"", chat + "est vide."},
      {"   ", chat + "est vide."},
      {"api.openai.com/v1", chat + "n'est pas une URL absolue (http://… ou https://…) : api.openai.com/v1"},
      {"/v1", chat + "n'est pas une URL absolue (http://… ou https://…) : /v1"},
      {"http://", chat + "n'est pas une URL absolue (http://… ou https://…) : http://"},
      {"ftp://files.example.org/v1", chat + "doit commencer par http:// ou https:// : ftp://files.example.org/v1"},
      {"file:///etc/passwd", chat + "n'est pas une URL absolue (http://… ou https://…) : file:///etc/passwd"},
      {"https://api.example.org/v1?key=sk-1",
       chat + "ne doit contenir ni paramètres (?…) ni fragment (#…) : https://api.example.org/v1?key=sk-1"},
      {"https://api.example.org/v1?",
       chat + "ne doit contenir ni paramètres (?…) ni fragment (#…) : https://api.example.org/v1?"},
      {"https://api.example.org/v1#models",
       chat + "ne doit contenir ni paramètres (?…) ni fragment (#…) : https://api.example.org/v1#models"},
      {"https://me:sk-1@api.example.org/v1",
       chat + "ne doit pas contenir d'identifiants (la clé se saisit dans le champ Clé API) : "
              "https://me:sk-1@api.example.org/v1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(checked_service_url(c.url, ServiceField::ChatUrl)), c.want) << c.url;
  }
  EXPECT_EQ(outcome(checked_service_url("ftp://x.org", ServiceField::TranscriptionUrl)),
            "refused:L'adresse du serveur de transcription doit commencer par http:// ou https:// : ftp://x.org");
}

TEST(ServiceSettingsChecks, model_names_are_trimmed_and_hold_one_to_two_hundred_characters) {
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "é";  // characters, not bytes
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"whisper-1", "ok:whisper-1"},
      {"  gpt-4o-mini\n", "ok:gpt-4o-mini"},
      {"models/ggml-base.en.bin", "ok:models/ggml-base.en.bin"},
      {two_hundred, "ok:" + two_hundred},
      {two_hundred + "x", "refused:Le nom du modèle de chat dépasse 200 caractères."},
      {"", "refused:Le nom du modèle de chat est vide."},
      {" \t ", "refused:Le nom du modèle de chat est vide."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(checked_model_name(c.name, ServiceField::TextModel)), c.want) << c.name;
  EXPECT_EQ(outcome(checked_model_name("", ServiceField::AudioModel)),
            "refused:Le nom du modèle de transcription est vide.");
}

TEST(ServiceSettingsChecks, the_upload_limit_is_a_positive_number_of_megabytes_or_null) {
  const std::string refused = "La taille maximale d'envoi doit être un nombre de mégaoctets positif (par exemple 25).";
  auto settings_with = [](Json limit) {
    return service_settings_from_json(Json{{"baseUrl", "http://127.0.0.1:8080/v1"},
                                           {"textModel", "m"},
                                           {"transcriptionUrl", nullptr},
                                           {"audioModel", "a"},
                                           {"maxUploadMb", std::move(limit)}});
  };
  for (const Json& good : {Json(25), Json(0.5), Json(1000)}) {
    auto parsed = settings_with(good);
    ASSERT_TRUE(parsed) << good;
    EXPECT_EQ(*parsed->max_upload_mb, good.get<double>());
  }
  EXPECT_EQ(settings_with(0.5)->max_upload_bytes(), 500'000u);
  auto unset = settings_with(nullptr);
  ASSERT_TRUE(unset);
  EXPECT_FALSE(unset->max_upload_mb);
  EXPECT_EQ(unset->max_upload_bytes(), 25'000'000u);
  for (const Json& bad : {Json(0), Json(-3), Json(2e6)}) {
    auto parsed = settings_with(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message, refused);
  }
  EXPECT_FALSE(settings_with("25"));
  EXPECT_FALSE(settings_with(true));
  EXPECT_FALSE(checked_upload_mb(std::nan("")));
  EXPECT_FALSE(checked_upload_mb(INFINITY));
}

TEST(ServiceSettingsChecks, the_window_object_is_checked_whole_and_answered_normalised) {
  auto parsed = service_settings_from_json(Json::parse(R"({
      "baseUrl": "http://127.0.0.1:8080/v1/", "textModel": " llama ",
      "transcriptionUrl": "", "audioModel": "whisper-1", "maxUploadMb": null})"));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->to_json().dump(),
            R"({"baseUrl":"http://127.0.0.1:8080/v1","textModel":"llama","transcriptionUrl":null,)"
            R"("audioModel":"whisper-1","maxUploadMb":null})");
  EXPECT_EQ(parsed->transcription_base_url(), "http://127.0.0.1:8080/v1");

  auto missing = service_settings_from_json(Json{{"textModel", "m"}, {"audioModel", "a"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Réglages du service incomplets : le champ « baseUrl » manque.");
  auto wrong_type =
      service_settings_from_json(Json{{"baseUrl", "http://127.0.0.1/v1"}, {"textModel", 3}, {"audioModel", "a"}});
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().message, "Réglages du service invalides : le champ « textModel » doit être un texte.");
  EXPECT_FALSE(service_settings_from_json(Json::array()));

  EXPECT_EQ(ServiceSettings::built_in().to_json().dump(),
            R"({"baseUrl":"https://api.kairo.voxadeo.com/v1","textModel":"voxa-text","transcriptionUrl":null,)"
            R"("audioModel":"voxa-audio","maxUploadMb":null})");
}

class ServiceSettingsFile : public ::testing::Test {
 protected:
  ServiceSettings saved_with(std::string text) {
    testing::write_file(path(), text);
    return load_service_settings(path());
  }
  std::filesystem::path path() const { return dir_ / "com.voxadeo.app" / "service.json"; }

  TempDir dir_;
  ScopedEnv config_home_{"XDG_CONFIG_HOME", dir_.path().c_str()};
  ScopedEnv base_{"VOXADEO_API_BASE_URL", nullptr};
  ScopedEnv transcription_{"VOXADEO_TRANSCRIPTION_URL", nullptr};
  ScopedEnv audio_{"VOXADEO_AUDIO_MODEL", nullptr};
  ScopedEnv text_{"VOXADEO_TEXT_MODEL", nullptr};
  ScopedEnv upload_{"VOXADEO_MAX_UPLOAD_MB", nullptr};
};

TEST_F(ServiceSettingsFile, lives_in_the_configuration_folder_and_comes_back_as_saved) {
  ASSERT_EQ(service_settings_path().value(), path());
  EXPECT_EQ(saved_service_settings(), ServiceSettings::built_in());

  ServiceSettings mine{.base_url = "https://api.openai.com/v1",
                       .text_model = "gpt-4o-mini",
                       .transcription_url = "http://127.0.0.1:8081/v1",
                       .audio_model = "whisper-1",
                       .max_upload_mb = 0.5};
  ASSERT_TRUE(save_service_settings(path(), mine));
  EXPECT_EQ(saved_service_settings(), mine);
  EXPECT_EQ(Json::parse(testing::read_file(path())), mine.to_json());
  // Nothing but the file: the temporary file was renamed into place.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path().parent_path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "service.json");
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(ServiceSettingsFile, a_broken_or_refused_file_gives_the_built_in_service_and_says_so_in_the_log) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"{\"baseUrl\": \"http://127.0.0.1:8080/v1\", ", "are not JSON: the built-in service is used"},
      {"", "are not JSON: the built-in service is used"},
      {R"({"baseUrl":"ftp://x.org","textModel":"m","audioModel":"a"})",
       "are refused (L'adresse du serveur de chat doit commencer par http:// ou https:// : ftp://x.org): the built-in "
       "service is used"},
      {R"(["not", "an", "object"])", "are refused (Réglages du service invalides : un objet est attendu.)"},
  };
  for (const auto& c : cases) {
    CoreLogCapture logs;
    EXPECT_EQ(saved_with(c.text), ServiceSettings::built_in()) << c.text;
    const std::string logged = logs.text();
    EXPECT_NE(logged.find("warning Service settings \"" + path().string() + "\" " + c.logged), std::string::npos)
        << logged;
  }
}

TEST_F(ServiceSettingsFile, flags_beat_the_environment_which_beats_the_file_which_beats_the_built_in_values) {
  ASSERT_TRUE(save_service_settings(path(), ServiceSettings{.base_url = "http://127.0.0.1:8080/v1",
                                                            .text_model = "file-text",
                                                            .transcription_url = "http://127.0.0.1:8081/v1",
                                                            .audio_model = "file-audio",
                                                            .max_upload_mb = 10}));
  EXPECT_EQ(
      effective_service_settings().to_json().dump(),
      R"({"baseUrl":"http://127.0.0.1:8080/v1","textModel":"file-text","transcriptionUrl":"http://127.0.0.1:8081/v1",)"
      R"("audioModel":"file-audio","maxUploadMb":10.0})");

  ScopedEnv base("VOXADEO_API_BASE_URL", "https://env.example.org/v1/");
  ScopedEnv audio("VOXADEO_AUDIO_MODEL", "env-audio");
  ScopedEnv upload("VOXADEO_MAX_UPLOAD_MB", "0.5");
  EXPECT_EQ(
      effective_service_settings().to_json().dump(),
      R"({"baseUrl":"https://env.example.org/v1","textModel":"file-text","transcriptionUrl":"http://127.0.0.1:8081/v1",)"
      R"("audioModel":"env-audio","maxUploadMb":0.5})");

  const ServiceOverrides flags{.base_url = "https://flag.example.org/v1", .text_model = "flag-text"};
  EXPECT_EQ(
      effective_service_settings(flags).to_json().dump(),
      R"({"baseUrl":"https://flag.example.org/v1","textModel":"flag-text","transcriptionUrl":"http://127.0.0.1:8081/v1",)"
      R"("audioModel":"env-audio","maxUploadMb":0.5})");
  // What the window's dialog shows is the file alone.
  EXPECT_EQ(saved_service_settings().audio_model, "file-audio");
}

TEST_F(ServiceSettingsFile, an_environment_value_that_fails_its_check_is_ignored_with_a_warning) {
  ScopedEnv base("VOXADEO_API_BASE_URL", "ftp://env.example.org/v1");
  ScopedEnv upload("VOXADEO_MAX_UPLOAD_MB", "lots");
  ScopedEnv transcription("VOXADEO_TRANSCRIPTION_URL", "http://127.0.0.1:8081/v1");
  CoreLogCapture logs;
  const ServiceSettings effective = effective_service_settings();
  EXPECT_EQ(effective.base_url, "https://api.kairo.voxadeo.com/v1");
  EXPECT_FALSE(effective.max_upload_mb);
  EXPECT_EQ(effective.transcription_base_url(), "http://127.0.0.1:8081/v1");
  const std::string logged = logs.text();
  EXPECT_NE(logged.find("warning VOXADEO_API_BASE_URL is ignored: L'adresse du serveur de chat doit commencer par"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("warning VOXADEO_MAX_UPLOAD_MB is ignored: La taille maximale d'envoi"), std::string::npos)
      << logged;
}

TEST(ServiceSettingsCommands, set_saves_the_normalised_settings_that_get_answers_and_a_refusal_changes_nothing) {
  TempDir config;
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.path().string(),
                                        "VOXADEO_API_BASE_URL=http://127.0.0.1:9/v1"};
  auto call = [&](const std::string& command, const Json& args) {
    auto run = testing::run_cli({"invoke", command, "-"}, env, args.dump());
    return std::to_string(run.exit_code) + " " + run.out;
  };
  const std::string built_in =
      R"({"baseUrl":"https://api.kairo.voxadeo.com/v1","textModel":"voxa-text","transcriptionUrl":null,)"
      R"("audioModel":"voxa-audio","maxUploadMb":null})";
  // The file's values, not the environment's.
  EXPECT_EQ(call("get_service_settings", Json::object()), "0 {\"ok\":" + built_in + "}\n");

  const Json local = {{"baseUrl", "http://127.0.0.1:8080/v1/"},
                      {"textModel", "llama"},
                      {"transcriptionUrl", "http://127.0.0.1:8081/v1"},
                      {"audioModel", "whisper"},
                      {"maxUploadMb", 20}};
  const std::string saved =
      R"({"baseUrl":"http://127.0.0.1:8080/v1","textModel":"llama","transcriptionUrl":"http://127.0.0.1:8081/v1",)"
      R"("audioModel":"whisper","maxUploadMb":20.0})";
  EXPECT_EQ(call("set_service_settings", Json{{"settings", local}}), "0 {\"ok\":" + saved + "}\n");
  EXPECT_EQ(call("get_service_settings", Json::object()), "0 {\"ok\":" + saved + "}\n");

  Json bad = local;
  bad["baseUrl"] = "http://127.0.0.1:8080/v1?debug=1";
  EXPECT_EQ(call("set_service_settings", Json{{"settings", bad}}),
            "1 {\"error\":\"L'adresse du serveur de chat ne doit contenir ni paramètres (?…) ni fragment (#…) : "
            "http://127.0.0.1:8080/v1?debug=1\"}\n");
  EXPECT_EQ(call("get_service_settings", Json::object()), "0 {\"ok\":" + saved + "}\n");
  auto refused = testing::run_cli({"invoke", "set_service_settings", R"({"settings":"x"})"}, env);
  EXPECT_EQ(refused.exit_code, 2) << refused.out;
}

TEST(ServiceSettingsChecks, grouped_requests_stay_unset_until_chosen_and_then_follow_the_choice) {
  const Json base = {{"baseUrl", "http://127.0.0.1:8080/v1"}, {"textModel", "m"}, {"audioModel", "a"}};
  struct Case {
    Json value;  // discarded: the field is absent
    std::optional<bool> want;
    const char* written;  // the tail of to_json
  };
  const Case cases[] = {
      {Json(Json::value_t::discarded), std::nullopt, R"("maxUploadMb":null})"},
      {nullptr, std::nullopt, R"("maxUploadMb":null})"},
      {true, true, R"("maxUploadMb":null,"groupedRequests":true})"},
      {false, false, R"("maxUploadMb":null,"groupedRequests":false})"},
  };
  for (const auto& c : cases) {
    Json object = base;
    if (!c.value.is_discarded()) object["groupedRequests"] = c.value;
    auto parsed = service_settings_from_json(object);
    ASSERT_TRUE(parsed) << object.dump() << ": " << parsed.error().message;
    EXPECT_EQ(parsed->grouped_requests, c.want) << object.dump();
    EXPECT_TRUE(parsed->to_json().dump().ends_with(c.written)) << parsed->to_json().dump();
    // Every server but the engines on this computer keeps one request per chunk unless told.
    EXPECT_EQ(grouped_requests_enabled(*parsed), c.want.value_or(false)) << object.dump();
    EXPECT_FALSE(chat_server_holds_json_schema(*parsed));
  }
  Json wrong = base;
  wrong["groupedRequests"] = "oui";
  auto refused = service_settings_from_json(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Réglages du service invalides : le champ « groupedRequests » doit être vrai ou faux.");

  EXPECT_FALSE(grouped_requests_enabled(ServiceSettings::built_in()));
  const ServiceSettings flagged =
      apply_overrides(ServiceSettings::built_in(), ServiceOverrides{.grouped_requests = true});
  EXPECT_TRUE(grouped_requests_enabled(flagged));
}

}  // namespace
}  // namespace voxadeo
