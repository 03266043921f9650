// Reading the update document the download server publishes.

#include <gtest/gtest.h>

#include "updater/manifest.hpp"

namespace voxadeo::updater {
namespace {

// Holds two platforms with different values, so that picking the wrong one shows, and an unknown
// field, something_later, which the reader must tolerate so that the document can grow.
constexpr std::string_view kPublished = R"({
  "version": "1.5.0",
  "notes": "Sous-titres plus rapides",
  "pub_date": "2026-12-15T10:00:00Z",
  "platforms": {
    "darwin-aarch64": {"url": "https://example.invalid/mac.tar.gz", "signature": "mac"},
    "linux-x86_64": {"url": "https://example.invalid/voxadeo-1.5.0-linux-x86_64.tar.gz", "signature": "sig"}
  },
  "something_later": true
})";

TEST(UpdateDocument, gives_this_platforms_archive_and_signature) {
  auto release = parse_manifest(kPublished, "linux-x86_64");
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(release->version.text(), "1.5.0");
  EXPECT_EQ(release->notes, "Sous-titres plus rapides");
  EXPECT_EQ(release->pub_date, "2026-12-15T10:00:00Z");
  EXPECT_EQ(release->url, "https://example.invalid/voxadeo-1.5.0-linux-x86_64.tar.gz");
  EXPECT_EQ(release->signature, "sig");
}

TEST(UpdateDocument, answers_a_release_only_when_it_is_newer_than_the_running_version) {
  struct Case {
    std::string_view published;
    bool newer;
  };
  // The running version is 1.4.0. 1.4.1-beta.1 is newer, since its patch number decides before its
  // pre-release part is looked at. 1.4.0-rc.2 is not, since a pre-release comes before the release
  // with the same numbers. An equal version is not an update either.
  constexpr Case kCases[] = {
      {"1.5.0", true},  {"1.4.1", true},       {"1.4.1-beta.1", true}, {"1.4.0", false},
      {"1.3.9", false}, {"1.4.0-rc.2", false}, {"0.9.0", false},
  };
  const SemVer running = *SemVer::parse("1.4.0");
  for (const auto& c : kCases) {
    // The smallest document that is accepted: it has no notes and no pub_date, so this test also
    // requires those fields to stay optional.
    const std::string document = R"({"version":")" + std::string(c.published) +
                                 R"(","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"}}})";
    // The result has two layers. The outer one fails when the document cannot be used, and the
    // inner one is empty when the document is fine but its release is not newer. Being up to date
    // is therefore not an error.
    auto found = newer_release(document, running, "linux-x86_64");
    ASSERT_TRUE(found) << c.published << ": " << found.error().message;
    EXPECT_EQ(found->has_value(), c.newer) << c.published;
    if (*found) {
      EXPECT_EQ((*found)->version.text(), c.published);
    }
  }
}

// The texts are compared in full, so rewording a message means changing it here too.
TEST(UpdateDocument, a_broken_document_fails_with_a_readable_reason) {
  struct Case {
    std::string_view document, error;
  };
  // Most cases break one thing, so the expected message shows which check spoke. For "next" the
  // version parser's own message follows the document's prefix. A valid document that lacks
  // linux-x86_64 gets a message without that prefix, because the document itself is not at fault.
  constexpr Case kCases[] = {
      {"<html>Bad gateway</html>", "Le document de mise à jour est invalide : ce n'est pas du JSON"},
      {"", "Le document de mise à jour est invalide : ce n'est pas du JSON"},
      {R"(["1.5.0"])", "Le document de mise à jour est invalide : un objet JSON est attendu"},
      {R"({"platforms":{}})", "Le document de mise à jour est invalide : le champ \"version\" manque"},
      {R"({"version":150,"platforms":{}})",
       "Le document de mise à jour est invalide : le champ \"version\" doit être un texte"},
      {R"({"version":"next","platforms":{}})",
       "Le document de mise à jour est invalide : Numéro de version invalide : \"next\""},
      {R"({"version":"1.5.0"})", "Le document de mise à jour est invalide : le champ \"platforms\" manque"},
      {R"({"version":"1.5.0","platforms":{"darwin-aarch64":{"url":"https://h/a","signature":"s"}}})",
       "Aucune mise à jour n'est publiée pour cette plateforme (linux-x86_64)"},
      {R"({"version":"1.5.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "Le document de mise à jour est invalide : le champ \"url\" manque"},
      {R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"https://h/a"}}})",
       "Le document de mise à jour est invalide : le champ \"signature\" manque"},
  };
  for (const auto& c : kCases) {
    auto release = parse_manifest(c.document, "linux-x86_64");
    ASSERT_FALSE(release.has_value()) << c.document;
    EXPECT_EQ(release.error().message, c.error) << c.document;
  }
}

}  // namespace
}  // namespace voxadeo::updater
