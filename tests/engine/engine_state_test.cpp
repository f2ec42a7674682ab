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
  const std::string old_id = engine->register_catch(old);
  // The sweep runs before insertion, so the old catch survives its own registration...
  ASSERT_TRUE(engine->take_catch(old_id));
  const std::string swept = engine->register_catch(old);
  const std::string kept = engine->register_catch(
      PendingCatch{.url = "https://a.test/new", .caught_at = steady_clock::now()});
  EXPECT_EQ(kept.size(), 36u);
  EXPECT_FALSE(engine->take_catch(swept));  // ...and goes at the next one
  auto taken = engine->take_catch(kept);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->url, "https://a.test/new");
  EXPECT_FALSE(engine->take_catch(kept));
}

TEST_F(EngineFixture, PendingCatchesAreCappedTheOldestGoingFirst) {
  const auto now = steady_clock::now();
  std::vector<std::string> ids;
  // Registered out of age order: the cap drops by age, not by arrival.
  ids.push_back(engine->register_catch({.url = "https://a.test/second", .caught_at = now}));
  ids.push_back(
      engine->register_catch({.url = "https://a.test/first", .caught_at = now - seconds(1)}));
  for (size_t i = 2; i <= Engine::kMaxPendingCatches; ++i)
    ids.push_back(engine->register_catch(
        {.url = "https://a.test/later", .caught_at = now + milliseconds(i)}));
  EXPECT_EQ(engine->pending_catches(), Engine::kMaxPendingCatches);
  EXPECT_FALSE(engine->take_catch(ids[1]));
  EXPECT_TRUE(engine->take_catch(ids[0]));
  EXPECT_TRUE(engine->take_catch(ids.back()));
  // Many at once: unknown and repeated ids are passed over.
  EXPECT_EQ(engine->drop_catches({ids[2], "nope", ids[3], ids[2]}), 2u);
  EXPECT_FALSE(engine->take_catch(ids[3]));
  EXPECT_EQ(engine->pending_catches(), Engine::kMaxPendingCatches - 4);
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
