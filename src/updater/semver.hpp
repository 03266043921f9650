#pragma once
// Semantic versions ("1.4.0", "2.0.0-rc.1+build.5") and their precedence:
// numbers compare numerically, a pre-release comes before its release, and
// build metadata is ignored.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace voxadeo::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release

  // A leading "v" is accepted ("v1.5.0"), as release tags often carry one.
  [[nodiscard]] static Result<SemVer> parse(std::string_view text);

  [[nodiscard]] std::string text() const;
};

[[nodiscard]] std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) { return std::is_lt(compare(a, b)); }
inline bool operator==(const SemVer& a, const SemVer& b) { return std::is_eq(compare(a, b)); }

}  // namespace voxadeo::updater
