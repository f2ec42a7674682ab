/*
 * Keeps the proxy choice in two settings and builds the HTTP client from them. Reading is lenient:
 * an unreadable configuration becomes the default and an unusable password becomes none.
 * proxy_save is strict about order: trial build, store, build from the store, and only then the
 * swap into the shared slot.
 */
#include "net/proxy_settings.hpp"

#include <nlohmann/json.hpp>

#include "store/settings.hpp"
#include "store/vault.hpp"

namespace ovik {
namespace {

constexpr std::string_view kProxyKey = "proxy";
constexpr std::string_view kSecretKey = "proxy_secret";

// The stored text is Base64 around the sealed bytes, so it is decoded first and unsealed second; a
// failure at either step looks the same as no password.
std::optional<std::string> stored_password(Db& db) {
  const auto text = setting_string(db, kSecretKey);
  if (!text || text->empty()) return std::nullopt;
  const auto sealed = base64_decode(*text);
  if (!sealed) return std::nullopt;
  auto clear = unseal_secret(*sealed);
  if (!clear) return std::nullopt;
  return std::move(*clear);
}

}  // namespace

ProxyConfig load_proxy_config(Db& db) {
  const auto text = setting_json(db, kProxyKey);
  if (!text) return ProxyConfig{};
  return decode_proxy_setting(*text).value_or(ProxyConfig{});
}

// Looks only at whether text is stored and opens nothing, so it can be true where stored_password
// finds no usable password.
bool proxy_password_stored(Db& db) {
  const auto text = setting_string(db, kSecretKey);
  return text && !text->empty();
}

Result<ProxyView> save_proxy_settings(Db& db, const ProxyInput& input) {
  auto config = validate_proxy_config(input);
  if (!config) return fail(config.error());
  // No password given leaves the stored one alone. An empty one stores "", which both readers
  // above take as none.
  if (input.password) {
    std::string stored;
    if (!input.password->empty()) {
      auto sealed = seal_secret(*input.password);
      if (!sealed) return fail(sealed.error());
      stored = base64_encode(*sealed);
    }
    if (auto ok = set_setting(db, kSecretKey, nlohmann::json(stored).dump()); !ok) {
      return fail(ok.error());
    }
  }
  if (auto ok = set_setting(db, kProxyKey, encode_proxy_setting(*config)); !ok) {
    return fail(ok.error());
  }
  return ProxyView{load_proxy_config(db), proxy_password_stored(db), true};
}

Result<HttpClient> http_client_from_settings(Db& db, const HttpLimits& limits) {
  return build_http_client(load_proxy_config(db), stored_password(db), limits);
}

ProxyView proxy_get(Db& db, const HttpClientSlot& slot) {
  return ProxyView{load_proxy_config(db), proxy_password_stored(db), !slot.saved_proxy_error()};
}

Result<ProxyView> proxy_save(Db& db, HttpClientSlot& slot, const ProxyInput& input,
                             const HttpLimits& limits) {
  // The trial sees only a password typed now. One kept from before first takes part in the second
  // build, which reads it from the store.
  std::optional<std::string> trial_password;
  if (input.password && !input.password->empty()) trial_password = *input.password;
  auto config = validate_proxy_config(input);
  if (!config) return fail(config.error());
  if (auto trial = build_http_client(*config, std::move(trial_password), limits); !trial) {
    return fail(trial.error());
  }
  auto view = save_proxy_settings(db, input);
  if (!view) return fail(view.error());
  auto client = http_client_from_settings(db, limits);
  if (!client) return fail(client.error());
  // Reached only after both builds and the save succeeded; each earlier return leaves the slot's
  // client as it was.
  slot.set(std::move(*client));
  view->in_use = true;
  return view;
}

}  // namespace ovik
