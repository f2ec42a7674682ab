// The front end compiled into this build: its page is there, and the page policy lists exactly
// the digests of the script bytes the program serves.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/asset_pack.hpp"
#include "shell/embedded_assets.hpp"

namespace ovik::shell {
namespace {

TEST(EmbeddedAssets, PolicyHashesAreTheServedScripts) {
  const app::EmbeddedAssets& assets = embedded_assets();
  ASSERT_TRUE(app::find_asset(assets, "/index.html"));
  ASSERT_TRUE(std::is_sorted(assets.entries.begin(), assets.entries.end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));

  std::vector<std::string> served;
  for (const auto& e : assets.entries) {
    auto r = app::serve_asset(assets, e.key);
    ASSERT_TRUE(r) << e.key;
    EXPECT_EQ(r->key, e.key);
    if (app::is_script_key(e.key)) {
      EXPECT_EQ(r->content_type, "text/javascript");
      served.push_back(app::script_hash(r->body));
    }
  }
  ASSERT_FALSE(served.empty());
  std::sort(served.begin(), served.end());
  std::vector<std::string> listed(assets.script_hashes.begin(), assets.script_hashes.end());
  EXPECT_EQ(listed, served);

  auto page = app::serve_asset(assets, "/index.html?window=progress&id=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
  for (const auto& h : served) EXPECT_NE(page->csp.find(h), std::string::npos) << h;
}

}  // namespace
}  // namespace ovik::shell
