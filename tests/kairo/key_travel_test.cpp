// Where a key goes over plain HTTP: to this machine only, never through a
// proxy on the way, and never to a name that turns out to point elsewhere.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "kairo/client.hpp"

namespace voxadeo::testing {
namespace {

// A listener that answers every request 200 with an empty model list and
// keeps each request's head (request line and header fields) as received.
class RecordingListener {
 public:
  explicit RecordingListener(const std::string& address = "127.0.0.1") {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    const int yes = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_.get(), 8) != 0) return;
    socklen_t length = sizeof at;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;
  ~RecordingListener() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd waiting{fd_.get(), POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd readable{client.get(), POLLIN, 0};
        if (::poll(&readable, 1, 2000) <= 0) break;
        const ssize_t got = ::read(client.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      if (head.empty()) continue;  // connected, but nothing was sent
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
          "{\"data\":[]}";
      (void)!::write(client.get(), answer.data(), answer.size());
    }
  }

  UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// Sets an environment variable for the life of the test, then puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An IPv4 address of this machine outside the loopback range (packets to it
// never leave the machine); empty when it has none.
std::string own_outside_address() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return {};
  std::string found;
  for (ifaddrs* i = all; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(all);
  return found;
}

bool holds_key(const std::string& head) { return head.find("Bearer sk-secret") != std::string::npos; }

ServiceResult<bool> validate(const std::string& base_url, std::vector<std::string> resolve = {}) {
  auto client = KairoClient::create(
      "sk-secret",
      KairoOptions{.base_url = base_url, .timeout = std::chrono::seconds(10), .resolve = std::move(resolve)});
  if (!client) return std::unexpected(client.error());
  return client->validate_api_key();
}

TEST(KeyTravel, requests_to_this_machine_skip_the_proxy_and_other_hosts_use_it) {
  RecordingListener server;
  RecordingListener proxy;
  ASSERT_NE(server.port(), 0);
  ASSERT_NE(proxy.port(), 0);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const ScopedEnv http_proxy("http_proxy", proxy_url);
  const ScopedEnv all_proxy("ALL_PROXY", proxy_url);
  const ScopedEnv no_proxy("no_proxy", "");
  const std::string port = std::to_string(server.port());

  struct Case {
    std::string base_url;
    bool through_proxy;  // else straight to the server
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/v1", false},
      {"http://localhost:" + port + "/v1", false},
      // Another host: the proxy is used as the variables say (no key goes).
      {"http://models.example.test:" + port + "/v1", true},
  };
  std::size_t to_server = 0;
  std::size_t to_proxy = 0;
  for (const auto& c : cases) {
    auto accepted = validate(c.base_url);
    ASSERT_TRUE(accepted) << c.base_url << ": " << accepted.error().text();
    EXPECT_TRUE(*accepted) << c.base_url;
    (c.through_proxy ? to_proxy : to_server) += 1;
    const auto proxy_heads = proxy.heads();
    const auto server_heads = server.heads();
    ASSERT_EQ(proxy_heads.size(), to_proxy) << c.base_url;
    ASSERT_EQ(server_heads.size(), to_server) << c.base_url;
    if (c.through_proxy) {
      EXPECT_NE(proxy_heads.back().find("GET " + c.base_url + "/models"), std::string::npos) << proxy_heads.back();
      EXPECT_FALSE(holds_key(proxy_heads.back())) << c.base_url;
    } else {
      EXPECT_TRUE(holds_key(server_heads.back())) << c.base_url;
    }
  }
  for (const auto& head : proxy.heads()) EXPECT_FALSE(holds_key(head)) << head;
}

TEST(KeyTravel, a_name_pointing_outside_this_machine_gets_no_key) {
  const std::string outside = own_outside_address();
  if (outside.empty()) GTEST_SKIP() << "this machine has no address outside the loopback range";
  RecordingListener elsewhere(outside);
  RecordingListener here;
  ASSERT_NE(elsewhere.port(), 0);
  const std::string port = std::to_string(elsewhere.port());
  const std::string here_port = std::to_string(here.port());

  struct Case {
    std::string base_url;
    std::vector<std::string> resolve;
  };
  const Case cases[] = {
      // The name is this machine's by its spelling, the address is not.
      {"http://localhost:" + port + "/v1", {"localhost:" + port + ":" + outside}},
      // A trailing dot sends the name to a resolver, which may answer anything.
      {"http://localhost.:" + port + "/v1", {"localhost.:" + port + ":" + outside}},
      {"http://localhost.:" + here_port + "/v1", {"localhost.:" + here_port + ":127.0.0.1"}},
  };
  // Whether the request goes without the key or not at all, the key stays here.
  for (const auto& c : cases) (void)validate(c.base_url, c.resolve);
  for (const auto& head : elsewhere.heads()) EXPECT_FALSE(holds_key(head)) << head;
  for (const auto& head : here.heads()) EXPECT_FALSE(holds_key(head)) << head;
}

}  // namespace
}  // namespace voxadeo::testing
