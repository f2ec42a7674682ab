#include "app/commands/proxy.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "engine/engine.hpp"
#include "net/probe.hpp"
#include "net/proxy_settings.hpp"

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
  const std::string_view given = trim_unicode_space(text).empty() ? std::string_view(options.default_page) : text;
  auto url = parse_http_url(given);
  if (!url) return fail(url.error());
  const std::string url_secret = url->password;
  auto client = http_client_from_settings(db, options.http);
  if (!client) return fail(scrubbed(client.error(), url_secret));

  HttpRequest req;
  req.url = url->href();
  // The transfer runs on its own thread so that the limit can stop it wherever it waits.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<HttpResponseHead>> result;
  };
  auto shared = std::make_shared<Shared>();
  std::stop_source stop;
  std::thread worker([shared, req, c = std::move(*client), token = stop.get_token()] {
    auto head = c.fetch_head(req, token);
    std::lock_guard lock(shared->mu);
    shared->result = std::move(head);
    shared->cv.notify_all();
  });
  bool answered;
  {
    std::unique_lock lock(shared->mu);
    answered = shared->cv.wait_for(lock, options.answer_limit, [&] { return shared->result.has_value(); });
  }
  if (!answered) stop.request_stop();
  worker.join();
  if (!answered) return fail(AppError::network("no answer in 20 seconds"));
  const auto& head = *shared->result;
  const AppError login = AppError::other("The proxy wants a login: check the user name and password.");
  if (!head) {
    // A tunnel (https) that the proxy refuses fails in the client instead of answering. The
    // proxy asks for a login with 407, and some (tinyproxy) refuse wrong credentials with 401.
    const std::string& text = head.error().text();
    if (text.find("CONNECT tunnel failed, response 407") != std::string::npos ||
        text.find("CONNECT tunnel failed, response 401") != std::string::npos)
      return fail(login);
    return fail(scrubbed(head.error(), url_secret));
  }
  if (head->status == 407) return fail(login);
  return fmt::format("Works: {} answered {}.", url->host ? *url->host : "the site", head->status);
}

void register_proxy_commands(CommandTable& t) {
  using E = Managed<Engine>;
  t.add("proxy_get", Runs::Main, {},
        [](E e) { return proxy_view_to_json(proxy_get(*e->db(), e->http_client_slot())); });
  t.add("proxy_save", Runs::Main, {"input"}, [](ProxyInput input, E e) -> Result<nlohmann::ordered_json> {
    auto view = proxy_save(*e->db(), e->http_client_slot(), input);
    if (!view) return fail(view.error());
    return proxy_view_to_json(*view);
  });
  t.add("proxy_test", Runs::Network, {"url"},
        [](std::string url, E e) { return proxy_test(*e->db(), url); });
}

}  // namespace ovik::app
