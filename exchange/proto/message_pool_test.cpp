// The message pool: messages and their control blocks come back from other
// threads and are handed out again, so a warm pool allocates nothing. This
// binary counts the heap allocations of the whole process (testkit_alloc_count).
#include "exchange/proto/message_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange/proto/exchange.pb.h"
#include "testkit/alloc_count.h"

namespace exchange::proto {
namespace {

// A message released on another thread comes back empty and is handed out
// again with its fields' memory.
TEST(MessagePool, ReleasedMessagesComeBackClearedAndAreReused) {
  auto& pool = MessagePool<pb::KLine>::Shared();
  auto first = pool.Take();
  const pb::KLine* address = first.get();
  first->set_symbol("ba-sp.BTCUSDT.with.a.name.longer.than.any.short.string.buffer");
  const std::string* symbol = &first->symbol();
  std::thread([held = std::move(first)]() mutable { held.reset(); }).join();

  auto again = pool.Take();
  EXPECT_EQ(again.get(), address);
  EXPECT_EQ(again->ByteSizeLong(), 0u);
  auto other = pool.Take();  // the pool is empty again
  EXPECT_NE(other.get(), address);
  again->set_symbol("ba-sp.ETHUSDT");
  EXPECT_EQ(&again->symbol(), symbol);
}

// Once warm, taking a message, filling it (strings and repeated fields) and
// letting it go costs no heap allocation: not the message, not its fields,
// not the shared pointer's control block.
TEST(MessagePool, AWarmPoolAllocatesNothing) {
  auto& pool = MessagePool<pb::Depth>::Shared();
  const std::string symbol = "ba-sp.BTCUSDT.with.a.name.longer.than.any.short.string.buffer";
  auto fill = [&](pb::Depth& depth) {
    depth.set_symbol(symbol);
    for (int i = 0; i < 5; ++i) {
      auto* bid = depth.add_bids();
      bid->set_price("19999.50000000");
      bid->set_amount("1.25000000");
    }
  };
  fill(*pool.Take());

  const uint64_t before = testkit::Allocations();
  for (int i = 0; i < 100; ++i) {
    std::shared_ptr<const pb::Depth> shared = [&] {
      auto depth = pool.Take();
      fill(*depth);
      return depth;
    }();
    auto copy = shared;  // streams share the message
    EXPECT_EQ(copy->bids_size(), 5);
  }
  EXPECT_EQ(testkit::Allocations() - before, 0u);
}

// One thread takes messages while two others release them, as a connector
// thread and gRPC's threads do: each message is handed out cleared and to one
// holder at a time (a message handed out twice would be overwritten while
// its first holder still checks it).
TEST(MessagePool, TakersAndReleasersOnOtherThreadsNeverShareAMessage) {
  auto& pool = MessagePool<pb::Ticker>::Shared();
  constexpr int kMessages = 20000;
  std::mutex lock;
  std::deque<std::pair<int, std::shared_ptr<pb::Ticker>>> handed;  // guarded by lock
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> released{0};
  auto release = [&] {
    while (true) {
      std::pair<int, std::shared_ptr<pb::Ticker>> item;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (handed.empty()) {
          if (done) return;
          continue;
        }
        item = std::move(handed.front());
        handed.pop_front();
      }
      if (item.second->symbol() != std::to_string(item.first)) ++bad;
      item.second.reset();
      ++released;
    }
  };
  std::vector<std::thread> releasers;
  for (int i = 0; i < 2; ++i) releasers.emplace_back(release);
  for (int i = 0; i < kMessages; ++i) {
    auto msg = pool.Take();
    if (msg->ByteSizeLong() != 0) ++bad;
    msg->set_symbol(std::to_string(i));
    std::lock_guard<std::mutex> guard(lock);
    handed.emplace_back(i, std::move(msg));
  }
  done = true;
  for (auto& t : releasers) t.join();
  EXPECT_EQ(released, kMessages);
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace exchange::proto
