#include "engine/part_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace ovik {
namespace {

using namespace std::chrono_literals;

// A sync function whose first call blocks until released; counts every call.
struct HeldFirstFlush {
  std::promise<void> first_running, release_first;
  std::shared_future<void> release = release_first.get_future().share();
  std::atomic<int> calls{0};
  PartFileShare::SyncFn fn() {
    return [this](int) {
      if (calls++ == 0) {
        first_running.set_value();
        release.wait();
      }
      return 0;
    };
  }
};

TEST(PartFileShare, FlushesAskedForDuringAFlushShareTheNextOne) {
  HeldFirstFlush held;
  PartFileShare share(held.fn());
  std::thread first([&] { EXPECT_EQ(share.flush(0), 0); });
  held.first_running.get_future().wait();
  // Both ask while the first flush runs: it may have begun before their writes, so neither may
  // return with it; one more flush covers them both.
  auto a = std::async(std::launch::async, [&] { return share.flush(0); });
  auto b = std::async(std::launch::async, [&] { return share.flush(0); });
  // Both have asked before the release, and neither can have returned while the first flush
  // is held.
  EXPECT_TRUE(share.wait_flush_waiters(2, 20s));
  EXPECT_EQ(a.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(b.wait_for(0s), std::future_status::timeout);
  held.release_first.set_value();
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
  first.join();
  EXPECT_EQ(held.calls, 2);
}

TEST(PartFileShare, AFlushAskedForLaterIsMetOnlyByOneThatBeganAfterIt) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HeldFirstFlush held;
  std::atomic<int> durable_calls{0};
  {
    PartFileShare share(held.fn());
    std::thread first([&] { EXPECT_EQ(share.flush(fd), 0); });
    held.first_running.get_future().wait();
    const uint64_t ticket = share.flush_later(fd, [&] { ++durable_calls; }).value();
    EXPECT_NE(ticket, 0u);
    EXPECT_EQ(durable_calls, 0);  // the flush under way began before the request
    held.release_first.set_value();
    // wait() returns only after the meeting flush's callbacks have run.
    EXPECT_EQ(share.wait(ticket), 0);
    EXPECT_EQ(durable_calls, 1);
    EXPECT_EQ(held.calls, 2);
    first.join();
    // A later request gets a flush of its own from the share's thread.
    EXPECT_EQ(share.wait(share.flush_later(fd, [&] { ++durable_calls; }).value()), 0);
    EXPECT_EQ(durable_calls, 2);
    EXPECT_EQ(held.calls, 3);
  }
  ::close(fd);
}

TEST(PartFileShare, AFailedFlushFailsEveryLaterOne) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int calls = 0;
  bool durable = false;
  {
    PartFileShare share([&](int) { return calls++ == 0 ? EIO : 0; });
    const uint64_t ticket = share.flush_later(fd, [&] { durable = true; }).value();
    EXPECT_EQ(share.wait(ticket), EIO);
    EXPECT_FALSE(durable);
    // The pages that failed may be gone from the cache: a later success would prove nothing.
    EXPECT_EQ(share.flush(fd), EIO);
    EXPECT_EQ(share.wait(share.flush_later(fd, [&] { durable = true; }).value()), EIO);
    EXPECT_EQ(share.failed(), EIO);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(durable);
  ::close(fd);
}

}  // namespace
}  // namespace ovik
