// Reading minisign keys and signatures: what the update document or the
// build carries, down to empty texts.

#include <gtest/gtest.h>

#include <string>

#include "updater/minisign.hpp"

namespace voxadeo::updater {
namespace {

// Empty texts and empty base64 lines are refused with the reader's message
// (libsodium is never handed the null buffer an empty one gives).
TEST(MinisignReading, empty_or_blank_keys_and_signatures_are_refused_with_a_message) {
  const std::string texts[] = {"", "\n", "untrusted comment: k\n", "untrusted comment: k\n\n",
                               "untrusted comment: s\n\ntrusted comment: t\n\n"};
  for (const auto& text : texts) {
    const auto key = PublicKey::from_key_file(text);
    ASSERT_FALSE(key.has_value()) << text;
    EXPECT_EQ(key.error().message, "La clé publique des mises à jour est illisible") << text;
    const auto encoded = PublicKey::from_encoded_file(text);
    ASSERT_FALSE(encoded.has_value()) << text;
    EXPECT_EQ(encoded.error().message, "La clé publique des mises à jour est illisible") << text;
    const auto signature = Signature::parse(text);
    ASSERT_FALSE(signature.has_value()) << text;
    EXPECT_EQ(signature.error().message, "La signature de la mise à jour est illisible") << text;
  }
}

}  // namespace
}  // namespace voxadeo::updater
