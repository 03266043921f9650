#include "core/credential_store.hpp"

namespace voxadeo {

#if VOXADEO_HAVE_CREDENTIAL_STORE

std::unique_ptr<CredentialStore> system_credential_store(std::stop_token stop) {
  // A macOS build picks its Keychain backend here, and only here.
  return make_secret_service_store(std::move(stop));
}

#else

namespace {

// A build for servers: keys come with each command (the environment,
// standard input, a key file), never from a store.
class NoCredentialStore final : public CredentialStore {
 public:
  Result<std::unique_ptr<CredentialEntry> > open_entry(std::string_view, std::string_view) override {
    return fail(std::string(kNoCredentialStore));
  }
};

}  // namespace

std::unique_ptr<CredentialStore> system_credential_store(std::stop_token) {
  return std::make_unique<NoCredentialStore>();
}

#endif

}  // namespace voxadeo
