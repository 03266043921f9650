#include "core/credential_store.hpp"

namespace voxadeo {

std::unique_ptr<CredentialStore> system_credential_store() {
  // A macOS build picks its Keychain backend here, and only here.
  return make_secret_service_store();
}

}  // namespace voxadeo
