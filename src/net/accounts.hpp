// Site accounts as the rest of the application sees them: the SiteAccount record that leaves
// the core (never the password, cookies or user agent), how a typed site becomes the stored host,
// which hosts an account covers, and the "account:state" event. Pure apart from
// emit_account_state, which reads the store; nothing here touches the network.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "store/db.hpp"
#include "store/site_accounts.hpp"

namespace ovik {

// {"id", "host", "username", "authKind", "status", "validUntil", "enabled", "lastCheckedAt",
// "lastError", "checkUrl", "hasSecret", "createdAt"}: every key present, null for an absent value.
// The ordered form keeps this order (command results); the plain form sorts the keys (events).
void to_json(nlohmann::ordered_json& j, const SiteAccountRow& a);
void to_json(nlohmann::json& j, const SiteAccountRow& a);

// The bare lower-case host of a typed site ("https://User@Example.com:8080/x" -> "example.com"):
// scheme, path, user part, port, leading "*." and dots, trailing dots dropped. Refused (code
// "other") unless it is 1 to 253 bytes of ASCII letters, digits, "-" and "." holding a dot, or
// is "localhost".
Result<std::string> normalize_site_host(std::string_view text);

// Whether an account stored for `domain` (already normalised) covers `host`: the host, ASCII
// lower-cased and without trailing dots, is the domain or lies under it.
bool host_in_domain(std::string_view domain, std::string_view host);

// `s` with its ASCII letters in lower case; other bytes as they are.
std::string ascii_lower(std::string_view s);

// Sends "account:state" with the account as it is stored now; an account that cannot be read
// sends nothing. Never fails towards the caller.
void emit_account_state(Db& db, EventSink& events, std::string_view account_id);

}  // namespace ovik
