// Tests of the monitor-stream counters' table: one entry per kind and
// exchange, bounded against exchange keys that workers make up.
#include "exchange/proto/stream_metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace exchange::proto {
namespace {

TEST(StreamCounters, OnePerKindAndExchangeAndBounded) {
  StreamCounters* ticker = StreamCountersFor("ticker", "ba-sp");
  ASSERT_NE(ticker, nullptr);
  EXPECT_EQ(StreamCountersFor("ticker", "ba-sp"), ticker);
  EXPECT_NE(StreamCountersFor("depth", "ba-sp"), ticker);
  EXPECT_NE(StreamCountersFor("ticker", "ok-sp"), ticker);

  StreamCounters* other = nullptr;
  for (int i = 0; i < 300; ++i) {
    StreamCounters* made = StreamCountersFor("ticker", "made-up-" + std::to_string(i));
    if (i >= 256) {
      if (!other) other = made;
      EXPECT_EQ(made, other) << i;  // past the bound: one shared series
    }
  }
  EXPECT_EQ(StreamCountersFor("ticker", "other"), other);
  // Pairs known before the bound keep their own series.
  EXPECT_EQ(StreamCountersFor("ticker", "ba-sp"), ticker);
}

}  // namespace
}  // namespace exchange::proto
