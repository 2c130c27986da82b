// Tests of the market-data half of the base: cache start and stop, monitors,
// receivers, the k-line merge, REST fall-backs and the shared symbol cache.
#include <gtest/gtest.h>

#include "exchange/base/base.h"
#include "exchange/base/base_fakes_test.h"
#include "exchange/base/stream_kit.h"
#include "exchange/base/symbol.h"
#include "testkit/log_capture.h"
#include "testkit/server.h"

namespace exchange::base {
namespace {

using namespace std::chrono_literals;
using testing::DepthRecorder;
using testing::FakeMarket;
using testing::KLineRecorder;
using testing::MakeDepth;
using testing::MakeKLine;
using testing::MakeTicker;
using testing::TickerRecorder;

const Symbol kBTC{"ok-sp", "BTCUSDT"};
const Symbol kETH{"ok-sp", "ETHUSDT"};
const Time kT0 = FromUnixMilli(1'700'000'000'000);

std::string Text(const Error& err) { return err.ok() ? "" : err.Message(); }

// A keeper on a fake exchange stream whose messages become depths of the
// symbol named in "s".
struct DepthStream {
  testkit::FakeServer server;
  std::shared_ptr<WsKeepper> keeper;

  explicit DepthStream(Base& base) {
    auto handler = WsMessageF::Of<JsonValue>([&base](std::string_view, JsonValue& v) {
      (void)base.ReceiveDepth(MakeDepth(Symbol("ok-sp", v.Value.at("s").get<std::string>())));
      return Error();
    });
    keeper =
        NewWsKeeper(std::make_shared<StrURI>(server.WsUrl("/ws")), JsonType(), nullptr, handler);
    keeper->ConnDelay = 10ms;
    keeper->SubsDelay = 0ms;
  }
  ~DepthStream() { keeper->Stop(); }
};

TEST(DepthCacheTest, StartStreamReceiveAndStop) {
  auto base = NewBase(Owner{0, 0, "ok-sp"});
  FakeMarket hooks;
  EXPECT_TRUE(base->StartCacheDepth(kBTC).Is(ErrNotSupported));

  DepthStream stream(*base);
  auto& ws = stream.server.Ws("/ws");
  base->SetupDepth(&hooks, stream.keeper);
  hooks.no_commands = true;
  EXPECT_EQ(Text(base->StartCacheDepth(kBTC)), "subscribe command is nil");
  EXPECT_FALSE(stream.keeper->Running());
  hooks.no_commands = false;

  auto mine = std::make_shared<DepthRecorder>();
  auto all = std::make_shared<DepthRecorder>();
  ASSERT_TRUE(base->AddDepthMonitor(kBTC, mine).ok());
  ASSERT_TRUE(base->AddDepthMonitor(SymbolAll, all).ok());
  ASSERT_TRUE(base->StartCacheDepth(kBTC).ok());
  EXPECT_TRUE(stream.keeper->Running());
  ASSERT_TRUE(ws.WaitReceived(1));
  EXPECT_EQ(ws.Received()[0], "sub ok-sp.BTCUSDT");
  EXPECT_TRUE(base->LoadLatestDepth(kBTC).err().Is(ErrNotFound));

  ws.Push(R"({"s":"BTCUSDT"})");
  ASSERT_TRUE(testkit::WaitFor([&] { return all->Seen().size() == 1; }));
  ASSERT_EQ(mine->Seen().size(), 1u);
  EXPECT_EQ(mine->Seen()[0], all->Seen()[0]);
  EXPECT_EQ(*base->LoadLatestDepth(kBTC), mine->Seen()[0]);

  // A second start subscribes again under the same key and keeps the depth.
  ASSERT_TRUE(base->StartCacheDepth(kBTC).ok());
  ASSERT_TRUE(ws.WaitReceived(2));
  EXPECT_EQ(stream.keeper->Subscribed().size(), 1u);
  EXPECT_EQ(*base->LoadLatestDepth(kBTC), mine->Seen()[0]);

  hooks.no_commands = true;
  EXPECT_EQ(Text(base->StopCacheDepth(kBTC)), "unsubscribe command is nil");
  EXPECT_TRUE(base->LoadLatestDepth(kBTC).ok());
  hooks.no_commands = false;
  ASSERT_TRUE(base->StopCacheDepth(kBTC).ok());
  ASSERT_TRUE(ws.WaitReceived(3));
  EXPECT_EQ(ws.Received()[2], "unsub ok-sp.BTCUSDT");
  EXPECT_TRUE(stream.keeper->Subscribed().empty());
  EXPECT_TRUE(base->LoadLatestDepth(kBTC).err().Is(ErrNotFound));

  // Nothing cached: the record reaches no monitor, not even the all-symbols one.
  EXPECT_EQ(Text(base->ReceiveDepth(MakeDepth(kBTC))), "depth cache is not exist");
  EXPECT_EQ(all->Seen().size(), 1u);

  base->StopDepth();
  EXPECT_FALSE(stream.keeper->Running());
  EXPECT_TRUE(base->StartCacheDepth(kBTC).Is(ErrNotSupported));
}

struct TickerFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Base> base = NewBase(Owner{0, 0, "ok-sp"}, clock);
  FakeMarket hooks;

  void SetUp() override {
    base->SetupTicker(&hooks, nullptr);
    base->SetTickerCached(true);
  }
};

TEST_F(TickerFixture, StartAndStopCache) {
  std::vector<std::string> calls;
  hooks.subscribe = [&](bool on, const std::string& key) {
    calls.push_back((on ? "on " : "off ") + key);
    // Called with no base lock held: the base is usable from here, and the
    // first record may arrive before the subscription is answered.
    (void)base->LoadLatestTicker(kETH);
    if (key == kBTC.String()) {
      // Off: unsubscribed before the cache goes, so a record still on its
      // way finds its cache.
      EXPECT_TRUE(base->ReceiveTicker(MakeTicker(kBTC)).ok()) << on;
    }
    return key == kETH.String() ? Error::New("refused") : Error();
  };
  EXPECT_EQ(Text(base->StartCacheTicker(kETH)), "refused");
  EXPECT_EQ(Text(base->ReceiveTicker(MakeTicker(kETH))), "ticker cache is not exist");
  ASSERT_TRUE(base->StartCacheTicker(kBTC).ok());
  EXPECT_TRUE(base->ReceiveTicker(MakeTicker(kBTC)).ok());

  // A symbol never cached still gets its unsubscription and its result.
  EXPECT_EQ(Text(base->StopCacheTicker(kETH)), "refused");
  ASSERT_TRUE(base->StopCacheTicker(kBTC).ok());
  EXPECT_EQ(Text(base->ReceiveTicker(MakeTicker(kBTC))), "ticker cache is not exist");
  // The stream's receiver drops such a late record quietly: no reconnect.
  testkit::LogCapture logs;
  StreamKit kit(*base, "Fake");
  EXPECT_TRUE(kit.ReceiveTicker(MakeTicker(kBTC)).ok());
  EXPECT_EQ(logs.Count("receive fail"), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"on ok-sp.ETHUSDT", "on ok-sp.BTCUSDT",
                                             "off ok-sp.ETHUSDT", "off ok-sp.BTCUSDT"}));

  base->SetTickerCached(false);
  EXPECT_TRUE(base->StartCacheTicker(kBTC).Is(ErrNotSupported));
  base->SetTickerCached(true);
  base->StopTicker();
  EXPECT_TRUE(base->StartCacheTicker(kBTC).Is(ErrNotSupported));
  EXPECT_TRUE(base->ReceiveTicker(MakeTicker(kBTC)).Is(ErrNotSupported));
}

TEST_F(TickerFixture, MonitorsShareTheRecordAndSurviveEachOther) {
  ASSERT_TRUE(base->StartCacheTicker(kBTC).ok());
  ASSERT_TRUE(base->StartCacheTicker(kETH).ok());
  auto thrower = std::make_shared<TickerRecorder>();
  thrower->on_call = [] { throw std::runtime_error("monitor fault"); };
  auto mine = std::make_shared<TickerRecorder>();
  auto all = std::make_shared<TickerRecorder>();
  auto never = std::make_shared<TickerRecorder>();
  auto self_removing = std::make_shared<TickerRecorder>();
  self_removing->on_call = [&] { (void)base->RemoveTickerMonitor(kBTC, self_removing); };
  EXPECT_TRUE(base->AddTickerMonitor(kBTC, thrower).ok());
  EXPECT_TRUE(base->AddTickerMonitor(kBTC, mine).ok());
  EXPECT_TRUE(base->AddTickerMonitor(kBTC, mine).ok());  // one registration per object
  EXPECT_TRUE(base->AddTickerMonitor(kBTC, self_removing).ok());
  EXPECT_TRUE(base->AddTickerMonitor(SymbolAll, all).ok());
  EXPECT_TRUE(base->RemoveTickerMonitor(kBTC, never).ok());  // never added: nothing changes

  testkit::LogCapture logs;
  auto btc = MakeTicker(kBTC);
  ASSERT_TRUE(base->ReceiveTicker(btc).ok());
  ASSERT_TRUE(base->ReceiveTicker(MakeTicker(kETH)).ok());
  ASSERT_TRUE(base->ReceiveTicker(btc).ok());
  EXPECT_EQ(mine->Seen(), (std::vector<TickerPtr>{btc, btc}));
  EXPECT_EQ(self_removing->Seen().size(), 1u);
  ASSERT_EQ(all->Seen().size(), 3u);
  EXPECT_EQ(all->Seen()[0], btc);  // the same object: no copy
  EXPECT_EQ(*base->LoadLatestTicker(kBTC), btc);
  EXPECT_EQ(logs.Count("ERROR Base(ok-sp,0,0) monitor is panic by monitor fault"), 2);

  EXPECT_TRUE(base->RemoveTickerMonitor(kBTC, mine).ok());
  ASSERT_TRUE(base->ReceiveTicker(btc).ok());
  EXPECT_EQ(mine->Seen().size(), 2u);
  EXPECT_EQ(hooks.ticker_lists, 0);
}

TEST_F(TickerFixture, ProgressLineOncePerMinute) {
  ASSERT_TRUE(base->StartCacheTicker(kBTC).ok());
  testkit::LogCapture logs;
  auto t = MakeTicker(kBTC);
  clock->Advance(30s);
  EXPECT_TRUE(base->ReceiveTicker(t).ok());
  clock->Advance(30s);
  EXPECT_TRUE(base->ReceiveTicker(t).ok());  // exactly 60 s: not yet
  EXPECT_EQ(logs.Count("time ticker update"), 0);
  clock->Advance(1s);
  EXPECT_TRUE(base->ReceiveTicker(t).ok());
  EXPECT_TRUE(base->ReceiveTicker(t).ok());
  EXPECT_EQ(
      logs.Lines(),
      (std::vector<std::string>{"INFO Base(ok-sp,0,0) receive 3 time ticker update in past 1m1s"}));
}

TEST_F(TickerFixture, ListAndLoadThroughTheExchange) {
  auto btc = MakeTicker(kBTC);
  auto eth = MakeTicker(kETH);
  hooks.list_tickers = [&](std::span<const Symbol>) {
    return TickerMap{{kBTC.String(), btc}, {kETH.String(), eth}};
  };
  EXPECT_EQ(base->ListLatestTicker({})->size(), 2u);
  const Symbol asked[] = {kBTC, Symbol("ok-sp", "XRPUSDT")};
  auto picked = base->ListLatestTicker(asked);
  EXPECT_EQ(*picked, (TickerMap{{kBTC.String(), btc}}));  // no ticker: absent

  EXPECT_EQ(*base->LoadLatestTicker(kETH), eth);
  EXPECT_EQ(hooks.ticker_lists, 3);
  ASSERT_TRUE(base->StartCacheTicker(kETH).ok());
  auto streamed = MakeTicker(kETH, 7);
  EXPECT_TRUE(base->ReceiveTicker(streamed).ok());
  EXPECT_EQ(*base->LoadLatestTicker(kETH), streamed);
  EXPECT_EQ(hooks.ticker_lists, 3);

  hooks.list_tickers = [](std::span<const Symbol>) { return Result<TickerMap>(ErrTemp); };
  EXPECT_TRUE(base->LoadLatestTicker(kBTC).err().Is(ErrTemp));
  base->StopTicker();
  EXPECT_TRUE(base->ListLatestTicker({}).err().Is(ErrNotSupported));
}

struct MergeCase {
  const char* name;
  std::vector<std::pair<int, int>> records;  // (start minute, close)
  int max;
  std::vector<std::pair<int, int>> want;  // Latest, then History
};

TEST(KLineMergeTest, Update) {
  const MergeCase cases[] = {
      {"first record", {{0, 1}}, 5, {{0, 1}}},
      {"same period again", {{0, 1}, {0, 2}}, 5, {{0, 2}}},
      {"new period", {{0, 1}, {1, 2}}, 5, {{1, 2}, {0, 1}}},
      {"late update of a kept period", {{0, 1}, {1, 2}, {0, 3}}, 5, {{1, 2}, {0, 3}}},
      {"late update of a period not kept", {{1, 2}, {0, 3}}, 5, {{1, 2}}},
      {"history cut at Max", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 2, {{3, 4}, {2, 3}, {1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KLineCache cache{kBTC, Duration1MIN, c.max, nullptr, {}};
    KLinePtr last;
    for (auto [minute, close] : c.records) {
      last = MakeKLine(kBTC, Duration1MIN, kT0 + std::chrono::minutes(minute), close);
      cache.Update(last);
    }
    std::vector<std::pair<int, int>> got;
    auto add = [&](const KLinePtr& k) {
      got.emplace_back((k->StartTime - kT0) / 1min, static_cast<int>(k->Close.IntPart()));
    };
    add(cache.Latest);
    for (const auto& k : cache.History) add(k);
    EXPECT_EQ(got, c.want);
  }
}

TEST(KLineMergeTest, FullHistoryDropsOldest) {
  KLineCache cache{kBTC, Duration1MIN, kKLineMax, nullptr, {}};
  for (int i = 0; i <= kKLineMax + 1; ++i) {
    cache.Update(MakeKLine(kBTC, Duration1MIN, kT0 + std::chrono::minutes(i), i));
  }
  ASSERT_EQ(cache.History.size(), static_cast<size_t>(kKLineMax));
  EXPECT_EQ(cache.History.back()->Close, Decimal(1));
}

struct KLineFixture : ::testing::Test {
  std::unique_ptr<Base> base = NewBase(Owner{0, 0, "ok-sp"});
  FakeMarket hooks;
  testkit::FakeServer server;
  std::shared_ptr<WsKeepper> keeper =
      NewWsKeeper(std::make_shared<StrURI>(server.WsUrl("/ws")), JsonType(), nullptr,
                  std::make_shared<WsMessageF>([](std::string_view, WsValue&) { return Error(); }));

  void SetUp() override {
    keeper->ConnDelay = 10ms;
    base->SetupKLine(&hooks, keeper);
    // 2000 one-minute candles, newest first, the newest starting at kT0.
    hooks.list_klines = [](int limit) {
      std::vector<KLinePtr> out;
      for (int i = 0; i < limit; ++i) {
        out.push_back(MakeKLine(kBTC, Duration1MIN, kT0 - std::chrono::minutes(i), i));
      }
      return out;
    };
  }
  void TearDown() override { base->StopKLine(); }
};

TEST_F(KLineFixture, MonitorsByKeyAndAllSymbols) {
  ASSERT_TRUE(base->StartCacheKLine(kBTC, Duration1MIN).ok());
  auto exact = std::make_shared<KLineRecorder>();
  auto all_1m = std::make_shared<KLineRecorder>();
  auto all_any = std::make_shared<KLineRecorder>();
  auto symbol_any = std::make_shared<KLineRecorder>();
  auto all_5m = std::make_shared<KLineRecorder>();
  ASSERT_TRUE(base->AddKLineMonitor(kBTC, Duration1MIN, exact).ok());
  ASSERT_TRUE(base->AddKLineMonitor(SymbolAll, Duration1MIN, all_1m).ok());
  ASSERT_TRUE(base->AddKLineMonitor(SymbolAll, Duration(), all_any).ok());
  ASSERT_TRUE(base->AddKLineMonitor(kBTC, Duration(), symbol_any).ok());
  ASSERT_TRUE(base->AddKLineMonitor(SymbolAll, Duration5MIN, all_5m).ok());

  auto k = MakeKLine(kBTC, Duration1MIN, kT0, 1);
  ASSERT_TRUE(base->ReceiveKLine(k).ok());
  EXPECT_EQ(Text(base->ReceiveKLine(MakeKLine(kBTC, Duration5MIN, kT0, 1))),
            "kline cache is not exist");
  for (auto* m : {exact.get(), all_1m.get(), all_any.get()}) {
    EXPECT_EQ(m->Seen(), std::vector<KLinePtr>{k});
  }
  EXPECT_TRUE(symbol_any->Seen().empty());
  EXPECT_TRUE(all_5m->Seen().empty());
  EXPECT_EQ(*base->LoadKLine(kBTC, Duration1MIN), k);

  base->StopKLine();
  EXPECT_TRUE(base->AddKLineMonitor(kBTC, Duration1MIN, exact).Is(ErrNotSupported));
  EXPECT_TRUE(base->AddKLineMonitor(kBTC, Duration(), exact).ok());
  EXPECT_TRUE(base->ReceiveKLine(k).Is(ErrNotSupported));
  EXPECT_TRUE(base->StartCacheKLine(kBTC, Duration1MIN).Is(ErrNotSupported));
}

TEST_F(KLineFixture, ListFromColdAndWarmCaches) {
  EXPECT_TRUE(base->ListKLine(kBTC, Duration1MIN, 0)->empty());
  // Not cached: exactly the limit is asked for.
  EXPECT_EQ(base->ListKLine(kBTC, Duration1MIN, 10)->size(), 10u);
  EXPECT_EQ(hooks.last_kline_limit, 10);

  ASSERT_TRUE(base->StartCacheKLine(kBTC, Duration1MIN).ok());
  EXPECT_EQ(Text(base->ListKLine(kBTC, Duration1MIN, 1501).err()), "limit must be less 1500");
  auto cold = base->ListKLine(kBTC, Duration1MIN, 10);
  ASSERT_EQ(cold->size(), 10u);
  EXPECT_EQ(hooks.last_kline_limit, 1500);
  EXPECT_EQ(hooks.kline_lists, 2);

  auto warm = base->ListKLine(kBTC, Duration1MIN, 10);
  EXPECT_EQ(*warm, *cold);
  EXPECT_EQ(base->ListKLine(kBTC, Duration1MIN, 1500)->size(), 1500u);
  EXPECT_EQ(hooks.kline_lists, 2);

  // The stream's next period moves the REST answer down by one.
  auto next = MakeKLine(kBTC, Duration1MIN, kT0 + 1min, -1);
  ASSERT_TRUE(base->ReceiveKLine(next).ok());
  auto moved = base->ListKLine(kBTC, Duration1MIN, 3);
  EXPECT_EQ(*moved, (std::vector<KLinePtr>{next, (*cold)[0], (*cold)[1]}));
  EXPECT_EQ(hooks.kline_lists, 2);

  hooks.list_klines = [](int) { return Result<std::vector<KLinePtr>>(ErrTemp); };
  EXPECT_TRUE(base->ListKLine(kETH, Duration1MIN, 5).err().Is(ErrTemp));
  EXPECT_TRUE(base->LoadKLine(kETH, Duration1MIN).err().Is(ErrTemp));
  hooks.list_klines = [](int) { return std::vector<KLinePtr>(); };
  EXPECT_EQ(*base->LoadKLine(kETH, Duration1MIN), nullptr);
}

TEST(SymbolCacheTest, SharedByEveryBase) {
  auto info = std::make_shared<SymbolInfoImpl>();
  info->Ex_ = "zz-sp";
  info->Base_ = "BTC";
  info->Quote_ = "USDT";
  auto one = NewBase(Owner{0, 0, "zz-sp"});
  auto other = NewBase(Owner{0, 0, "yy-sp"});
  one->CacheSymbol({{"zz-sp.BTCUSDT", info}});
  EXPECT_EQ(other->LoadSymbol(Symbol("zz-sp", "BTCUSDT")), info);
  EXPECT_EQ(other->LoadSymbol(Symbol("zz-sp", "ETHUSDT")), nullptr);
  auto listed = other->ListSymbol("yy-sp");
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(std::find(listed->begin(), listed->end(), info), listed->end());
}

}  // namespace
}  // namespace exchange::base
