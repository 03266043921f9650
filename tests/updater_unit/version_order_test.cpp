// Which published versions count as newer than the running one.

#include <gtest/gtest.h>

#include "updater/semver.hpp"

namespace voxadeo::updater {
namespace {

TEST(VersionOrder, follows_semantic_version_precedence) {
  struct Case {
    std::string_view lower, higher;
  };
  // Numbers compare as numbers, so 1.9.0 is below 1.10.0 and beta.2 below beta.11, where text
  // order would say the opposite. A numeric identifier ranks below a textual one (rc.1, rc.a), and
  // a shorter list below a longer one that starts the same (alpha, alpha.1).
  constexpr Case kCases[] = {
      {"1.4.0", "1.4.1"},
      {"1.4.0", "1.5.0"},
      {"1.4.0", "2.0.0"},
      {"1.9.0", "1.10.0"},
      {"1.4.0-rc.1", "1.4.0"},
      {"1.4.0-alpha", "1.4.0-alpha.1"},
      {"1.4.0-alpha.1", "1.4.0-beta"},
      {"1.4.0-beta.2", "1.4.0-beta.11"},
      {"1.4.0-rc.1", "1.4.0-rc.a"},
      {"1.3.99", "1.4.0-rc.1"},
  };
  for (const auto& c : kCases) {
    auto lower = SemVer::parse(c.lower);
    auto higher = SemVer::parse(c.higher);
    ASSERT_TRUE(lower && higher) << c.lower << " " << c.higher;
    EXPECT_TRUE(*lower < *higher) << c.lower << " < " << c.higher;
    // Asked both ways round, so that a comparison answering true for any pair would fail.
    EXPECT_FALSE(*higher < *lower) << c.higher << " < " << c.lower;
  }
}

TEST(VersionOrder, build_metadata_and_a_leading_v_do_not_change_the_version) {
  EXPECT_TRUE(*SemVer::parse("1.4.0+build.7") == *SemVer::parse("1.4.0"));
  EXPECT_TRUE(*SemVer::parse("v1.4.0") == *SemVer::parse("1.4.0"));
  // text() drops the build part but keeps the pre-release part.
  EXPECT_EQ(SemVer::parse("2.0.0-rc.1+abc")->text(), "2.0.0-rc.1");
}

// Covers missing and extra numbers, leading zeros, also in a pre-release (01), and empty parts
// after "-", "+" or between dots. The message quotes the input unchanged.
TEST(VersionOrder, malformed_versions_are_refused_with_their_text) {
  for (std::string_view bad :
       {"", "1.4", "1.4.0.1", "01.4.0", "1.4.x", "1.4.0-", "1.4.0-rc..1", "1.4.0-01", "1.4.0+", "latest", "-1.4.0"}) {
    auto parsed = SemVer::parse(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().message, "Numéro de version invalide : \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace voxadeo::updater
