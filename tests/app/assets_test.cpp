/*
 * Checks how packed assets are served: which table key a request path leads to, which content type
 * and security policy go with it, and what happens when the data is damaged or missing. Each test
 * but the last packs its own small table and asks serve_asset through a view of it, so damaging
 * one table can't affect another test.
 */
#include "app/assets.hpp"

#include <gtest/gtest.h>

#include "app/asset_pack.hpp"

namespace ovik::app {
namespace {

const std::string kPage = "<!doctype html><html lang=\"en\"><div id=\"root\"></div></html>";

// The entries cover the edge cases: a source map beside its script, an upper-case extension, a
// name with a space. The font's length is given because its bytes include NULs, which would
// otherwise end the string early.
PackedAssets small_table() {
  return pack_assets({
      {"/index.html", kPage},
      {"/assets/index-1a2b3c4d.js", "console.log(1)"},
      {"/assets/core-5e6f7a8b.js", "import(\"./lazy.js\")"},
      {"/assets/index-1a2b3c4d.js.map", "{\"version\":3}"},
      {"/assets/index-9f8e7d6c.css", "body{}"},
      {"/assets/inter-latin-wght-normal-00aa11bb.woff2", std::string("wOF2\0\1\0\0", 8)},
      {"/assets/icon.SVG", "<svg/>"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/about.html", "<p>about</p>"},
      {"/a b.txt", "spaced"},
  });
}

// Queries and fragments are ignored, escapes are decoded, and a path may leave out ".html" or
// "/index.html". Anything unmatched, even the malformed escape "/%zz", gets the main page rather
// than an error.
TEST(Assets, LookupFallsBackToThePage) {
  auto packed = small_table();
  auto view = packed.view();
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html?window=progress&id=0193", "/index.html"},
      {"/?window=progress&id=1#x", "/index.html"},
      {"/assets/index-1a2b3c4d.js", "/assets/index-1a2b3c4d.js"},
      {"/assets/index-1a2b3c4d.js?v=2", "/assets/index-1a2b3c4d.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/a%20b.txt", "/a b.txt"},
      {"/assets/index-00000000.js", "/index.html"},  // a mistyped asset
      {"/settings/deep/link", "/index.html"},
      {"/%zz", "/index.html"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(view.assets(), c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->key, c.key) << c.request;
  }
}

TEST(Assets, ContentTypesAndPolicyOnlyOnHtml) {
  auto packed = small_table();
  auto view = packed.view();
  struct Case {
    const char* request;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-1a2b3c4d.js", "text/javascript"},
      {"/assets/index-1a2b3c4d.js.map", "application/json"},
      {"/assets/index-9f8e7d6c.css", "text/css"},
      {"/assets/inter-latin-wght-normal-00aa11bb.woff2", "font/woff2"},
      {"/assets/icon.SVG", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(view.assets(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content_type, c.type) << c.request;
    // Comparing two booleans checks both directions: HTML must have a policy and other types must
    // not. The string_view makes this a text comparison, not one of pointers.
    EXPECT_EQ(r->csp.empty(), std::string_view(c.type) != "text/html") << c.request;
  }
  EXPECT_EQ(content_type_for("/x.ico", ""), "image/vnd.microsoft.icon");
  // Without an extension, the leading bytes decide the type, and unknown bytes get the generic
  // one.
  EXPECT_EQ(content_type_for("/noext", "\x89PNG..."), "image/png");
  EXPECT_EQ(content_type_for("/noext", "??"), "application/octet-stream");

  auto page = serve_asset(view.assets(), "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, kPage);
  // The two hashes belong to the table's two scripts, so editing either script's text in
  // small_table changes this string.
  EXPECT_EQ(page->csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "connect-src ipc: http://ipc.localhost; script-src 'self' "
            "'sha256-5rP0kXqI8lqSrx7z09G9hLTWTsJqiNKRHxowOCMJx8w=' "
            "'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='");
}

// A browser hashes the script it receives, so the listed hashes must match the decompressed bytes,
// not the packed ones.
TEST(Assets, EveryScriptHashIsTheDigestOfItsServedBytes) {
  auto packed = small_table();
  auto view = packed.view();
  std::vector<std::string> served;
  for (const auto& e : view.entries) {
    if (!is_script_key(e.key)) continue;
    auto r = serve_asset(view.assets(), e.key);
    ASSERT_TRUE(r);
    served.push_back(script_hash(r->body));
  }
  // The entries needn't come in hash order, while script_hashes is compared as a sorted list.
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, packed.script_hashes);
  EXPECT_EQ(served.size(), 2u) << "source maps are not scripts";
}

TEST(Assets, DamagedStreamIsAnError) {
  auto packed = small_table();
  auto& blob = packed.files.front().compressed;
  // Cut before the view is taken, so the view describes the shortened stream.
  blob.resize(blob.size() / 2);
  auto view = packed.view();
  EXPECT_FALSE(serve_asset(view.assets(), std::string(packed.files.front().key)));
  EXPECT_FALSE(brotli_inflate(nullptr, 0));
}

// Here the fallback page is missing as well, so even "/" has nothing to serve.
TEST(Assets, EmptyTableHasNoPage) {
  EmbeddedAssets none{};
  EXPECT_FALSE(serve_asset(none, "/"));
}

}  // namespace
}  // namespace ovik::app
