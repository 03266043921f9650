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

}  // namespace
}  // namespace voxadeo::kairo
