#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "config/service_config.hpp"
#include "kairo_fixture.hpp"
#include "support/cli.hpp"
#include "support/endless_server.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo::testing {
namespace {

// A loopback socket that is bound but never listens: connecting is refused.
class RefusingPort {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one. The socket stays
  // bound for the object's whole life, which keeps another process from taking the port and
  // answering on it.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // getsockname reads this as the buffer's size before it writes the address, so it has to be
    // set first.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port is stored in network byte order: 8080 is the bytes 1F 90, which a little-endian
    // machine would read as 36895 without ntohs.
    port_ = ntohs(addr.sin_port);
  }
  // Gives the port back, so the object must outlive the requests that are meant to be refused.
  ~RefusingPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  int fd_;
  int port_ = 0;
};

// Accepts one connection and keeps the request head exactly as it arrived.
class RawHeadCapture {
 public:
  // The socket already listens when the thread starts, so a client that connects before accept
  // runs waits in the backlog instead of being refused.
  RawHeadCapture() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the descriptor, the port and head_ are ready, because the thread uses
    // members of this object.
    thread_ = std::thread([this] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buffer[4096];
      // A head can arrive in several reads. Searching the collected text, not the latest buffer,
      // also finds a blank line split across two reads.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(conn, buffer, sizeof buffer);
        // Zero means the client closed and a negative value an error; either way the part received
        // so far is kept.
        if (got <= 0) break;
        head_.append(buffer, static_cast<std::size_t>(got));
      }
      // The zero length tells the client that no body follows, and the 200 makes the key check
      // succeed.
      const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::write(conn, reply.data(), reply.size());
      ::close(conn);
    });
  }
  ~RawHeadCapture() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes a thread still blocked in accept on Linux; without it the
    // join would hang if no client ever came. The descriptor is closed only after the join, when
    // the thread no longer uses it.
    thread_.join();
    ::close(fd_);
  }
  RawHeadCapture(const RawHeadCapture&) = delete;
  RawHeadCapture& operator=(const RawHeadCapture&) = delete;

  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Valid once the request was answered.
  [[nodiscard]] const std::string& head() const { return head_; }

 private:
  int fd_;
  int port_ = 0;
  // Filled by the thread without a lock. The last append comes before the reply is written, so a
  // caller that has its answer reads finished text.
  std::string head_;
  std::thread thread_;
};

using ClientTest = KairoTest;

TEST_F(ClientTest, a_key_check_ends_at_once_when_its_caller_stops) {
  // The service holds /models for a minute; a closing window must not wait.
  script({{"responses", {{"models", Json::array({{{"delay_ms", 60000}, {"action", "default"}}})}}}});
  std::stop_source stop;
  // Declared after the stop source, so it is joined before the source it refers to is destroyed.
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // The 300 s timeout is longer than the 60 s hold, so within the 30 s allowed below only the stop
  // can end the call.
  auto answer = client("sk-test", std::chrono::seconds(300)).validate_api_key(stop.get_token());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "Request was cancelled");
  EXPECT_LT(took, std::chrono::seconds(30));  // the service holds for 60 s
}

TEST_F(ClientTest, validate_api_key_answers_by_status_only) {
  struct Case {
    int status;
    std::string body;
    bool want;
  };
  // A 2xx status means true even with an unreadable or empty body. The other statuses give false
  // and not an error, server failures included.
  const Case cases[] = {
      {200, "not even json", true},
      {204, "", true},
      {401, R"({"error":"bad key"})", false},
      {403, "", false},
      {404, "", false},
      {429, "", false},
      {500, "", false},
  };
  for (const auto& c : cases) {
    script({{"responses", {{"models", Json::array({{{"status", c.status}, {"body", c.body}}})}}}});
    auto answer = client().validate_api_key();
    ASSERT_TRUE(answer) << c.status << ": " << answer.error().text();
    EXPECT_EQ(*answer, c.want) << c.status;
  }
  const auto log = requests();
  // One request for each case: 429 and 500 are not tried again here.
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/v1/models");
  EXPECT_EQ(log[0]["headers"]["Authorization"], "Bearer sk-test");
}

TEST_F(ClientTest, a_blank_key_is_refused_without_any_request) {
  // The last key is a no-break space and an ideographic space, so blank covers Unicode white space
  // and not just ASCII. The answer is a plain false, as for a refused key.
  for (const std::string key : {"", "   ", "\t\n", "\u00a0\u3000"}) {
    auto answer = client(key).validate_api_key();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(ClientTest, the_key_is_sent_untrimmed) {
  auto answer = client("  sk-lead").validate_api_key();
  ASSERT_TRUE(answer);
  // Three spaces: one from the "Bearer " prefix and two from the key itself.
  EXPECT_EQ(requests()[0]["headers"]["Authorization"], "Bearer   sk-lead");

  // The stand-in's HTTP library trims header ends, so the trailing space is
  // checked on the raw bytes.
  RawHeadCapture raw;
  auto created = KairoClient::create(" sk key ", KairoOptions{.base_url = raw.base_url()});
  ASSERT_TRUE(created);
  auto raw_answer = created->validate_api_key();
  ASSERT_TRUE(raw_answer) << raw_answer.error().text();
  EXPECT_TRUE(*raw_answer);
  // The line break on each side pins the match to a whole header line, so a trimmed trailing space
  // would make it fail.
  EXPECT_NE(raw.head().find("\r\nAuthorization: Bearer  sk key \r\n"), std::string::npos) << raw.head();
  EXPECT_TRUE(raw.head().starts_with("GET /v1/models HTTP/1.1\r\n")) << raw.head();
  EXPECT_EQ(raw.head().find("User-Agent"), std::string::npos) << raw.head();
}

TEST(ServiceAnswerLimit, an_answer_that_never_ends_fails_at_the_size_limit) {
  constexpr std::size_t kLimit = 1024 * 1024;
  for (const EndlessPace pace : {EndlessPace::Flood, EndlessPace::HugeAnnounced}) {
    EndlessServer server(pace);
    auto created =
        KairoClient::create("sk-test", KairoOptions{.base_url = server.url("/v1"), .max_answer_bytes = kLimit});
    ASSERT_TRUE(created);
    auto answer = created->validate_api_key();
    ASSERT_FALSE(answer) << "answered " << *answer;
    EXPECT_EQ(answer.error().text(), "Response body larger than 1 MiB");
    // The server may have sent more than the client read, since socket buffers take some of it, so
    // the bound is a loose 64 MiB and not the 1 MiB limit.
    EXPECT_LT(server.bytes_sent(), 64 * kLimit);
  }
}

TEST(ServiceAnswerLimit, the_key_check_of_the_command_line_stops_at_64_mib) {
  EndlessServer server(EndlessPace::Flood);
  // With "-" the JSON arguments are passed as the last parameter of run_cli and not among the
  // command's own.
  auto run = run_cli({"invoke", "validate_api_key", "-"}, {"VOXADEO_API_BASE_URL=" + server.url("/v1")},
                     R"({"apiKey":"sk-test"})");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out, "{\"error\":\"API key validation failed: Response body larger than 64 MiB\"}\n");
}

TEST_F(ClientTest, a_key_that_would_break_the_header_is_never_sent) {
  // The CR LF would end the Authorization line and start a header of its own. Unlike a blank key,
  // this is an error and not a false.
  auto answer = client("sk-1\r\nX-Injected: yes").validate_api_key();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "Invalid header value");
  EXPECT_TRUE(requests().empty());
}

TEST_F(ClientTest, urls_are_the_base_followed_by_the_path) {
  // The base now ends in "/v1/" and "/models" is appended as it is, hence the double slash: the
  // client does not normalise the address.
  auto created = KairoClient::create("sk-test", KairoOptions{.base_url = standin().base_url() + "/"});
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->validate_api_key());
  EXPECT_EQ(requests()[0]["path"], "/v1//models");
}

TEST_F(ClientTest, base_url_comes_from_the_option_then_the_environment_then_the_default) {
  {
    // The inner block ends this setting before the same variable is set again below.
    ScopedEnv unset(std::string(config::kServiceBaseUrlEnv), nullptr);
    auto plain = KairoClient::create("k");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->base_url(), config::kServiceBaseUrl);
    EXPECT_TRUE(plain->base_url().starts_with("https://"));
    EXPECT_TRUE(plain->base_url().ends_with("/v1"));
    EXPECT_EQ(plain->audio_model(), "voxa-audio");
    EXPECT_EQ(plain->text_model(), "voxa-text");
  }
  ScopedEnv env(std::string(config::kServiceBaseUrlEnv), "http://127.0.0.1:9/v1");
  auto from_env = KairoClient::create("k");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->base_url(), "http://127.0.0.1:9/v1");
  // The environment variable is still set here, so this shows that the option wins over it.
  auto from_option = KairoClient::create("k", KairoOptions{.base_url = "http://x/v1", .text_model = "m"});
  ASSERT_TRUE(from_option);
  EXPECT_EQ(from_option->base_url(), "http://x/v1");
  EXPECT_EQ(from_option->text_model(), "m");
}

TEST_F(ClientTest, transport_failures_carry_the_http_client_message_and_never_the_key) {
  // Has to exist before the calls, since the last check searches what they logged.
  LogCapture logs;
  RefusingPort refusing;
  auto refused = KairoClient::create("sk-secret-123", KairoOptions{.base_url = refusing.base_url()});
  ASSERT_TRUE(refused);
  auto answer = refused->validate_api_key();
  ASSERT_FALSE(answer);
  // This text and the two below are libcurl's fixed descriptions of its error codes, which hold no
  // address and no header.
  EXPECT_EQ(answer.error().text(), "Couldn't connect to server");

  script({{"responses", {{"models", Json::array({{{"action", "reset"}}})}}}});
  auto reset = client("sk-secret-123").validate_api_key();
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().text(), "Failure when receiving data from the peer");

  script({{"responses", {{"models", Json::array({{{"action", "hang"}}})}}}});
  // One second keeps the test short, as the scripted hang would otherwise last until the client's
  // timeout.
  auto hung = client("sk-secret-123", std::chrono::seconds(1)).validate_api_key();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "Timeout was reached");

  for (const auto* error : {&answer.error(), &reset.error(), &hung.error()}) {
    // Searching for the start of the key also catches one that was printed cut short.
    EXPECT_EQ(error->chain().find("sk-secret"), std::string::npos);
  }
  EXPECT_EQ(logs.text().find("sk-secret"), std::string::npos) << logs.text();
}

TEST_F(ClientTest, cli_validate_api_key_answers_true_false_and_failure_texts) {
  auto keyed = Standin::start({"--api-key", "sk-good"});
  ASSERT_TRUE(keyed) << keyed.error().message;
  const std::string env = std::string(config::kServiceBaseUrlEnv) + "=" + keyed->base_url();

  struct Case {
    std::string key;
    std::string want_out;
  };
  const Case cases[] = {
      {"sk-good", "{\"ok\":true}\n"},
      {"sk-bad", "{\"ok\":false}\n"},
      {"   ", "{\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    auto run = run_cli({"invoke", "validate_api_key", Json{{"apiKey", c.key}}.dump()}, {env});
    // A refused key is still an answer, so the command exits with 0; only a check that could not
    // be made exits with 1.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.want_out) << c.key;
    // The blank key is left out because three spaces could turn up in ordinary error output.
    if (c.key.starts_with("sk-")) {
      EXPECT_EQ(run.err.find(c.key), std::string::npos) << run.err;
    }
  }

  RefusingPort refusing;
  auto failed = run_cli({"invoke", "validate_api_key", R"({"apiKey":"sk-good"})"},
                        {std::string(config::kServiceBaseUrlEnv) + "=" + refusing.base_url()});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "{\"error\":\"API key validation failed: Couldn't connect to server\"}\n");
}

TEST_F(ClientTest, list_service_models_names_the_models_or_says_in_french_what_failed) {
  auto keyed = Standin::start({"--api-key", "sk-good"});
  ASSERT_TRUE(keyed) << keyed.error().message;
  RefusingPort refusing;
  const std::string llama_list =
      R"({"models":[{"name":"tiny","model":"tiny"}],"object":"list","data":[{"id":"tiny","object":"model"}]})";
  struct Case {
    const char* name;
    Json models_queue;  // the stand-in's answers to GET /models
    std::string url;
    std::string key;
    std::string want;  // the command's whole output line
  };
  const std::string plain = standin().base_url();
  const Case cases[] = {
      {"list", Json::array(), plain, "", R"({"ok":{"models":["voxa-audio","voxa-text"]}})"},
      {"llama-server's list", Json::array({{{"body", llama_list}}}), plain, "", R"({"ok":{"models":["tiny"]}})"},
      {"trailing slash", Json::array(), plain + "/", "", R"({"ok":{"models":["voxa-audio","voxa-text"]}})"},
      {"no list (whisper-server)", Json::array({{{"status", 404}, {"body", "Not Found"}}}), plain, "",
       R"({"ok":{"models":null}})"},
      {"no GET", Json::array({{{"status", 405}, {"body", ""}}}), plain, "", R"({"ok":{"models":null}})"},
      {"not a list", Json::array({{{"body", "<html>hello</html>"}, {"content_type", "text/html"}}}), plain, "",
       R"({"error":"Réponse inattendue du serveur : ce n'est pas une liste de modèles compatible OpenAI."})"},
      {"server error", Json::array({{{"status", 500}, {"body", "oops"}}}), plain, "",
       R"({"error":"Le serveur a répondu 500 Internal Server Error."})"},
      {"right key", Json::array(), keyed->base_url(), "sk-good", R"({"ok":{"models":["voxa-audio","voxa-text"]}})"},
      {"wrong key", Json::array(), keyed->base_url(), "sk-bad",
       R"({"error":"Clé API refusée par le serveur (401 Unauthorized)."})"},
      {"no key", Json::array(), keyed->base_url(), "",
       R"({"error":"Clé API refusée par le serveur (401 Unauthorized)."})"},
      {"unreachable", Json::array(), refusing.base_url(), "",
       R"({"error":"Serveur injoignable : Couldn't connect to server"})"},
      {"not http", Json::array(), "ftp://127.0.0.1/v1", "",
       R"({"error":"L'adresse du serveur doit commencer par http:// ou https:// : ftp://127.0.0.1/v1"})"},
  };
  for (const auto& c : cases) {
    script({{"responses", {{"models", c.models_queue}}}});
    Json args{{"url", c.url}};
    // An empty key is left out of the arguments altogether, and the request then carries no
    // Authorization header.
    if (!c.key.empty()) args["apiKey"] = c.key;
    auto run = run_cli({"invoke", "list_service_models", "-"}, {}, args.dump());
    EXPECT_EQ(run.out, c.want + "\n") << c.name << "\n" << run.err;
    // The expected exit code follows from the expected line: 0 when it starts with {"ok",
    // otherwise 1.
    EXPECT_EQ(run.exit_code, c.want.starts_with(R"({"ok")") ? 0 : 1) << c.name;
  }
  // The key went with the request, as the server needs it.
  auto log = keyed->log();
  ASSERT_TRUE(log);
  // Three cases use this server, in the order right key, wrong key, no key, so their requests are
  // 0, 1 and 2. Reordering the cases shifts these indices.
  EXPECT_EQ((*log)["requests"][0]["headers"]["Authorization"], "Bearer sk-good");
  EXPECT_FALSE((*log)["requests"][2]["headers"].contains("Authorization"));
}

}  // namespace
}  // namespace voxadeo::testing
