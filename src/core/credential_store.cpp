#include "core/credential_store.hpp"

namespace voxadeo {

std::unique_ptr<CredentialStore> system_credential_store(std::stop_token stop) {
  // A macOS build picks its Keychain backend here, and only here.
  return make_secret_service_store(std::move(stop));
}

}  // namespace voxadeo
