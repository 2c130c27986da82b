// The random walk repeats with its seed and fills resting orders it crosses.
#include "testkit/sim/walk.h"

#include <gtest/gtest.h>

namespace testkit::sim {
namespace {

struct Walked {
  explicit Walked(uint64_t seed) : engine(clock), walk(engine, {.seed = seed}) {
    engine.AddSymbol({.symbol = "BTCUSDT", .base = "BTC", .quote = "USDT"}, Decimal(20000));
    engine.AddSymbol({.symbol = "ETHUSDT", .base = "ETH", .quote = "USDT"}, Decimal(1500));
  }
  std::vector<std::string> Path(int steps) {
    std::vector<std::string> out;
    for (int i = 0; i < steps; ++i) {
      walk.Step();
      clock.Advance(std::chrono::seconds(1));
      auto m = engine.Snapshot("BTCUSDT");
      out.push_back(m->bids[0].price.String() + "/" + m->asks[0].price.String() + "/" +
                    m->asks[0].qty.String() + "/" + m->last.String());
    }
    return out;
  }

  ManualClock clock;
  Engine engine;
  Walk walk;
};

TEST(Walk, SameSeedSamePathOtherSeedOtherPath) {
  auto path = Walked(7).Path(50);
  EXPECT_EQ(Walked(7).Path(50), path);
  EXPECT_NE(Walked(8).Path(50), path);
  Walked w(7);
  w.Path(1);
  auto m = w.engine.Snapshot("ETHUSDT");
  ASSERT_EQ(m->bids.size(), 20u);
  for (size_t i = 1; i < m->bids.size(); ++i) EXPECT_LT(m->bids[i].price, m->bids[i - 1].price);
  EXPECT_LT(m->bids[0].price, m->asks[0].price);
}

TEST(Walk, RestingOrdersFillWhenTheWalkCrossesThem) {
  Walked w(3);
  w.engine.SetBalance("a", "USDT", Decimal(100000));
  w.engine.SetBalance("a", "BTC", Decimal(1));
  w.walk.Step();
  Decimal mid = w.engine.Snapshot("BTCUSDT")->last;
  OrderRequest buy{"a",
                   "BTCUSDT",
                   Side::kBuy,
                   "LIMIT",
                   "GTC",
                   (mid * Decimal(999, -3)).Round(2),
                   Decimal(1, -3),
                   Decimal(),
                   ""};
  OrderRequest sell = buy;
  sell.side = Side::kSell;
  sell.price = (mid * Decimal(1001, -3)).Round(2);
  int64_t buy_id = w.engine.Place(buy).order.id;
  int64_t sell_id = w.engine.Place(sell).order.id;
  for (int i = 0;
       i < 20000 && (w.engine.Find(buy_id)->Working() || w.engine.Find(sell_id)->Working()); ++i) {
    w.walk.Step();
  }
  EXPECT_EQ(w.engine.Find(buy_id)->status, "FILLED");
  EXPECT_EQ(w.engine.Find(sell_id)->status, "FILLED");
  EXPECT_EQ(w.engine.Balances("a")["BTC"].free, Decimal(1));
}

}  // namespace
}  // namespace testkit::sim
