#include "engine/engine.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"

namespace ovik {
namespace {

using namespace std::chrono;

TEST(EngineState, CatchExpiresAfterAnHourOnly) {
  const auto t0 = steady_clock::now();
  struct Case {
    milliseconds age;
    bool expired;
  };
  for (auto c : {Case{milliseconds(3599900), false}, Case{milliseconds(3600000), true},
                 Case{milliseconds(0), false}}) {
    PendingCatch p{.url = "https://a.test/f", .caught_at = t0};
    EXPECT_EQ(Engine::catch_expired(p, t0 + c.age), c.expired) << c.age.count();
  }
}

TEST_F(EngineFixture, RegisteringACatchSweepsOldOnesAndTakeRemoves) {
  PendingCatch old{.url = "https://a.test/old", .caught_at = steady_clock::now() - hours(2)};
  const std::string old_id = engine->register_catch(old).value();
  // The sweep runs before insertion, so the old catch survives its own registration...
  ASSERT_TRUE(engine->take_catch(old_id));
  const std::string swept = engine->register_catch(old).value();
  const std::string kept = engine
                               ->register_catch(PendingCatch{.url = "https://a.test/new",
                                                             .caught_at = steady_clock::now()})
                               .value();
  EXPECT_EQ(kept.size(), 36u);
  EXPECT_FALSE(engine->take_catch(swept));  // ...and goes at the next one
  auto taken = engine->take_catch(kept);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->url, "https://a.test/new");
  EXPECT_FALSE(engine->take_catch(kept));
}

// A catch may be the one the person is looking at: past the cap the newest hand-over is
// refused with a sentence (a page's links as far as they don't fit), and no waiting catch is
// dropped to make room.
TEST_F(EngineFixture, PastTheCapTheNewestHandOverIsRefusedAndNoWaitingCatchGoes) {
  const auto now = clock->now();
  std::vector<PendingCatch> many;
  for (size_t i = 0; i < Engine::kMaxPendingCatches; ++i)
    many.push_back({.url = "https://a.test/" + std::to_string(i), .caught_at = now});
  const std::vector<std::string> ids = engine->register_catches(std::move(many));
  ASSERT_EQ(ids.size(), Engine::kMaxPendingCatches);

  auto refused = engine->register_catch({.url = "https://a.test/newest", .caught_at = now});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), Engine::kTooManyCatches);
  EXPECT_EQ(engine->pending_catches(), Engine::kMaxPendingCatches);
  auto oldest = engine->take_catch(ids.front());
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->url, "https://a.test/0");
  // Room for one: of a page's two links the first waits, the second is turned away.
  const auto page = engine->register_catches({{.url = "https://a.test/x", .caught_at = now},
                                              {.url = "https://a.test/y", .caught_at = now}});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(engine->take_catch(page.front())->url, "https://a.test/x");
  EXPECT_TRUE(engine->register_catch({.url = "https://a.test/fits", .caught_at = now}));
  EXPECT_TRUE(engine->register_catches({{.url = "https://a.test/z", .caught_at = now}}).empty());

  // Many at once: unknown and repeated ids are passed over.
  EXPECT_EQ(engine->drop_catches({ids[2], "nope", ids[3], ids[2]}), 2u);
  EXPECT_FALSE(engine->take_catch(ids[3]));
  EXPECT_EQ(engine->pending_catches(), Engine::kMaxPendingCatches - 2);
  // An hour on, the old ones expire at the next hand-over, which makes room.
  clock->advance(hours(1));
  EXPECT_TRUE(engine->register_catch({.url = "https://a.test/later", .caught_at = clock->now()}));
  EXPECT_EQ(engine->pending_catches(), 1u);
}

TEST_F(EngineFixture, CookiesAreReplacedAndEmptyOrNoneRemoves) {
  engine->set_download_cookies("d1", "a=1");
  engine->set_download_cookies("d1", "b=2");
  EXPECT_EQ(engine->download_cookies("d1"), "b=2");
  engine->set_download_cookies("d1", "");
  EXPECT_FALSE(engine->download_cookies("d1"));
  engine->set_download_cookies("d1", "c=3");
  engine->set_download_cookies("d1", std::nullopt);
  EXPECT_FALSE(engine->download_cookies("d1"));
}

}  // namespace
}  // namespace ovik
