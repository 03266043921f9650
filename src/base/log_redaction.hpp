#pragma once
// What the log must never hold: the keys the process was given, and the
// password part of an address such as "https://user:password@host/v1".

#include <string>
#include <string_view>
#include <vector>

namespace voxadeo::logging {

// Replaces each secret, and each address's password, with kHidden. Secrets
// shorter than kShortestHiddenSecret are left alone: hiding them would blank
// ordinary words of every line.
[[nodiscard]] std::string redact(std::string_view text, const std::vector<std::string>& secrets);

inline constexpr std::string_view kHidden = "[hidden]";
inline constexpr std::size_t kShortestHiddenSecret = 4;

}  // namespace voxadeo::logging
