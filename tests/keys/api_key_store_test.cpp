// How the key operations turn the credential store's outcomes into the texts
// the commands answer, with a store whose every outcome can be chosen.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/api_key_store.hpp"

namespace voxadeo {
namespace {

// Stands in for the real store, whose outcomes a test can't choose. Left untouched, it opens,
// stores and deletes successfully, while a read answers not-found, because the void results start
// out as success. A test therefore sets only the outcome it is about.
struct ScriptedStore final : CredentialStore {
  // While this holds a text, every opening fails with it; the attempt is still counted and its
  // name recorded.
  std::optional<std::string> open_failure;
  CredentialResult<std::string> get_outcome = std::unexpected(CredentialError::not_found());
  CredentialResult<void> set_outcome;
  CredentialResult<void> delete_outcome;

  int opens = 0;
  std::vector<std::string> opened;  // "service/account"
  // Filled before the chosen outcome is returned, so a secret shows up here even when the write is
  // scripted to fail.
  std::vector<std::string> written;

  // Keeps a reference to the store instead of copying outcomes, so one changed after opening still
  // takes effect. The store must outlive its entries.
  struct Entry final : CredentialEntry {
    explicit Entry(ScriptedStore& s) : store(s) {}
    CredentialResult<std::string> get_password() override { return store.get_outcome; }
    CredentialResult<void> set_password(std::string_view secret) override {
      store.written.emplace_back(secret);
      return store.set_outcome;
    }
    CredentialResult<void> delete_credential() override { return store.delete_outcome; }
    ScriptedStore& store;
  };

  Result<std::unique_ptr<CredentialEntry>> open_entry(std::string_view service, std::string_view account) override {
    ++opens;
    opened.push_back(std::string(service) + "/" + std::string(account));
    if (open_failure) return fail(*open_failure);
    return std::make_unique<Entry>(*this);
  }
};

// Success becomes a plain text as well, so an operation that wrongly succeeds shows up as a
// readable mismatch in EXPECT_EQ rather than as access to an error that isn't there.
std::string failure_text(const Result<std::optional<std::string>>& r) { return r ? "<ok>" : r.error().message; }
std::string failure_text(const Status& r) { return r ? "<ok>" : r.error().message; }

TEST(ApiKeyStore, every_operation_opens_the_one_voxadeo_entry_afresh) {
  ScriptedStore store;
  store.get_outcome = std::string("sk-1");
  ASSERT_TRUE(store_api_key(store, "sk-1"));
  ASSERT_EQ(read_api_key(store).value(), "sk-1");
  ASSERT_EQ(read_api_key(store).value(), "sk-1");
  ASSERT_TRUE(delete_api_key(store));
  // One write, two reads and one deletion make four openings; an entry kept between calls would
  // give fewer.
  EXPECT_EQ(store.opens, 4);
  for (const auto& name : store.opened) EXPECT_EQ(name, "voxadeo/kairo_api_key");
}

TEST(ApiKeyStore, store_errors_become_the_french_texts_with_the_reason) {
  ScriptedStore store;
  // The three reasons differ, so an operation that reported another one's outcome would be
  // noticed.
  store.get_outcome = std::unexpected(CredentialError::other("access denied"));
  store.set_outcome = std::unexpected(CredentialError::other("collection is locked"));
  store.delete_outcome = std::unexpected(CredentialError::other("item is read-only"));

  EXPECT_EQ(failure_text(read_api_key(store)),
            "Impossible de lire la clé API depuis le coffre sécurisé: access denied");
  EXPECT_EQ(failure_text(store_api_key(store, "sk-1")),
            "Impossible d'enregistrer la clé API dans le coffre sécurisé: collection is locked");
  EXPECT_EQ(failure_text(delete_api_key(store)),
            "Impossible de supprimer la clé API du coffre sécurisé: item is read-only");
}

TEST(ApiKeyStore, a_missing_item_reads_as_no_key_and_deletes_as_success) {
  ScriptedStore store;
  store.delete_outcome = std::unexpected(CredentialError::not_found());
  auto key = read_api_key(store);
  ASSERT_TRUE(key) << key.error().message;
  // The outer result succeeds while the optional inside is empty: having no key is an answer, not
  // an error.
  EXPECT_FALSE(key->has_value());
  EXPECT_TRUE(delete_api_key(store));
}

TEST(ApiKeyStore, an_unusable_store_fails_every_operation_with_the_english_prefix) {
  ScriptedStore store;
  store.open_failure = "Could not connect: No such file or directory";
  // A failed opening gives the same text for all three operations, without the French sentence
  // that each puts before errors of the entry itself.
  const std::string want = "Secure credential store unavailable: Could not connect: No such file or directory";
  EXPECT_EQ(failure_text(read_api_key(store)), want);
  EXPECT_EQ(failure_text(store_api_key(store, "sk-1")), want);
  EXPECT_EQ(failure_text(delete_api_key(store)), want);
}

TEST(ApiKeyStore, blank_keys_are_refused_before_the_store_is_opened) {
  // The last two cases hold white space outside ASCII, which a test of single bytes for space, tab
  // and newline would let through.
  for (const std::string_view blank : {"", " ", "\n", " \t\r\n", "\u00a0\u2003\u3000", "\u0085\u2028"}) {
    ScriptedStore store;
    // If the blank check came after the opening, this text would appear in the answer instead of
    // the French refusal.
    store.open_failure = "must not be reached";
    EXPECT_EQ(failure_text(store_api_key(store, blank)), "La clé API ne peut pas être vide.") << blank;
    EXPECT_EQ(store.opens, 0) << blank;
  }
}

TEST(ApiKeyStore, the_stored_text_is_the_key_without_surrounding_unicode_white_space) {
  struct Case {
    std::string_view in, stored;
  };
  const Case cases[] = {
      {"sk-abc", "sk-abc"},
      {"  sk-abc  ", "sk-abc"},
      {"sk-abc\n", "sk-abc"},
      {"\t\u00a0sk abc\u3000\r\n", "sk abc"},
      {"\u200bsk-abc", "\u200bsk-abc"},  // zero width space is not white space
  };
  // A new store for each case keeps the written list to one item, and the size check guards the
  // index that follows. In the fourth case only the ends are trimmed: the space between "sk" and
  // "abc" stays.
  for (const auto& c : cases) {
    ScriptedStore store;
    ASSERT_TRUE(store_api_key(store, c.in)) << c.in;
    ASSERT_EQ(store.written.size(), 1u);
    EXPECT_EQ(store.written[0], c.stored) << c.in;
  }
}

}  // namespace
}  // namespace voxadeo
