// The person's proxy choice: the ProxyConfig record kept as JSON in the setting "proxy", the
// proxy password sealed by the vault in "proxy_secret", the check of what was typed, and the
// records that cross to the front end (ProxyInput in, ProxyView out).
// The password never leaves this file in the clear except towards build_http_client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/vocabulary.hpp"

namespace ovik {

// How requests find their proxy: none at all (the environment ignored), the system's settings
// (the environment's), or the person's own.
enum class ProxyMode { None, System, Manual };

inline constexpr Vocabulary<ProxyMode, 3> kProxyModes{{{
    {ProxyMode::None, "none"},
    {ProxyMode::System, "system"},
    {ProxyMode::Manual, "manual"},
}}};

struct ProxyConfig {
  ProxyMode mode = ProxyMode::System;
  std::string url;  // manual: normalised ("http://" added); otherwise kept as typed
  std::string username;
  std::vector<std::string> bypass = {"localhost", "127.0.0.1"};

  bool operator==(const ProxyConfig&) const = default;
};

// The argument of proxy_save: the four fields of ProxyConfig and the password wish.
struct ProxyInput {
  std::string mode;  // the word as the page sent it: validate_proxy_config reads it
  std::string url;
  std::string username;
  std::vector<std::string> bypass;
  // Absent (or JSON null): keep the stored password; "": remove it; other text: replace it.
  std::optional<std::string> password;
};

struct ProxyView {
  ProxyConfig config;
  bool has_password = false;
  // False when the saved proxy could not be built at start-up and the default client runs
  // instead (until a proxy_save succeeds).
  bool in_use = true;
};

// Reads the mode word (exactly one of kProxyModes), trims, normalises and checks a typed
// configuration; fails with AppError::Other and a sentence for the person. Pure.
Result<ProxyConfig> validate_proxy_config(const ProxyInput& input);

// JSON forms, the mode as its word. The decoders refuse a value that is not of the record's form
// with an Other whose text names the record and the key; ProxyConfig's also refuses a mode word
// that is not exactly one of kProxyModes.
nlohmann::ordered_json proxy_config_to_json(const ProxyConfig& c);
nlohmann::ordered_json proxy_view_to_json(const ProxyView& v);
Result<ProxyConfig> proxy_config_from_json(const nlohmann::json& j);
Result<ProxyInput> proxy_input_from_json(const nlohmann::json& j);

// The stored setting "proxy" as text: compact JSON, keys in record order.
std::string encode_proxy_setting(const ProxyConfig& c);
// Reads a stored "proxy" text: the four keys required, other keys ignored; a key given twice, a
// mode word outside kProxyModes or anything but white space after the object makes it
// unreadable.
std::optional<ProxyConfig> decode_proxy_setting(std::string_view text);

}  // namespace ovik
