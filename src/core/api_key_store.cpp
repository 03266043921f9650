/*
 * Maps a server address to an entry of the credential store, reads, stores and deletes the key
 * kept there, and picks the keys one run sends. api_key_account() reduces an address to an account
 * name, and two addresses count as one server when those names are equal; both helpers for a run
 * rest on that comparison. The read, store and delete functions open the entry first and hand
 * failures to their caller. The helpers for a run instead turn a failed read into a warning and an
 * empty key.
 */
#include "core/api_key_store.hpp"

#include <memory>

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "config/service_config.hpp"
#include "kairo/service_url.hpp"

namespace voxadeo {
namespace {

// The first four texts end in a colon and a space because with_prefix() appends the reason
// directly.
constexpr std::string_view kUnavailable = "Secure credential store unavailable: ";
constexpr std::string_view kReadFailed = "Impossible de lire la clé API depuis le coffre sécurisé: ";
constexpr std::string_view kWriteFailed = "Impossible d'enregistrer la clé API dans le coffre sécurisé: ";
constexpr std::string_view kDeleteFailed = "Impossible de supprimer la clé API du coffre sécurisé: ";
constexpr std::string_view kBlankKey = "La clé API ne peut pas être vide.";

std::string with_prefix(std::string_view prefix, const std::string& reason) {
  std::string text(prefix);
  text += reason;
  return text;
}

// Shared by the three operations below, so a store that cannot be opened gives the same message
// whichever one was asked for. The caller owns the entry it gets.
Result<std::unique_ptr<CredentialEntry>> open_key_entry(CredentialStore& store, std::string_view account) {
  auto entry = store.open_entry(kApiKeyService, account);
  if (!entry) return fail(with_prefix(kUnavailable, entry.error().message));
  return entry;
}

}  // namespace

std::string api_key_account(std::string_view base_url) {
  // An address that yields no authority falls back to the built-in service's account instead of a
  // bare "api_key@".
  const std::string authority = kairo::url_authority(base_url);
  if (authority.empty() || authority == kairo::url_authority(config::kServiceBaseUrl)) {
    return std::string(kApiKeyAccount);
  }
  return "api_key@" + authority;
}

Result<std::optional<std::string>> read_api_key(CredentialStore& store, std::string_view account) {
  auto entry = open_key_entry(store, account);
  if (!entry) return std::unexpected(entry.error());
  auto secret = (*entry)->get_password();
  if (secret) {
    // Must come before the move on the next line, which leaves the string without a dependable
    // value, and before any caller holds the key.
    logging::hide_secret(*secret);
    return std::optional<std::string>(std::move(*secret));
  }
  // A missing entry is a successful answer holding an empty optional, so callers can tell "no key"
  // from "could not read".
  if (secret.error().kind == CredentialError::Kind::NotFound) return std::optional<std::string>();
  return fail(with_prefix(kReadFailed, secret.error().reason));
}

Status store_api_key(CredentialStore& store, std::string_view api_key, std::string_view account) {
  const std::string_view trimmed = text::trim_white_space(api_key);
  if (trimmed.empty()) return fail(std::string(kBlankKey));
  auto entry = open_key_entry(store, account);
  if (!entry) return std::unexpected(entry.error());
  if (auto stored = (*entry)->set_password(trimmed); !stored) {
    return fail(with_prefix(kWriteFailed, stored.error().reason));
  }
  return {};
}

Status delete_api_key(CredentialStore& store, std::string_view account) {
  auto entry = open_key_entry(store, account);
  if (!entry) return std::unexpected(entry.error());
  auto removed = (*entry)->delete_credential();
  // A missing entry already is the wanted end state, so deleting twice succeeds both times.
  if (removed || removed.error().kind == CredentialError::Kind::NotFound) return {};
  return fail(with_prefix(kDeleteFailed, removed.error().reason));
}

Result<std::optional<std::string>> read_stored_api_key(std::stop_token stop, std::string_view account) {
  auto store = system_credential_store(std::move(stop));
  return read_api_key(*store, account);
}

RunKeys keys_for_run(std::string_view chat_url, std::string_view transcription_url, const OfferedKey& chat,
                     const std::optional<std::string>& transcription_key, std::stop_token stop) {
  RunKeys keys;
  const std::string chat_account = api_key_account(chat_url);
  if (!chat.server || api_key_account(*chat.server) == chat_account) {
    keys.chat = chat.key;
  } else {
    // The settings changed since the caller read its key: that key is another
    // server's and must not travel here.
    auto stored = read_stored_api_key(stop, chat_account);
    if (!stored) logging::core()->warn("No key for the chat server: {}", stored.error().message);
    // A failed read and a missing key both end as an empty string; only the failure is logged.
    keys.chat = stored ? stored->value_or(std::string()) : std::string();
  }
  // Needs keys.chat to be settled first, because transcription_key_for() may return it. A
  // transcription key that is set but empty still counts as given and stops the lookup.
  keys.transcription =
      transcription_key ? *transcription_key : transcription_key_for(chat_url, transcription_url, keys.chat, stop);
  return keys;
}

std::string transcription_key_for(std::string_view chat_url, std::string_view transcription_url,
                                  const std::string& chat_key, std::stop_token stop) {
  const std::string account = api_key_account(transcription_url);
  // Returns before the store is opened, even when the chat key is empty.
  if (account == api_key_account(chat_url)) return chat_key;
  auto stored = read_stored_api_key(std::move(stop), account);
  if (!stored) {
    logging::core()->warn("No key for the transcription server: {}", stored.error().message);
    return {};
  }
  return stored->value_or(std::string());
}

}  // namespace voxadeo
