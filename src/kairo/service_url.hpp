#pragma once
// What the client needs to know about a server's base address: its parts,
// whether it is on this machine, and whether a key may travel to it.

#include <optional>
#include <string>
#include <string_view>

namespace voxadeo::kairo {

struct ServiceUrlParts {
  std::string scheme;  // lower case: "http" or "https" for a usable address
  std::string host;    // as written, without brackets around an IPv6 address
  std::optional<std::string> port;
  bool has_user_info = false;
  bool has_query = false;
  bool has_fragment = false;
};

// Nothing when `url` is not an absolute URL with a host.
[[nodiscard]] std::optional<ServiceUrlParts> parse_service_url(std::string_view url);

// The host name of `url` in lower case, IPv6 in brackets; empty when unreadable.
[[nodiscard]] std::string url_host(std::string_view url);

// Host and port ("127.0.0.1:8080", "api.example.com"): two servers on one
// machine are told apart by their ports. Empty when unreadable.
[[nodiscard]] std::string url_authority(std::string_view url);

// localhost, 127.0.0.0/8 or ::1.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// Whether an API key may be sent to `url`: never in clear text (http) to a
// host outside this machine.
[[nodiscard]] bool may_carry_key(std::string_view url);

// The Authorization header value for `key` at `url`: "Bearer KEY"; empty (no
// header) without a key, or where the key may not go (logged as a warning).
[[nodiscard]] std::string authorization_for(std::string_view url, const std::string& key);

}  // namespace voxadeo::kairo
