// Tests of the call limiter's spacing and serialisation.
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

TEST(LimitCaller, SpacesCallsFromTwoThreads) {
  LimitCaller limiter(100ms);
  std::mutex times_lock;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;  // start, end
  std::atomic<int> inside{0};
  std::atomic<int> calling{0};
  auto call = [&] {
    ++calling;
    limiter.Call([&] {
      EXPECT_EQ(inside.fetch_add(1), 0) << "calls overlapped";
      auto start = Clock::now();
      // The first call holds on until the other thread is calling too, so the
      // second call really contends with it.
      EXPECT_TRUE(testkit::WaitFor([&] { return calling.load() == 2; }));
      inside.fetch_sub(1);
      std::lock_guard<std::mutex> lock(times_lock);
      spans.push_back({start, Clock::now()});
    });
  };
  std::thread a(call), b(call);
  a.join();
  b.join();
  ASSERT_EQ(spans.size(), 2u);
  // Only a lower bound: the second call starts at least Per after the first ended.
  EXPECT_GE(spans[1].first - spans[0].second, 100ms - 1ms);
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

TEST(LimitCaller, UnwindingCallReleasesTheLock) {
  LimitCaller limiter(10s);
  EXPECT_THROW(limiter.Call([]() -> int { throw std::runtime_error("fail"); }), std::runtime_error);
  // The failed call left no end time, so the next one runs at once.
  auto start = Clock::now();
  limiter.Call([] {});
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace exchange
