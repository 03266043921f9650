#pragma once
// The system's credential store behind a small seam: one entry is named by a
// service and an account and holds one secret text. Linux reaches the Secret
// Service; a macOS Keychain backend fits behind the same two classes.

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace voxadeo {

struct CredentialError {
  enum class Kind { NotFound, Other };
  Kind kind = Kind::Other;
  std::string reason;  // the store's own message; empty for NotFound

  [[nodiscard]] static CredentialError not_found() { return {Kind::NotFound, {}}; }
  [[nodiscard]] static CredentialError other(std::string text) { return {Kind::Other, std::move(text)}; }
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// Each call goes to the store; an entry keeps no copy of the secret.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  [[nodiscard]] virtual CredentialResult<std::string> get_password() = 0;
  // Creates the item or replaces its secret.
  [[nodiscard]] virtual CredentialResult<void> set_password(std::string_view secret) = 0;
  [[nodiscard]] virtual CredentialResult<void> delete_credential() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Fails with the store's reason when the store cannot be used at all.
  [[nodiscard]] virtual Result<std::unique_ptr<CredentialEntry>> open_entry(std::string_view service,
                                                                            std::string_view account) = 0;
};

// The Secret Service (freedesktop.org) through libsecret. A stop request
// aborts the calls of this store and of its entries, then and afterwards.
[[nodiscard]] std::unique_ptr<CredentialStore> make_secret_service_store(std::stop_token stop = {});

// The store of the platform we run on; the only place that chooses a backend.
// A build without a credential store answers kNoCredentialStore.
[[nodiscard]] std::unique_ptr<CredentialStore> system_credential_store(std::stop_token stop = {});

inline constexpr std::string_view kNoCredentialStore = "This build of Voxadeo has no credential store";

}  // namespace voxadeo
