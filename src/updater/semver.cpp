/*
 * Turns version text into a SemVer, writes it back, and orders two versions. SemVer::parse peels
 * the text from the outside in: a leading v, then all from the first plus sign, then all from the
 * first dash, and what remains must be three numbers. compare looks at the pre-release identifiers
 * only when the three numbers are equal. Build metadata is checked for form but not stored, so
 * text() does not give it back.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace voxadeo::updater {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece, so
// the callers' checks can refuse a doubled or trailing separator. The pieces are views into the
// caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  // No leading zeros: "01" is not a version number.
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return false;
  // A number too large for 64 bits comes back as an error here, so it is refused instead of
  // wrapping round.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // With no leading zeros the longer run of digits is the larger number, so "9" sorts before
    // "10" without a conversion that could overflow.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  // Digits sort before words: "1.0.0-1" comes before "1.0.0-alpha".
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  const std::string given(text);
  auto invalid = [&] { return fail("Numéro de version invalide : \"" + given + "\""); };
  if (text.starts_with('v')) text.remove_prefix(1);
  // The metadata must go before the dash is looked for: in "1.0.0+a-b" the dash belongs to the
  // metadata, not to a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(part)) return invalid();
    }
    text = text.substr(0, plus);
  }
  SemVer version;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(part) || (all_digits(part) && part.size() > 1 && part.front() == '0')) return invalid();
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto numbers = split(text, '.');
  if (numbers.size() != 3 || !parse_number(numbers[0], version.major) || !parse_number(numbers[1], version.minor) ||
      !parse_number(numbers[2], version.patch)) {
    return invalid();
  }
  return version;
}

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; std::is_neq(c)) return c;
  if (auto c = a.minor <=> b.minor; std::is_neq(c)) return c;
  if (auto c = a.patch <=> b.patch; std::is_neq(c)) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); std::is_neq(c)) return c;
  }
  // When the shared identifiers are equal, the longer list wins: "rc" comes before "rc.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace voxadeo::updater
