// The credential store on the Secret Service (gnome-keyring, KeePassXC ...) through libsecret.
// Entries carry the attributes "service" and "account" and are matched on those alone. Nothing
// here unlocks a keyring: a locked item or collection is reported, so no prompt can block a
// worker thread and a locked entry is never taken for an absent one.
// The D-Bus path calls are marked unstable but unchanged since libsecret 0.18. They ask the
// service itself whether a match is locked; item proxies answer from properties cached at
// creation, which go stale without a running main loop.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>

#include "platform/credential_store.hpp"

namespace ovik::platform {

namespace {

const SecretSchema kSchema = {"org.ovik.Credential",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

AppError take_error(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return AppError::other(std::move(text));
}

Result<GPtr<SecretService>> connect() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!service) return fail(take_error(err, "no Secret Service on the session bus"));
  return GPtr<SecretService>(service);
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override {
    auto svc = connect();
    if (!svc) return fail(svc.error());
    std::string s(service), a(account);
    GHashTable* attrs =
        secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr);
    GError* err = nullptr;
    // The service sorts the matches into unlocked and locked ones; only the former can be read.
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const bool searched = secret_service_search_for_dbus_paths_sync(
        svc->get(), &kSchema, attrs, nullptr, &unlocked, &locked, &err);
    g_hash_table_unref(attrs);
    const bool any_unlocked = unlocked && unlocked[0];
    const bool any_locked = locked && locked[0];
    std::string path = any_unlocked ? unlocked[0] : "";
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (!searched) return fail(take_error(err, "search failed"));
    if (!any_unlocked) {
      if (any_locked) return fail(AppError::other("the keyring is locked"));
      return std::optional<std::string>();
    }
    SecretValue* value =
        secret_service_get_secret_for_dbus_path_sync(svc->get(), path.c_str(), nullptr, &err);
    if (!value) return fail(take_error(err, "the entry's secret can't be loaded"));
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::optional<std::string> secret(std::string(bytes, len));
    secret_value_unref(value);
    return secret;
  }

  Status write(std::string_view service, std::string_view account,
               std::string_view secret) override {
    auto svc = connect();
    if (!svc) return fail(svc.error());
    GError* err = nullptr;
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        svc->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err));
    if (err) return fail(take_error(err, "no default keyring"));
    if (!collection) return fail(AppError::other("there is no default keyring"));
    if (secret_collection_get_locked(collection.get()))
      return fail(AppError::other("the keyring is locked"));

    std::string s(service), a(account), label = a + "." + s;
    GHashTable* attrs =
        secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr);
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    SecretItem* item = secret_item_create_sync(collection.get(), &kSchema, attrs, label.c_str(),
                                               value, SECRET_ITEM_CREATE_REPLACE, nullptr, &err);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (!item) return fail(take_error(err, "the entry can't be saved"));
    g_object_unref(item);
    return {};
  }
};

}  // namespace

CredentialStore& system_credential_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace ovik::platform
