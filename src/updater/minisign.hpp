#pragma once
// minisign public keys and signatures, verified with libsodium (Ed25519).
//
// Public key: "Ed" ‖ key id (8 bytes) ‖ Ed25519 key (32 bytes), in Base64 on
// the second line of a key file. Signature file:
//   untrusted comment: …
//   Base64("ED" or "Ed" ‖ key id ‖ signature (64 bytes))
//   trusted comment: TEXT
//   Base64(global signature over signature ‖ TEXT)
// "ED" signs the BLAKE2b-512 digest of the file, legacy "Ed" the file itself.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace voxadeo::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // From the Base64 text of a whole key file (how the build carries it).
  [[nodiscard]] static Result<PublicKey> from_encoded_file(std::string_view base64_of_key_file);
  // From the text of a key file ("untrusted comment: …\n<Base64>\n").
  [[nodiscard]] static Result<PublicKey> from_key_file(std::string_view text);
};

struct Signature {
  bool prehashed = true;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  [[nodiscard]] static Result<Signature> parse(std::string_view signature_file);
};

// The file name a trusted comment gives in minisign's own form
// ("timestamp:…<TAB>file:NAME<TAB>hashed", what `minisign -S` writes unless
// told otherwise), or nothing.
[[nodiscard]] std::optional<std::string> signed_file_name(std::string_view trusted_comment);

// The key id as minisign prints it (16 upper-case hex digits, last byte first).
[[nodiscard]] std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks `file` against `signature_file` and `key`: the key ids match, the
// signature verifies, and the trusted comment is signed by the same key.
// Legacy signatures read the whole file into memory, so it is capped at
// `legacy_size_limit` bytes.
[[nodiscard]] Status verify_file(const std::filesystem::path& file, std::string_view signature_file,
                                 const PublicKey& key, std::uintmax_t legacy_size_limit = 1ull << 30);

}  // namespace voxadeo::updater
