// The Secret Service backend: one generic password item per service and
// account, found by those two attributes alone so that `secret-tool lookup
// service S account A` and other clients see the same item.

#include <libsecret/secret.h>

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "core/credential_store.hpp"

namespace voxadeo {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CancellablePtr = std::unique_ptr<GCancellable, ObjectUnref>;

// One GCancellable per store, cancelled by the caller's stop request, so that
// a closing window never waits on a credential-store call. Shared by the
// store and its entries; g_cancellable_cancel may be called from any thread.
class Cancellation {
 public:
  explicit Cancellation(std::stop_token stop)
      : cancellable_(g_cancellable_new()), on_stop_(std::move(stop), Cancel{cancellable_.get()}) {}
  [[nodiscard]] GCancellable* get() const { return cancellable_.get(); }

 private:
  struct Cancel {
    GCancellable* cancellable;
    void operator()() const noexcept { g_cancellable_cancel(cancellable); }
  };
  CancellablePtr cancellable_;
  std::stop_callback<Cancel> on_stop_;
};

// DONT_MATCH_NAME: searches use the two attributes only, not the schema name,
// so an item stored by another client with the same attributes is the same
// entry.
const SecretSchema kGenericPasswordSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

std::string message_of(const ErrorPtr& error) {
  return error && error->message ? error->message : "unknown Secret Service error";
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(ServicePtr service, std::shared_ptr<Cancellation> cancellation, std::string service_name,
                     std::string account)
      : service_(std::move(service)),
        cancellation_(std::move(cancellation)),
        service_name_(std::move(service_name)),
        account_(std::move(account)) {}

  CredentialResult<std::string> get_password() override {
    GError* raw = nullptr;
    const auto attributes = attributes_table();
    ValuePtr value(secret_service_lookup_sync(service_.get(), &kGenericPasswordSchema, attributes.get(),
                                              cancellation_->get(), &raw));
    const ErrorPtr error(raw);
    if (error) return std::unexpected(CredentialError::other(message_of(error)));
    if (!value) return std::unexpected(CredentialError::not_found());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    const std::string_view secret(bytes, length);
    if (!text::is_valid_utf8(secret)) {
      return std::unexpected(CredentialError::other("The stored secret is not valid UTF-8 text"));
    }
    return std::string(secret);
  }

  CredentialResult<void> set_password(std::string_view secret) override {
    GError* raw = nullptr;
    const auto attributes = attributes_table();
    const ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = service_name_ + ": " + account_;
    // Replaces an item with the same attributes rather than adding a second.
    const gboolean stored =
        secret_service_store_sync(service_.get(), &kGenericPasswordSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value.get(), cancellation_->get(), &raw);
    const ErrorPtr error(raw);
    if (!stored || error) return std::unexpected(CredentialError::other(message_of(error)));
    return {};
  }

  CredentialResult<void> delete_credential() override {
    GError* raw = nullptr;
    const auto attributes = attributes_table();
    const gboolean removed = secret_service_clear_sync(service_.get(), &kGenericPasswordSchema, attributes.get(),
                                                       cancellation_->get(), &raw);
    const ErrorPtr error(raw);
    if (error) return std::unexpected(CredentialError::other(message_of(error)));
    if (!removed) return std::unexpected(CredentialError::not_found());
    return {};
  }

 private:
  [[nodiscard]] AttributesPtr attributes_table() const {
    AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service_name_.c_str()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account_.c_str()));
    return table;
  }

  ServicePtr service_;
  std::shared_ptr<Cancellation> cancellation_;
  std::string service_name_;
  std::string account_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::stop_token stop) : cancellation_(std::make_shared<Cancellation>(std::move(stop))) {}

  Result<std::unique_ptr<CredentialEntry>> open_entry(std::string_view service, std::string_view account) override {
    // Opening a session talks to the service, so an unreachable bus or a bus
    // without any Secret Service fails here rather than at the first read.
    GError* raw = nullptr;
    ServicePtr connection(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellation_->get(), &raw));
    const ErrorPtr error(raw);
    if (!connection || error) return fail(message_of(error));
    return std::make_unique<SecretServiceEntry>(std::move(connection), cancellation_, std::string(service),
                                                std::string(account));
  }

 private:
  std::shared_ptr<Cancellation> cancellation_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::stop_token stop) {
  return std::make_unique<SecretServiceStore>(std::move(stop));
}

}  // namespace voxadeo
