/*
 * Reads minisign key and signature files and checks a file against them with libsodium. Both
 * formats go through the same steps: split into lines, decode the Base64, check the exact length
 * and the algorithm letters, then copy fixed byte ranges into the structs. verify_file ties this
 * together, from parsing through the key id comparison to two signature checks, one on the file
 * and one on the trusted comment. signed_file_name checks no signature itself, so its answer is
 * only as good as a comment that verify_file has already accepted.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace voxadeo::updater {
namespace {

constexpr std::string_view kUnreadableSignature = "La signature de la mise à jour est illisible";

// The static runs sodium_init once, even with several threads calling, and keeps the outcome, so a
// failure is remembered too. A negative result is the failure; 1 means it was already initialised.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::vector<std::uint8_t> from_base64(std::string_view text) {
  // libsodium takes no null buffer, which an empty text and vector give.
  if (text.empty()) return {};
  // Decoded Base64 is never longer than its text (56 characters give 42 bytes), so this size is
  // enough and is cut down afterwards.
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  // No characters are set to be ignored and no end pointer is given, so a stray character anywhere
  // makes the whole decoding fail. Failure yields an empty vector, which callers catch through
  // their size checks.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(length);
  return out;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(trim_line(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::string out;
  char digits[3];
  // Walks from the last byte to the first: bytes 01 02 03 04 05 06 07 08 print as
  // "0807060504030201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    std::snprintf(digits, sizeof(digits), "%02X", *it);
    out += digits;
  }
  return out;
}

Result<PublicKey> PublicKey::from_key_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return fail("La clé publique des mises à jour est illisible");
  }
  const auto raw = from_base64(lines[1]);
  // 42 is 2 algorithm letters, 8 bytes of key id and 32 of key. The size test comes first so that
  // the indexing and the copies below stay in range.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') {
    return fail("La clé publique des mises à jour est illisible");
  }
  PublicKey key;
  std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), key.key.begin());
  return key;
}

// Two layers of Base64: this removes the outer one, and from_key_file decodes the key line inside.
// `file` stays alive during that call, and the returned key holds copies.
Result<PublicKey> PublicKey::from_encoded_file(std::string_view base64_of_key_file) {
  const auto file = from_base64(trim_line(base64_of_key_file));
  if (file.empty()) return fail("La clé publique des mises à jour est illisible");
  return from_key_file(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
}

Result<Signature> Signature::parse(std::string_view signature_file) {
  const auto lines = lines_of(signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return fail(std::string(kUnreadableSignature));
  }
  const auto raw = from_base64(lines[1]);
  // 74 is 2 letters, 8 bytes of key id and 64 of signature. The second letter's case selects what
  // was signed, and is kept as `prehashed`.
  if (raw.size() != 74 || raw[0] != 'E' || (raw[1] != 'D' && raw[1] != 'd')) {
    return fail(std::string(kUnreadableSignature));
  }
  const auto global = from_base64(lines[3]);
  if (global.size() != 64) return fail(std::string(kUnreadableSignature));
  Signature out;
  out.prehashed = raw[1] == 'D';
  std::copy(raw.begin() + 2, raw.begin() + 10, out.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global.begin(), global.end(), out.global_signature.begin());
  return out;
}

// Splits on tabs and keeps what follows "file:", so "timestamp:1\tfile:a.tar.gz\thashed" gives
// "a.tar.gz". With no such field the result is empty.
std::optional<std::string> signed_file_name(std::string_view trusted_comment) {
  std::optional<std::string> found;
  while (!trusted_comment.empty()) {
    const auto tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with("file:")) {
      // Two names would leave the choice to whoever wrote the comment.
      if (found) return std::nullopt;
      found = std::string(field.substr(5));
    }
    if (tab == std::string_view::npos) break;
    trusted_comment.remove_prefix(tab + 1);
  }
  return found;
}

Status verify_file(const std::filesystem::path& file, std::string_view signature_file, const PublicKey& key,
                   std::uintmax_t legacy_size_limit) {
  if (!sodium_ready()) return fail("La vérification des signatures n'a pas pu démarrer (libsodium)");
  auto signature = Signature::parse(signature_file);
  if (!signature) return std::unexpected(signature.error());
  // Comparing ids only gives a clearer message for a wrong key; the proof lies in the signature
  // checks below, which use the key itself.
  if (signature->key_id != key.key_id) {
    return fail("La mise à jour est signée par une autre clé (" + key_id_text(signature->key_id) +
                ") que celle de cette version (" + key_id_text(key.key_id) + ")");
  }

  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("L'archive de la mise à jour est introuvable");
  std::vector<std::uint8_t> message;
  if (signature->prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(1 << 16);
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // tells how much arrived. A file of 100000 bytes is hashed as 65536, then 34464.
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto got = in.gcount();
      if (got > 0) {
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(got));
      }
    }
    if (in.bad()) return fail("L'archive de la mise à jour n'a pas pu être lue");
    // From here the digest is the message. Its length must equal the one given to init, since
    // BLAKE2b mixes the output length into the hash.
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, message.data(), message.size());
  } else {
    std::error_code error;
    // The size is checked before the buffer is allocated, and the count read is compared with it
    // so that a file cut short meanwhile is noticed.
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > legacy_size_limit) return fail("L'archive de la mise à jour est trop grande pour sa signature");
    message.resize(size);
    in.read(reinterpret_cast<char*>(message.data()), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size)
      return fail("L'archive de la mise à jour n'a pas pu être lue");
  }
  if (crypto_sign_verify_detached(signature->signature.data(), message.data(), message.size(), key.key.data()) != 0) {
    return fail("La signature ne correspond pas à l'archive de la mise à jour");
  }
  // The second signature covers the 64 signature bytes followed directly by the comment text,
  // without its "trusted comment: " label. This ties the comment to this very signature, so one
  // taken from another release does not verify.
  std::vector<std::uint8_t> global_message(signature->signature.begin(), signature->signature.end());
  global_message.insert(global_message.end(), signature->trusted_comment.begin(), signature->trusted_comment.end());
  if (crypto_sign_verify_detached(signature->global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0) {
    return fail("Le commentaire de confiance de la mise à jour n'est pas signé par la clé attendue");
  }
  return {};
}

}  // namespace voxadeo::updater
