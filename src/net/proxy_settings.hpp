// The saved proxy choice: the settings "proxy" (the ProxyConfig as compact JSON) and
// "proxy_secret" (the password sealed by the vault, standard Base64, "" once removed), the
// client built from them, and the bodies of the proxy commands. Each setting read or write
// takes the store lock for its one statement; nothing here holds a lock across statements or
// across a client build.
#pragma once

#include "core/error.hpp"
#include "net/http.hpp"
#include "net/proxy.hpp"
#include "store/db.hpp"

namespace ovik {

// The stored configuration, or the default one when "proxy" is missing or unreadable.
ProxyConfig load_proxy_config(Db& db);

// True when "proxy_secret" is a JSON string of at least one character.
bool proxy_password_stored(Db& db);

// Validates, seals and stores the password wish (when one was given), then stores the
// configuration. The two writes are separate statements: a failure of the second leaves the
// new password stored. Returns the view read back from the store.
Result<ProxyView> save_proxy_settings(Db& db, const ProxyInput& input);

// The client of the saved settings. A password that cannot be decoded or opened counts as no
// password and is not reported; only build_http_client's "Proxy: ..." failures come back.
Result<HttpClient> http_client_from_settings(Db& db, const HttpLimits& limits = {});

// proxy_get: the stored view; "inUse" false while the slot runs the fallback client because
// the saved proxy could not be built at start-up.
ProxyView proxy_get(Db& db, const HttpClientSlot& slot);

// proxy_save: validate; build a trial client with the typed password (nothing is saved when it
// fails); save; build the client from the saved settings (on failure the settings stay saved
// and the old client stays in use) and make it the shared one.
Result<ProxyView> proxy_save(Db& db, HttpClientSlot& slot, const ProxyInput& input,
                             const HttpLimits& limits = {});

}  // namespace ovik
