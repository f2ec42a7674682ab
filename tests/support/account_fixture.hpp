// Helpers for the site account tests: a sink that records events, and accounts stored with their
// secrets sealed the way the application seals them.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/event_sink.hpp"
#include "store/site_accounts.hpp"
#include "store/vault.hpp"

namespace ovik::test {

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), payload);
  }
  // Returns a copy made under the lock, so a test can walk it while other threads go on emitting.
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Mutable so that the const events() can lock it.
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

struct AccountSpec {
  std::string id;
  std::string host;
  SiteAuthKind kind = SiteAuthKind::Basic;  // Basic: username/secret; Cookies: secret is the header
  std::string username = {};
  std::string secret = "pw";
  SiteAccountStatus status = SiteAccountStatus::Unchecked;
  bool enabled = true;
  std::optional<std::string> check_url = {};
  std::optional<std::string> user_agent = {};
  std::optional<int64_t> valid_until = {};
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, so the
// calling test runs on unless it checks for the failure itself.
inline void add_account(Db& db, const AccountSpec& s) {
  SiteAccountWrite w;
  w.id = s.id;
  w.host_pattern = s.host;
  w.auth_kind = s.kind;
  // The user name of a Cookies spec is dropped. Its sealed secret goes to cookies_enc, while a
  // Basic one goes to secret_enc.
  w.username = s.kind == SiteAuthKind::Basic ? s.username : "";
  auto sealed = seal_secret(s.secret);
  // Must come before `sealed` is dereferenced below.
  ASSERT_TRUE(sealed);
  (s.kind == SiteAuthKind::Basic ? w.secret_enc : w.cookies_enc) = *sealed;
  w.enabled = s.enabled;
  w.check_url = s.check_url;
  w.user_agent = s.user_agent;
  w.valid_until = s.valid_until;
  auto r = upsert_site_account(db, w);
  ASSERT_TRUE(r) << r.error().message();
  // The write above sets no status, so one other than Unchecked takes a second call, made once the
  // row exists.
  if (s.status != SiteAccountStatus::Unchecked) {
    ASSERT_TRUE(set_account_status(db, s.id, s.status, std::nullopt, false));
  }
}

}  // namespace ovik::test
