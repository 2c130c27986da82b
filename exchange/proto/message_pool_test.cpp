// The message pool: messages and their control blocks come back from other
// threads and are handed out again, so a warm pool allocates nothing. This
// binary counts the heap allocations of the whole process.
#include "exchange/proto/message_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "exchange/proto/exchange.pb.h"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
  const size_t idle = pool.Idle();
  ASSERT_GE(idle, 1u);

  auto again = pool.Take();
  EXPECT_EQ(again.get(), address);
  EXPECT_EQ(pool.Idle(), idle - 1);
  EXPECT_EQ(again->ByteSizeLong(), 0u);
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

  const uint64_t before = allocations.load();
  for (int i = 0; i < 100; ++i) {
    std::shared_ptr<const pb::Depth> shared = [&] {
      auto depth = pool.Take();
      fill(*depth);
      return depth;
    }();
    auto copy = shared;  // streams share the message
    EXPECT_EQ(copy->bids_size(), 5);
  }
  EXPECT_EQ(allocations.load() - before, 0u);
}

}  // namespace
}  // namespace exchange::proto
