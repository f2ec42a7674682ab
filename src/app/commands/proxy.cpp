#include "app/commands/proxy.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "engine/engine.hpp"
#include "net/probe.hpp"
#include "net/proxy_settings.hpp"
#include "net/timed_fetch.hpp"

namespace ovik::app {

namespace {

// The test address may carry a password of its own ("http://user:secret@host/"); no failure
// text repeats it.
std::string without_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

AppError scrubbed(const AppError& e, std::string_view secret) {
  const std::string clean = without_secret(e.text(), secret);
  if (clean == e.text()) return e;
  if (e.kind() == AppError::Kind::Network) return AppError::network(clean);
  if (e.kind() == AppError::Kind::Other) return AppError::other(clean);
  return e;
}

}  // namespace

Result<std::string> proxy_test(Db& db, std::string_view text, const ProxyTestOptions& options) {
  const std::string_view given =
      trim_unicode_space(text).empty() ? std::string_view(options.default_page) : text;
  auto url = parse_http_url(given);
  if (!url) return fail(url.error());
  const std::string url_secret = url->password;
  auto client = http_client_from_settings(db, options.http);
  if (!client) return fail(scrubbed(client.error(), url_secret));

  HttpRequest req;
  req.url = url->href();
  auto fetched =
      fetch_head_within(*client, req, *options.clock, options.answer_limit, options.start_thread);
  if (!fetched) return fail(fetched.error());
  if (!*fetched) return fail(AppError::network("no answer in 20 seconds"));
  const auto& head = **fetched;
  const AppError login =
      AppError::other("The proxy wants a login: check the user name and password.");
  if (!head) {
    // A tunnel (https) that the proxy refuses fails in the client instead of answering. The
    // proxy asks for a login with 407, and some (tinyproxy) refuse wrong credentials with 401.
    const std::string& text = head.error().text();
    constexpr std::string_view refused = "CONNECT tunnel failed, response ";
    if (const size_t at = text.find(refused); at != std::string::npos) {
      const std::string code = text.substr(at + refused.size(), 3);
      if (code == "407" || code == "401") return fail(login);
      // Any other answer to the tunnel is the proxy's own: it works, but it couldn't (or
      // wouldn't) reach the site, as on a network without internet beyond the proxy.
      return fail(AppError::network_sentence(fmt::format(
          "The proxy answered, but it couldn't reach the test site {} (it answered {}).",
          url->host ? *url->host : "", code)));
    }
    return fail(scrubbed(head.error(), url_secret));
  }
  if (head->status == 407) return fail(login);
  return fmt::format("Works: {} answered {}.", url->host ? *url->host : "the site", head->status);
}

void register_proxy_commands(CommandTable& t) {
  using E = Managed<Engine>;
  t.add("proxy_get", Runs::Main, {},
        [](E e) { return proxy_view_to_json(proxy_get(*e->db(), e->http_client_slot())); });
  t.add("proxy_save", Runs::Main, {"input"},
        [](ProxyInput input, E e) -> Result<nlohmann::ordered_json> {
          auto view = proxy_save(*e->db(), e->http_client_slot(), input);
          if (!view) return fail(view.error());
          return proxy_view_to_json(*view);
        });
  t.add("proxy_test", Runs::Network, {"url"}, [](std::string url, E e) {
    return proxy_test(*e->db(), url, {.clock = e->clock(), .start_thread = e->thread_starter()});
  });
}

}  // namespace ovik::app
