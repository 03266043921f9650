#include "base/log_redaction.hpp"

#include <algorithm>
#include <cctype>

namespace voxadeo::logging {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// An address's user information ends at the first "@" before the path; a
// ":" inside it starts the password.
bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'';
}

std::string hide_url_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    if (at == 0 || !is_scheme_char(text[at - 1])) continue;
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t at_sign = authority.rfind('@');
    if (at_sign == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, at_sign).find(':');
    if (colon == std::string_view::npos) continue;
    const std::size_t password = start + colon + 1;
    out.append(text.substr(copied, password - copied));
    out.append(kHidden);
    copied = start + at_sign;
  }
  out.append(text.substr(copied));
  return out;
}

void hide_all(std::string& text, std::string_view secret) {
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kHidden.size())) {
    text.replace(at, secret.size(), kHidden);
  }
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out = hide_url_passwords(text);
  // Longest first, so that a key holding another key is hidden whole.
  std::vector<std::string_view> by_length(secrets.begin(), secrets.end());
  std::ranges::sort(by_length, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view secret : by_length) {
    if (secret.size() >= kShortestHiddenSecret) hide_all(out, secret);
  }
  return out;
}

}  // namespace voxadeo::logging
