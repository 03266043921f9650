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
inline constexpr std::string_view kApiKeyAccount = "kairo_api_key";

// The stored key, or nothing when none is stored.
[[nodiscard]] Result<std::optional<std::string>> read_api_key(CredentialStore& store);

// Trims the key (Unicode white space) and stores it; a blank key is refused
// without touching the store.
[[nodiscard]] Status store_api_key(CredentialStore& store, std::string_view api_key);

// Succeeds also when no key was stored.
[[nodiscard]] Status delete_api_key(CredentialStore& store);

// read_api_key() on the system's credential store; `stop` aborts it.
[[nodiscard]] Result<std::optional<std::string>> read_stored_api_key(std::stop_token stop = {});

}  // namespace voxadeo
