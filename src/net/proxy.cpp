/*
 * Turns proxy settings between three forms: what a person typed, the checked ProxyConfig, and
 * JSON. Both JSON decoders go through config_from, which reads the shared fields with field_of and
 * stops at the first bad one. Trimming and address checks happen in validate_proxy_config alone,
 * so a ProxyConfig decoded from JSON has had its mode word checked but not its address. Nothing
 * here keeps state, and problems come back as return values.
 */
#include "net/proxy.hpp"

#include <fmt/format.h>

#include "core/json_reader.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"

namespace ovik {
namespace {

constexpr size_t kMaxBypassEntries = 100;

// next_scalar moves `pos` on by itself, so the loop has no step of its own. Going by whole
// characters also finds white space that takes several bytes in UTF-8.
bool has_unicode_space(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    if (is_unicode_space(next_scalar(s, pos))) return true;
  }
  return false;
}

Status check_manual_url(std::string& url) {
  if (url.empty())
    return fail(AppError::other("Type the proxy's address, like socks5://127.0.0.1:1080."));
  if (url.find("://") == std::string::npos) url = "http://" + url;
  const auto parsed = parse_url(url);
  if (!parsed) return fail(AppError::other(fmt::format("\"{}\" isn't a proxy address.", url)));
  const std::string& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return fail(AppError::other("The proxy must be http://, https://, socks5:// or socks5h://."));
  }
  // The parser drops a port equal to the scheme's default; only http and https have one.
  const bool has_port = parsed->port.has_value() || scheme == "http" || scheme == "https";
  if (!parsed->host || parsed->host->empty() || !has_port) {
    return fail(AppError::other("Add the proxy's port, like :8080."));
  }
  // The address is written out as it stands by proxy_config_to_json, so a password left inside it
  // would bypass the separate password field of ProxyInput.
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return fail(
        AppError::other("Put the user name and password in their own boxes, not in the address."));
  }
  return {};
}

// Declared without a body: a field type works only once it has its own specialisation below.
template <typename T>
std::expected<T, std::string> field_of(const nlohmann::json& j, const char* record,
                                       const char* key);

template <>
std::expected<std::string, std::string> field_of(const nlohmann::json& j, const char* record,
                                                 const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return std::unexpected(fmt::format("{}: missing field `{}`", record, key));
  if (!it->is_string()) {
    return std::unexpected(
        fmt::format("{}: field `{}` must be a string, not {}", record, key, it->type_name()));
  }
  return it->get<std::string>();
}

template <>
std::expected<std::vector<std::string>, std::string> field_of(const nlohmann::json& j,
                                                              const char* record, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return std::unexpected(fmt::format("{}: missing field `{}`", record, key));
  if (!it->is_array()) {
    return std::unexpected(fmt::format("{}: field `{}` must be a list of strings, not {}", record,
                                       key, it->type_name()));
  }
  std::vector<std::string> out;
  // One wrong item refuses the whole list, so ["a", 1] is an error and not a list of one.
  for (const auto& item : *it) {
    if (!item.is_string()) {
      return std::unexpected(fmt::format("{}: field `{}` must hold strings only, not {}", record,
                                         key, item.type_name()));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The four fields of both records, the mode as its word.
struct ConfigFields {
  std::string mode, url, username;
  std::vector<std::string> bypass;
};

// The mode stays a plain word because the callers differ: proxy_config_from_json refuses an
// unknown one at once, proxy_input_from_json passes it on for validate_proxy_config to judge.
// Other keys are ignored here, which lets an input carry its password in the same object.
std::expected<ConfigFields, std::string> config_from(const nlohmann::json& j, const char* record) {
  // Without this check an array or a number would be reported as a missing `mode` field, since
  // find on a value that is no object finds nothing.
  if (!j.is_object())
    return std::unexpected(fmt::format("{}: expected an object, not {}", record, j.type_name()));
  auto mode = field_of<std::string>(j, record, "mode");
  if (!mode) return std::unexpected(mode.error());
  auto url = field_of<std::string>(j, record, "url");
  if (!url) return std::unexpected(url.error());
  auto username = field_of<std::string>(j, record, "username");
  if (!username) return std::unexpected(username.error());
  auto bypass = field_of<std::vector<std::string>>(j, record, "bypass");
  if (!bypass) return std::unexpected(bypass.error());
  return ConfigFields{std::move(*mode), std::move(*url), std::move(*username), std::move(*bypass)};
}

}  // namespace

Result<ProxyConfig> validate_proxy_config(const ProxyInput& input) {
  const auto mode = kProxyModes.parse(input.mode);
  if (!mode) return fail(AppError::other("Unknown proxy mode."));
  ProxyConfig out;
  out.mode = *mode;
  out.url = std::string(trim_unicode_space(input.url));
  out.username = std::string(trim_unicode_space(input.username));
  out.bypass.clear();
  for (const auto& entry : input.bypass) {
    const auto trimmed = trim_unicode_space(entry);
    if (!trimmed.empty()) out.bypass.emplace_back(trimmed);
  }

  // In the other modes the address is kept unchecked, so a half-typed one does not block choosing
  // "none" or "system".
  if (out.mode == ProxyMode::Manual) {
    if (auto ok = check_manual_url(out.url); !ok) return fail(ok.error());
  }
  for (const auto& entry : out.bypass) {
    const bool range_without_dot =
        entry.find('/') != std::string::npos && entry.find('.') == std::string::npos;
    if (has_unicode_space(entry) || range_without_dot) {
      return fail(AppError::other(
          "Each address that skips the proxy must be a host, *.domain or an IP range."));
    }
  }
  // Counted after blank entries were dropped, so 100 addresses and some blank ones pass while 101
  // addresses fail. Duplicates count separately.
  if (out.bypass.size() > kMaxBypassEntries) {
    return fail(AppError::other("Up to 100 addresses can skip the proxy."));
  }
  return out;
}

// ordered_json keeps keys in the order they are assigned, so reordering these lines changes the
// stored text.
nlohmann::ordered_json proxy_config_to_json(const ProxyConfig& c) {
  nlohmann::ordered_json j;
  j["mode"] = std::string(kProxyModes.text(c.mode));
  j["url"] = c.url;
  j["username"] = c.username;
  j["bypass"] = c.bypass;
  return j;
}

// Builds on the config's JSON, so the two extra keys sit beside `mode` and `url`, not around a
// nested object.
nlohmann::ordered_json proxy_view_to_json(const ProxyView& v) {
  nlohmann::ordered_json j = proxy_config_to_json(v.config);
  j["hasPassword"] = v.has_password;
  j["inUse"] = v.in_use;
  return j;
}

Result<ProxyConfig> proxy_config_from_json(const nlohmann::json& j) {
  auto fields = config_from(j, "ProxyConfig");
  if (!fields) return fail(AppError::other(fields.error()));
  const auto mode = kProxyModes.parse(fields->mode);
  if (!mode)
    return fail(AppError::other(fmt::format(
        "ProxyConfig: field `mode` must be \"none\", \"system\" or \"manual\", not \"{}\"",
        fields->mode)));
  return ProxyConfig{*mode, std::move(fields->url), std::move(fields->username),
                     std::move(fields->bypass)};
}

Result<ProxyInput> proxy_input_from_json(const nlohmann::json& j) {
  auto config = config_from(j, "ProxyInput");
  if (!config) return fail(AppError::other(config.error()));
  ProxyInput in{std::move(config->mode), std::move(config->url), std::move(config->username),
                std::move(config->bypass), std::nullopt};
  // A missing key and null both leave the password unset, which means keep. An empty string must
  // stay distinct from them, because it means remove.
  if (const auto it = j.find("password"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return fail(AppError::other(fmt::format(
          "ProxyInput: field `password` must be a string or null, not {}", it->type_name())));
    }
    in.password = it->get<std::string>();
  }
  return in;
}

std::string encode_proxy_setting(const ProxyConfig& c) {
  return proxy_config_to_json(c).dump();
}

// Every failure becomes nullopt without a reason; load_proxy_config answers that with the default
// configuration.
std::optional<ProxyConfig> decode_proxy_setting(std::string_view text) {
  const auto j = parse_json_bounded(text, {.refuse_duplicate_keys = true});
  if (!j) return std::nullopt;
  auto config = proxy_config_from_json(*j);
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace ovik
