// Where a key may go: only over HTTPS, or to this machine.

#include <gtest/gtest.h>

#include "kairo/service_url.hpp"

namespace voxadeo::kairo {
namespace {

TEST(ServiceUrl, a_key_travels_only_over_https_or_to_a_loopback_address) {
  struct Case {
    const char* url;
    bool may_carry_key;
    const char* host;
    const char* authority;
  };
  const Case cases[] = {
      {"https://api.openai.com/v1", true, "api.openai.com", "api.openai.com"},
      {"https://10.0.0.5:8443/v1", true, "10.0.0.5", "10.0.0.5:8443"},
      {"http://127.0.0.1:8080/v1", true, "127.0.0.1", "127.0.0.1:8080"},
      {"http://127.42.0.9:8081/v1", true, "127.42.0.9", "127.42.0.9:8081"},
      {"http://localhost:8080/v1", true, "localhost", "localhost:8080"},
      {"http://LocalHost/v1", true, "localhost", "localhost"},
      {"http://[::1]:8080/v1", true, "[::1]", "[::1]:8080"},
      {"http://192.168.1.20:8080/v1", false, "192.168.1.20", "192.168.1.20:8080"},
      {"http://128.0.0.1/v1", false, "128.0.0.1", "128.0.0.1"},
      {"http://[::2]/v1", false, "[::2]", "[::2]"},
      // Resolved through DNS by libcurl, unlike "localhost": any address may come back.
      {"http://localhost.:8080/v1", false, "localhost.", "localhost.:8080"},
      {"http://localhost.example.org/v1", false, "localhost.example.org", "localhost.example.org"},
      {"http://llm.lan:8080/v1", false, "llm.lan", "llm.lan:8080"},
      {"not a url", false, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_carry_key(c.url), c.may_carry_key) << c.url;
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
    EXPECT_EQ(url_authority(c.url), c.authority) << c.url;
  }
}

TEST(ServiceUrl, only_loopback_addresses_count_as_this_machine_when_the_peer_is_checked) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.3", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", false},
      {"192.0.2.2", false},
      {"0.0.0.0", false},
      {"::", false},
      {"localhost", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_address(c.address), c.loopback) << c.address;
}

TEST(ServiceUrl, a_url_is_shown_without_its_user_name_and_password) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://user:secret@host/v1", "https://host/v1"},
      {"https://secret@host:8443/v1?x=1", "https://host:8443/v1?x=1"},
      {"http://a:b@c@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"user:secret@host/v1", "host/v1"},
      {"https://host/v1/@/x", "https://host/v1/@/x"},
      {"https://host/v1", "https://host/v1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_without_user_info(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace voxadeo::kairo
