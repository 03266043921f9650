// minisign signature files (from the update document) and public keys, and
// the check of a signature against a small file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "updater/minisign.hpp"

namespace {

const std::filesystem::path& signed_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("voxadeo-fuzz-minisign-" + std::to_string(::getpid()));
    std::ofstream(p) << "release archive\n";
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxadeo::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)PublicKey::from_key_file(text);
  (void)PublicKey::from_encoded_file(text);
  const auto signature = Signature::parse(text);
  if (signature) (void)key_id_text(signature->key_id);
  // Under a key of its own id, so that the check goes past the id comparison.
  PublicKey key;
  if (signature) key.key_id = signature->key_id;
  (void)verify_file(signed_file(), text, key, 1 << 20);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit([] { std::filesystem::remove(signed_file()); });
  return 0;
}
