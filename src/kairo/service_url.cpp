/*
 * Takes URLs apart with libcurl's URL API and decides from the parts whether a key may be sent.
 * The header value depends on the key check, which depends on the parsed scheme and the loopback
 * tests; an unreadable URL gives an empty result or a refusal. Removing user information works on
 * the raw text instead.
 */
#include "kairo/service_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <curl/curl.h>

#include "base/logging.hpp"

namespace voxadeo::kairo {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// libcurl allocates the text, so it is copied and then released with curl_free. A part the URL
// lacks comes back as an error code and becomes nullopt.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::optional<ServiceUrlParts> parse_service_url(std::string_view url) {
  UrlHandle handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string text(url);
  // Any scheme is read here, so that the caller can name the wrong one.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ServiceUrlParts out;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  out.scheme = lower(*scheme);
  out.host = lower(*host);
  // "[::1]" becomes "::1", the form inet_pton reads.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  // No default is requested, so the port is present only when the URL writes one.
  out.port = part(handle.get(), CURLUPART_PORT);
  out.has_user_info = part(handle.get(), CURLUPART_USER).has_value() || part(handle.get(), CURLUPART_PASSWORD);
  // The raw text is searched too, so a bare '?' with nothing after it still counts as a query.
  out.has_query = part(handle.get(), CURLUPART_QUERY).has_value() || text.find('?') != std::string::npos;
  out.has_fragment = part(handle.get(), CURLUPART_FRAGMENT).has_value() || text.find('#') != std::string::npos;
  return out;
}

std::string url_host(std::string_view url) {
  auto parts = parse_service_url(url);
  if (!parts) return {};
  // A colon in the host marks an IPv6 address, whose brackets were removed in parsing and are
  // needed again before a port.
  return parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
}

std::string url_authority(std::string_view url) {
  auto parts = parse_service_url(url);
  if (!parts) return {};
  std::string out = url_host(url);
  if (parts->port) out += ":" + *parts->port;
  return out;
}

bool is_loopback_address(std::string_view text) {
  std::string name = lower(std::string(text));
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  std::array<unsigned char, 16> address{};
  if (inet_pton(AF_INET, name.c_str(), address.data()) == 1) return address[0] == 127;
  if (inet_pton(AF_INET6, name.c_str(), address.data()) == 1) {
    constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    constexpr std::array<unsigned char, 12> kMappedV4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address == kLoopback6) return true;
    return std::equal(kMappedV4.begin(), kMappedV4.end(), address.begin()) && address[12] == 127;
  }
  return false;
}

bool is_loopback_host(std::string_view host) {
  // libcurl answers "localhost" itself; any other name is a resolver's to answer.
  return lower(std::string(host)) == "localhost" || is_loopback_address(host);
}

std::string url_without_user_info(std::string_view url) {
  // By hand rather than through a URL parser: the text to show may be one no
  // parser accepts ("user:secret@host/v1" without a scheme).
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

bool may_carry_key(std::string_view url) {
  auto parts = parse_service_url(url);
  if (!parts) return false;
  return parts->scheme == "https" || is_loopback_host(parts->host);
}

std::string authorization_for(std::string_view url, const std::string& key) {
  // Tested first, so a missing key causes no warning.
  if (key.empty()) return {};
  if (!may_carry_key(url)) {
    logging::kairo()->warn("⚠️ Not sending the API key to {}: plain HTTP outside this machine", url_host(url));
    return {};
  }
  return "Bearer " + key;
}

}  // namespace voxadeo::kairo
