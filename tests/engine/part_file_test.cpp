#include "engine/part_file.hpp"

#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace ovik {
namespace {

using namespace std::chrono_literals;

TEST(PartFileShare, FlushesAskedForDuringAFlushShareTheNextOne) {
  PartFileShare share;
  std::promise<void> first_running, release_first;
  auto release = release_first.get_future().share();
  std::atomic<int> flushes{0};
  std::atomic<bool> second_ended{false};

  std::thread first([&] {
    EXPECT_EQ(share.flush([&] {
      ++flushes;
      first_running.set_value();
      release.wait();
      return 0;
    }),
              0);
  });
  first_running.get_future().wait();
  // Both ask while the first flush runs: it may have begun before their writes, so neither may
  // return with it; one more flush covers them both.
  auto later = [&] {
    return share.flush([&] {
      ++flushes;
      second_ended = true;
      return 0;
    });
  };
  auto a = std::async(std::launch::async, later);
  auto b = std::async(std::launch::async, later);
  EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout);
  release_first.set_value();
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
  first.join();
  EXPECT_TRUE(second_ended);
  EXPECT_EQ(flushes, 2);
}

TEST(PartFileShare, AFailedFlushFailsEveryLaterOne) {
  PartFileShare share;
  EXPECT_EQ(share.flush([] { return EIO; }), EIO);
  int calls = 0;
  // The pages that failed may be gone from the cache: a later success would prove nothing.
  EXPECT_EQ(share.flush([&] {
    ++calls;
    return 0;
  }),
            EIO);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace ovik
