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

// localhost, 127.0.0.0/8 or ::1. Only names libcurl never asks a resolver
// about count: "localhost." (trailing dot) goes through DNS, which may answer
// any address.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// An address as libcurl reports the peer's (no names): 127.0.0.0/8, ::1 or
// 127.0.0.0/8 mapped into IPv6.
[[nodiscard]] bool is_loopback_address(std::string_view address);

// `url` without its user name and password, for refusals and logs: such a
// URL is refused, but the text naming it must not repeat the password.
[[nodiscard]] std::string url_without_user_info(std::string_view url);

// Whether an API key may be sent to `url`: never in clear text (http) to a
// host outside this machine.
[[nodiscard]] bool may_carry_key(std::string_view url);

// The Authorization header value for `key` at `url`: "Bearer KEY"; empty (no
// header) without a key, or where the key may not go (logged as a warning).
[[nodiscard]] std::string authorization_for(std::string_view url, const std::string& key);

}  // namespace voxadeo::kairo
