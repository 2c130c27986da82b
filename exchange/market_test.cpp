#include "exchange/market.h"

#include <gtest/gtest.h>

#include "exchange/model/errors.h"
#include "exchange/factory.h"

namespace exchange {
namespace {

TickerPtr TickerOf(const Symbol& s) {
  auto t = std::make_shared<Ticker>();
  t->Symbol = s;
  return t;
}

KLinePtr KLineOf(const Symbol& s, Duration interval) {
  auto k = std::make_shared<KLine>();
  k->Symbol = s;
  k->Interval = interval;
  return k;
}

// A connector that answers from fixed tables and records its monitors.
class FakeConnector : public MarketLoader {
 public:
  explicit FakeConnector(std::string ex) : ex_(std::move(ex)) {}

  Result<std::vector<SymbolInfoPtr>> ListSymbol(const std::string&) override {
    auto info = std::make_shared<SymbolInfoImpl>();
    info->Ex_ = ex_;
    return std::vector<SymbolInfoPtr>{info};
  }
  SymbolInfoPtr LoadSymbol(const Symbol&) override { return std::make_shared<SymbolInfoImpl>(); }
  Result<std::vector<KLinePtr>> ListKLine(const Symbol&, Duration, int limit) override {
    return std::vector<KLinePtr>(limit, std::make_shared<KLine>());
  }
  Result<KLinePtr> LoadKLine(const Symbol&, Duration) override { return ErrNotFound; }
  Error StartCacheKLine(const Symbol&, Duration) override { return {}; }
  Error StopCacheKLine(const Symbol&, Duration) override { return {}; }
  Error AddKLineMonitor(const Symbol&, Duration, KLineMonitorPtr m) override {
    kline_monitor = m;
    return {};
  }
  Error RemoveKLineMonitor(const Symbol&, Duration, KLineMonitorPtr) override { return {}; }
  Result<DepthPtr> LoadLatestDepth(const Symbol&) override { return DepthPtr(); }
  Error StartCacheDepth(const Symbol&) override { return {}; }
  Error StopCacheDepth(const Symbol&) override { return {}; }
  Error AddDepthMonitor(const Symbol&, DepthMonitorPtr m) override {
    depth_monitor = m;
    return {};
  }
  Error RemoveDepthMonitor(const Symbol&, DepthMonitorPtr) override { return {}; }
  Result<TickerMap> ListLatestTicker(std::span<const Symbol> symbols) override {
    asked.assign(symbols.begin(), symbols.end());
    if (fail) return ErrTemp;
    TickerMap m;
    for (const auto& s : symbols) {
      if (s.Name != "NONE") m[s.String()] = TickerOf(s);
    }
    m["ignored.EXTRA"] = std::make_shared<Ticker>();
    return m;
  }
  Result<TickerPtr> LoadLatestTicker(const Symbol&) override { return ErrTemp; }
  Error StartCacheTicker(const Symbol& s) override {
    started.push_back(s);
    return {};
  }
  Error StopCacheTicker(const Symbol&) override { return {}; }
  Error AddTickerMonitor(const Symbol& s, TickerMonitorPtr m) override {
    monitor_symbol = s;
    ticker_monitor = m;
    return {};
  }
  Error RemoveTickerMonitor(const Symbol&, TickerMonitorPtr) override { return {}; }

  std::string ex_;
  bool fail = false;
  std::vector<Symbol> asked, started;
  Symbol monitor_symbol;
  KLineMonitorPtr kline_monitor;
  DepthMonitorPtr depth_monitor;
  TickerMonitorPtr ticker_monitor;
};

class MarketTest : public ::testing::Test {
 protected:
  void Add(const std::shared_ptr<FakeConnector>& c) { market->AddExchange(c->ex_, c, c, c, c); }
  std::shared_ptr<Market> market = Market::New(Duration(std::chrono::seconds(1)), Duration());
  std::shared_ptr<FakeConnector> ba = std::make_shared<FakeConnector>("ba-sp");
  std::shared_ptr<FakeConnector> ok = std::make_shared<FakeConnector>("ok-sp");
};

TEST_F(MarketTest, RoutesByExchangeKey) {
  Add(ba);
  EXPECT_EQ(ba->monitor_symbol, SymbolAll);
  ASSERT_TRUE(ba->StartCacheTicker({"ba-sp", "X"}).ok());
  EXPECT_FALSE(market->StartCacheTicker({"ba-sp", "BTC"}));
  EXPECT_EQ(ba->started.back(), Symbol("ba-sp", "BTC"));
  EXPECT_EQ(market->ListKLine({"ba-sp", "BTC"}, Duration1MIN, 3)->size(), 3u);
  EXPECT_TRUE(market->LoadLatestTicker({"ba-sp", "BTC"}).err().Is(ErrTemp));  // passed through
  EXPECT_EQ((*market->ListSymbol("ba-sp"))[0]->Symbol().Ex, "ba-sp");

  EXPECT_EQ(market->LoadLatestDepth({"xx", "BTC"}).err().Message(), "exchange xx is not found");
  EXPECT_EQ(market->ListSymbol("xx").err().Message(), "exchange xx is not found");
  EXPECT_EQ(market->StopCacheKLine({"xx", "B"}, Duration1MIN).Message(),
            "exchange xx is not found");
  EXPECT_EQ(market->LoadSymbol({"xx", "BTC"}), nullptr);
  EXPECT_NE(market->LoadSymbol({"ba-sp", "BTC"}), nullptr);
}

TEST_F(MarketTest, ListLatestTickerGroupsByExchange) {
  Add(ba);
  Add(ok);
  ok->fail = true;
  const std::vector<Symbol> ask = {
      {"ba-sp", "A"}, {"ok-sp", "B"}, {"ba-sp", "NONE"}, {"ba-sp", "C"}};
  auto r = market->ListLatestTicker(ask);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ba->asked, (std::vector<Symbol>{{"ba-sp", "A"}, {"ba-sp", "NONE"}, {"ba-sp", "C"}}));
  EXPECT_EQ(ok->asked, (std::vector<Symbol>{{"ok-sp", "B"}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : *r) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ba-sp.A", "ba-sp.C"}));

  const std::vector<Symbol> unknown = {{"ba-sp", "A"}, {"zz", "Q"}};
  EXPECT_EQ(market->ListLatestTicker(unknown).err().Message(), "exchange zz is not found");
  EXPECT_TRUE(market->ListLatestTicker({})->empty());
}

TEST_F(MarketTest, KeepsLatestRecordsAndReplacesLoaders) {
  Add(ba);
  KLinePtr k1 = KLineOf({"ba-sp", "BTC"}, Duration1MIN);
  KLinePtr k5 = KLineOf({"ba-sp", "BTC"}, Duration5MIN);
  const KLinePtr klines[] = {k1, k5};
  EXPECT_TRUE(ba->kline_monitor->OnKLine(klines).ok());
  auto latest = market->LatestKLines();
  EXPECT_EQ(latest["ba-sp.BTC"]["1min"], k1);  // the same object, not a copy
  EXPECT_EQ(latest["ba-sp.BTC"]["5min"], k5);

  TickerPtr first = TickerOf({"ba-sp", "BTC"});
  EXPECT_TRUE(ba->ticker_monitor->OnTicker({&first, 1}).ok());
  // A second connector under the same key replaces the loaders; the first
  // still delivers through its registration and overwrites the latest map.
  auto ba2 = std::make_shared<FakeConnector>("ba-sp");
  Add(ba2);
  EXPECT_FALSE(market->StartCacheTicker({"ba-sp", "ETH"}));
  EXPECT_EQ(ba2->started.size(), 1u);
  EXPECT_TRUE(ba->started.empty());
  TickerPtr second = TickerOf({"ba-sp", "BTC"});
  EXPECT_TRUE(ba->ticker_monitor->OnTicker({&second, 1}).ok());
  EXPECT_EQ(market->LatestTickers()["ba-sp.BTC"], second);

  auto made = std::make_shared<Depth>();
  made->Symbol = {"ba-sp", "BTC"};
  DepthPtr depth = made;
  EXPECT_TRUE(ba2->depth_monitor->OnDepth({&depth, 1}).ok());
  EXPECT_EQ(market->LatestDepths()["ba-sp.BTC"], depth);
}

TEST(FactoryTest, CreatesByKey) {
  MarketFactory markets = NewMarketFactory();
  markets.AddCreator("ba-sp", [](const Owner& o) -> Result<std::shared_ptr<MarketLoader>> {
    return std::shared_ptr<MarketLoader>(std::make_shared<FakeConnector>(o.OwnerType));
  });
  auto a = markets.Create("ba-sp", Owner{0, 0, "ba-sp"});
  auto b = markets.Create("ba-sp", Owner{0, 0, "ba-sp"});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(markets.Create("BA-SP", Owner()).err().Message(), "exchange BA-SP is not supported");

  WalletFactory wallets = NewWalletFactory();
  EXPECT_EQ(wallets.Create("zz", Owner()).err().Message(), "wallet zz is not supported");
  wallets.AddCreator("k1", [](const Owner&) { return Result<std::shared_ptr<Wallet>>(nullptr); });
  wallets.AddCreator("k2", [](const Owner&) { return Result<std::shared_ptr<Wallet>>(nullptr); });
  std::vector<std::string> keys;
  wallets.CreateAll([&](const std::string& key, const WalletCreator&) { keys.push_back(key); });
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2"}));
}

// Registered before main runs.
const Registrar kTestRegistrar(
    "test-reg", [](const Owner&) { return Result<std::shared_ptr<MarketLoader>>(nullptr); },
    [](const Owner&) { return Result<std::shared_ptr<Wallet>>(nullptr); });

TEST(FactoryTest, RegistrarFillsGlobalFactories) {
  EXPECT_TRUE(Markets.Create("test-reg", Owner()).ok());
  EXPECT_TRUE(Wallets.Create("test-reg", Owner()).ok());
}

}  // namespace
}  // namespace exchange
