/*
 * Turns the text of the update document into a Release for one platform and decides whether it is
 * worth offering. Parsing stops at the first problem and returns a message for the user, so a
 * Release exists only when each required field was found as text. The signature is carried along
 * as plain text and is not checked here.
 */
#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

namespace voxadeo::updater {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kPrefix = "Le document de mise à jour est invalide : ";

// Absent and null count as the same thing: an error if required, otherwise an empty string. A
// value of another type is an error even for an optional field, so "notes": 5 rejects the
// document.
Result<std::string> text_field(const Json& object, const char* name, bool required) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    if (required) return fail(std::string(kPrefix) + "le champ \"" + name + "\" manque");
    return std::string();
  }
  if (!it->is_string()) return fail(std::string(kPrefix) + "le champ \"" + name + "\" doit être un texte");
  return it->get<std::string>();
}

}  // namespace

Result<Release> parse_manifest(std::string_view text, std::string_view platform) {
  // With exceptions off, bad JSON comes back as a discarded value, which has to be tested before
  // anything else is read from it.
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return fail(std::string(kPrefix) + "ce n'est pas du JSON");
  if (!document.is_object()) return fail(std::string(kPrefix) + "un objet JSON est attendu");

  auto version_text = text_field(document, "version", true);
  if (!version_text) return std::unexpected(version_text.error());
  auto version = SemVer::parse(*version_text);
  if (!version) return fail(std::string(kPrefix) + version.error().message);
  auto notes = text_field(document, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  auto pub_date = text_field(document, "pub_date", false);
  if (!pub_date) return std::unexpected(pub_date.error());

  auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) {
    return fail(std::string(kPrefix) + "le champ \"platforms\" manque");
  }
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return fail("Aucune mise à jour n'est publiée pour cette plateforme (" + std::string(platform) + ")");
  }
  auto url = text_field(*entry, "url", true);
  if (!url) return std::unexpected(url.error());
  auto signature = text_field(*entry, "signature", true);
  if (!signature) return std::unexpected(signature.error());
  return Release{.version = std::move(*version),
                 .notes = std::move(*notes),
                 .pub_date = std::move(*pub_date),
                 .url = std::move(*url),
                 .signature = std::move(*signature)};
}

Result<std::optional<Release>> newer_release(std::string_view manifest_text, const SemVer& running,
                                             std::string_view platform) {
  auto release = parse_manifest(manifest_text, platform);
  if (!release) return std::unexpected(release.error());
  // Only a strictly greater version counts: running 1.5.0 against a published 1.5.0 gives an empty
  // optional, which is a success and not an error.
  if (!(running < release->version)) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

}  // namespace voxadeo::updater
