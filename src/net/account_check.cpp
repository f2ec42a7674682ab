/*
 * Judges a stored login by comparing two answers to the same link, one asked with the login and
 * one without it. check_site_account marks the row as checking, settles what it can without the
 * network, otherwise sends both requests through send_check_request and lets judge turn the pair
 * into a verdict. The verdict is written to the store before it is announced, because the
 * announcement reads the row back. account_recheck_task runs the same path in a loop over the
 * stored accounts.
 */
#include "net/account_check.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "net/accounts.hpp"
#include "net/site_login.hpp"
#include "net/timed_fetch.hpp"

namespace ovik {

namespace {

constexpr std::string_view kTooLong = "The site took too long to answer.";

struct Verdict {
  SiteAccountStatus status = SiteAccountStatus::Unchecked;
  std::optional<std::string> message;
};

// The answer with the login is read first; the other one only shows whether a good answer proves
// anything. With 200 and without 401 gives Valid. 200 both times stays Unchecked, because the link
// never asked for a login. 500 with the login is Unchecked whatever the other answer was.
Verdict judge(const SiteAccountRow& a, const std::variant<int, std::string>& with,
              const std::variant<int, std::string>& without) {
  if (auto* text = std::get_if<std::string>(&with)) return {SiteAccountStatus::Unchecked, *text};
  const int s = std::get<int>(with);
  if (s == 401 || s == 403)
    return {SiteAccountStatus::Invalid,
            a.auth_kind == SiteAuthKind::Basic
                ? "The site refused this user name and password."
                : "The site refused these cookies. Log in in the browser and send them "
                  "again."};
  const auto* plain = std::get_if<int>(&without);
  if (s < 400 && plain && (*plain == 401 || *plain == 403))
    return {SiteAccountStatus::Valid, std::nullopt};
  if (s >= 400) return {SiteAccountStatus::Unchecked, fmt::format("The site answered {}.", s)};
  if (!a.check_url)
    return {SiteAccountStatus::Unchecked,
            "The front page opens without a login, so OVIK can't tell. Add a test link that "
            "needs the login."};
  return {SiteAccountStatus::Unchecked,
          "The test link opens without a login too, so OVIK can't tell. Use a link that needs "
          "the login."};
}

}  // namespace

std::variant<int, std::string> send_check_request(const AccountCheckEnv& env, std::string_view link,
                                                  const RequestOptions& options) {
  auto url = parse_http_url(link);
  if (!url) return url.error().message();
  HttpRequest req;
  req.url = url->href();
  apply_request_options(req, options);
  // Set after the options are applied, so it replaces whatever range they may have put there.
  req.range = "0-0";

  auto fetched =
      fetch_head_within(env.http_client(), req, *env.clock, env.request_limit, env.start_thread);
  // Three layers are peeled off in turn: the outer error means the fetch could not be carried out,
  // an empty value inside means the time limit passed, and the innermost result holds the
  // request's own error or the head.
  if (!fetched) return fetched.error().message();
  if (!*fetched) return std::string(kTooLong);
  if (!**fetched) return (*fetched)->error().message();
  return (**fetched)->status;
}

Result<SiteAccountRow> check_site_account(const AccountCheckEnv& env, std::string_view id) {
  auto account = get_site_account(env.db, id);
  if (!account) return fail(account.error());
  const SiteAccountRow& a = *account;
  if (auto r = set_account_status(env.db, a.id, SiteAccountStatus::Checking, a.last_error, false);
      !r)
    return fail(r.error());
  emit_account_state(env.db, env.events, a.id);

  const std::string link = a.check_url ? *a.check_url : "https://" + a.host_pattern + "/";
  const auto url = parse_url(link);
  // True only when url parsed and has a host, which the last branch below relies on when it
  // dereferences url. For cookies on a link that is not secure, the branch before it tests the
  // same two things.
  const bool secure = url && url->host && is_secure_for_login(*url);

  Verdict verdict;
  // The verdicts that need no network come first, so expired cookies or a password bound for an
  // insecure link cause no request. Cookies whose valid_until equals the current time already
  // count as expired.
  if (a.auth_kind == SiteAuthKind::Cookies && a.valid_until && *a.valid_until <= now_ms()) {
    verdict = {SiteAccountStatus::Expired,
               "The cookies have expired. Log in in the browser and send them again."};
  } else if (a.auth_kind == SiteAuthKind::Basic && !secure) {
    verdict = {SiteAccountStatus::Unchecked,
               "OVIK only sends passwords over https. Use an https test link."};
  } else if (a.auth_kind == SiteAuthKind::Cookies && !secure &&
             (!url || !url->host || !site_login_of(a, *url).cookie_header)) {
    // Every cookie of the login is marked secure: none would go with this link.
    verdict = {SiteAccountStatus::Unchecked,
               "OVIK only sends these cookies over https. Use an https test link."};
  } else {
    // This account's own login, so that the verdict stored on it is about it.
    const RequestOptions with = merge_site_login(site_login_of(a, *url), {});
    // The bare request keeps the login's user agent, so a site that answers differently by browser
    // does not blur the comparison.
    RequestOptions without;
    without.user_agent = with.user_agent;
    // The two requests go side by side; when the second thread cannot start, one after the
    // other.
    std::variant<int, std::string> plain_answer;
    // The lambda writes plain_answer by reference. It is read only after the join, or after the
    // fallback has filled it on this thread, so the two threads do not touch it at the same time.
    auto plain = start_thread_with(env.start_thread,
                                   [&] { plain_answer = send_check_request(env, link, without); });
    const auto with_answer = send_check_request(env, link, with);
    if (plain)
      plain->join();
    else
      plain_answer = send_check_request(env, link, without);
    verdict = judge(a, with_answer, plain_answer);
  }

  if (auto r = set_account_status(env.db, a.id, verdict.status, verdict.message, true); !r)
    return fail(r.error());
  emit_account_state(env.db, env.events, a.id);
  return get_site_account(env.db, a.id);
}

void account_recheck_task(const AccountCheckEnv& env, Clock& clock, std::stop_token stop) {
  using namespace std::chrono_literals;
  if (!clock.sleep_for(60s, stop)) return;
  for (;;) {
    // Taken once per pass, so a long pass measures each account against the time it began. An
    // account checked exactly at the cutoff is left for a later pass.
    const int64_t cutoff = env.wall_clock->now_ms() - 86'400'000;
    // A list that cannot be read skips this pass; the task sleeps and tries again.
    if (auto accounts = list_site_accounts(env.db)) {
      for (const auto& a : *accounts) {
        // Tested between accounts, so a stop request lets the check in progress finish first.
        if (stop.stop_requested()) return;
        if (!a.enabled || a.status == SiteAccountStatus::Checking) continue;
        if (a.last_checked_at && *a.last_checked_at >= cutoff) continue;
        // A verdict that fails to store leaves the account "checking" until the store is next
        // opened; one that fails before keeps the last verdict, and a later pass tries again.
        if (auto checked = check_site_account(env, a.id); !checked)
          fmt::print(stderr, "site accounts: couldn't recheck {}: {}\n", a.host_pattern,
                     checked.error().message());
      }
    }
    if (!clock.sleep_for(3600s, stop)) return;
  }
}

}  // namespace ovik
