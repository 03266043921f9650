#pragma once
// The user's API key for the remote service, kept only in the system's
// credential store: read, store and delete, each opening the entry afresh.
// Failures carry the exact texts the commands answer. Nothing here logs.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/credential_store.hpp"
#include "error/result.hpp"

namespace voxadeo {

inline constexpr std::string_view kApiKeyService = "voxadeo";
// The built-in service's key: the entry every earlier version stored.
inline constexpr std::string_view kApiKeyAccount = "kairo_api_key";

// One key per server, named by host and port ("api_key@127.0.0.1:8080"), so
// that two local servers on one machine keep keys of their own. Any address
// on the built-in service's host is kApiKeyAccount.
[[nodiscard]] std::string api_key_account(std::string_view base_url);

// The stored key, or nothing when none is stored.
[[nodiscard]] Result<std::optional<std::string>> read_api_key(CredentialStore& store,
                                                              std::string_view account = kApiKeyAccount);

// Trims the key (Unicode white space) and stores it; a blank key is refused
// without touching the store.
[[nodiscard]] Status store_api_key(CredentialStore& store, std::string_view api_key,
                                   std::string_view account = kApiKeyAccount);

// Succeeds also when no key was stored.
[[nodiscard]] Status delete_api_key(CredentialStore& store, std::string_view account = kApiKeyAccount);

// read_api_key() on the system's credential store; `stop` aborts it.
[[nodiscard]] Result<std::optional<std::string>> read_stored_api_key(std::stop_token stop = {},
                                                                     std::string_view account = kApiKeyAccount);

// A key the caller hands to a run (the window's copy of a stored key, the
// command line's VOXADEO_API_KEY) and the server it belongs to; unset: the
// chat server of the run's own settings.
struct OfferedKey {
  std::string key;
  std::optional<std::string> server;
};

// The keys one run sends, each for the server it goes to.
struct RunKeys {
  std::string chat;
  std::string transcription;
};

// Each key for the server the run will use (`chat_url`, `transcription_url`,
// read once at its start): the offered key only when it belongs to that
// server (same host and port), else the key stored for it; the caller's
// transcription key when given, else transcription_key_for(). A credential
// store that cannot be read counts as no key, with a warning; `stop` aborts
// the reading.
[[nodiscard]] RunKeys keys_for_run(std::string_view chat_url, std::string_view transcription_url,
                                   const OfferedKey& chat, const std::optional<std::string>& transcription_key,
                                   std::stop_token stop = {});

// The transcription server's key when the caller gives none: the chat key
// when both are one server (same host and port), else the key stored for
// the transcription server, else none (empty). A credential store that
// cannot be read counts as no key, with a warning.
[[nodiscard]] std::string transcription_key_for(std::string_view chat_url, std::string_view transcription_url,
                                                const std::string& chat_key, std::stop_token stop = {});

}  // namespace voxadeo
