// Tests of the call limiter's spacing.
#include "exchange/net/limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testkit/server.h"

namespace exchange {
namespace {

using namespace std::chrono_literals;
using Clock = LimitCaller::Clock;

TEST(LimitCaller, SpacesCallStartsFromTwoThreads) {
  LimitCaller limiter(100ms);
  std::mutex times_lock;
  std::vector<Clock::time_point> starts;
  auto call = [&] {
    limiter.Call([&] {
      std::lock_guard<std::mutex> lock(times_lock);
      starts.push_back(Clock::now());
    });
  };
  std::thread a(call), b(call);
  a.join();
  b.join();
  ASSERT_EQ(starts.size(), 2u);
  // Only a lower bound: the second call starts at least Per after the first.
  EXPECT_GE(starts[1] - starts[0], 100ms - 1ms);
}

// A call that hangs holds up the next one by Per, not for as long as it hangs.
TEST(LimitCaller, AHangingCallDoesNotHoldUpTheNext) {
  LimitCaller limiter(10ms);
  std::atomic<bool> first_started{false};
  std::atomic<bool> second_done{false};
  std::atomic<bool> first_saw_second{false};
  std::thread first([&] {
    limiter.Call([&] {
      first_started = true;
      first_saw_second = testkit::WaitFor([&] { return second_done.load(); });
    });
  });
  ASSERT_TRUE(testkit::WaitFor([&] { return first_started.load(); }));
  std::thread second([&] {
    limiter.Call([] {});
    second_done = true;
  });
  second.join();
  first.join();
  EXPECT_TRUE(first_saw_second);
}

TEST(LimitCaller, FirstCallAndLateCallDoNotWait) {
  LimitCaller limiter(10s);
  auto start = Clock::now();
  EXPECT_EQ(limiter.Call([] { return 7; }), 7);
  EXPECT_LT(Clock::now() - start, 5s);

  LimitCaller quick(200ms);
  Clock::time_point ended;
  quick.Call([&] { ended = Clock::now(); });
  // Late: the pause after the previous call has passed.
  ASSERT_TRUE(testkit::WaitFor([&] { return Clock::now() - ended > 250ms; }));
  start = Clock::now();
  quick.Call([] {});
  EXPECT_LT(Clock::now() - start, 150ms);
}

TEST(LimitCaller, AnUnwindingCallLetsTheNextOneRun) {
  LimitCaller limiter(1ms);
  EXPECT_THROW(limiter.Call([]() -> int { throw std::runtime_error("fail"); }), std::runtime_error);
  EXPECT_EQ(limiter.Call([] { return 3; }), 3);
}

}  // namespace
}  // namespace exchange
