// Market data of the Binance connector against the fake Binance (spot) and
// a plain fake server (contract shapes and exact REST rows).
#include <gtest/gtest.h>

#include "exchange/binance/test_util.h"
#include "exchange/model/errors.h"
#include "testkit/binance/fake.h"
#include "testkit/log_capture.h"

namespace exchange::binance::testing {
namespace {

using testkit::WaitFor;

const Symbol kBTC("ba-sp", "BTCUSDT");

class SpotMarketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ex_.AddSymbol({.symbol = "BTCUSDT", .base = "BTC", .quote = "USDT"}, Decimal(20000));
    ex_.AddSymbol({.symbol = "ETHUSDT", .base = "ETH", .quote = "USDT"}, Decimal(1500));
    b_ = Connect(BinanceSpotConf, ex_.BaseURL(), ex_.MarketWs(), ex_.NotifyWs());
    ASSERT_EQ(b_->Start(Options(
                  R"({"ticker":{"enabled":1},"kline":{"enabled":1},"depth":{"enabled":1}})")),
              Error());
  }
  void Push(const std::string& frame) { ex_.server().Ws("/stream").Push(frame); }

  testkit::FakeBinance ex_;
  std::shared_ptr<Binance> b_;
};

TEST(BinanceSymbol, ContractsKeepPerpetualsUnderUnifiedNamesAndSpotReadsFilters) {
  testkit::FakeServer fake;
  fake.Handle("GET", "/dapi/v1/exchangeInfo",
              testkit::Json({{"symbols",
                              {{{"symbol", "BTCUSD_PERP"},
                                {"baseAsset", "BTC"},
                                {"quoteAsset", "USD"},
                                {"contractType", "PERPETUAL"},
                                {"contractSize", 100},
                                {"pricePrecision", 1},
                                {"quantityPrecision", 0}},
                               {{"symbol", "BTCUSD_221230"},
                                {"baseAsset", "BTC"},
                                {"quoteAsset", "USD"},
                                {"contractType", "CURRENT_QUARTER"}}}}}));
  auto bc = Connect(BinanceBCConf, fake.Url(), fake.WsUrl("/stream"), fake.WsUrl("/ws"));
  auto synced = bc->SyncSymbol();
  ASSERT_EQ(synced.err(), Error());
  ASSERT_EQ(synced->size(), 1u);
  SymbolInfoPtr perp = bc->LoadSymbol(Symbol("ba-bc", "BTCUSD"));
  ASSERT_TRUE(perp);
  EXPECT_EQ(perp->ContractSize(), Decimal(100));
  EXPECT_EQ(perp->RoundQuoteFloor(Decimal::MustParse("20000.19")), Decimal::MustParse("20000.1"));
  EXPECT_EQ(perp->RoundBaseCeil(Decimal::MustParse("1.2")), Decimal(2));

  // Spot: tick size 0.01 and step size 0.00001 from the filters.
  testkit::FakeBinance spot;
  spot.AddSymbol({.symbol = "BTCUSDT", .base = "BTC", .quote = "USDT"}, Decimal(20000));
  auto sp = Connect(BinanceSpotConf, spot.BaseURL(), spot.MarketWs(), spot.NotifyWs());
  ASSERT_EQ(sp->SyncSymbol().err(), Error());
  SymbolInfoPtr btc = sp->LoadSymbol(kBTC);
  ASSERT_TRUE(btc);
  EXPECT_EQ(btc->RoundQuoteFloor(Decimal::MustParse("20000.129")), Decimal::MustParse("20000.12"));
  EXPECT_EQ(btc->RoundBaseFloor(Decimal::MustParse("0.1234567")), Decimal::MustParse("0.12345"));
}

TEST(BinanceSymbol, StartFailsWhenTheSymbolListFails) {
  testkit::FakeServer fake;
  fake.Handle("GET", "/api/v3/exchangeInfo",
              testkit::Json({{"code", -1003}, {"msg", "Too many requests."}}, 429));
  testkit::LogCapture logs;
  auto b = Connect(BinanceSpotConf, fake.Url(), fake.WsUrl("/stream"), fake.WsUrl("/ws"));
  Error err = b->Start(ValueMap());
  EXPECT_EQ(err, Error::New("status code is 429"));
  EXPECT_EQ(logs.Count("Binance(ba-sp,0,0) sync symbol info fail with status code is 429"), 1);
}

TEST(BinanceKLine, IntervalTexts) {
  auto b = NewBinanceSpot(exchange::Owner{});
  struct Case {
    Duration interval;
    std::string text;
  } cases[] = {{Duration1MIN, "1m"},
               {Duration1Hour, "1h"},
               {Duration1Week, "1w"},
               {Duration1Mon, "1M"},
               {Duration(std::chrono::hours(2)), "2h0m0s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(b->KLineInterval2String(c.interval), c.text);
    EXPECT_EQ(*b->KLineString2Interval(c.text), c.interval) << c.text;
  }
  EXPECT_EQ(*b->KLineString2Interval("2h"), Duration(std::chrono::hours(2)));
}

TEST(BinanceKLine, RowsComeNewestFirstAndShortRowsAreSkipped) {
  testkit::FakeServer fake;
  fake.Handle(
      "GET", "/api/v3/exchangeInfo",
      testkit::Json(
          {{"symbols", {{{"symbol", "BTCUSDT"}, {"baseAsset", "BTC"}, {"quoteAsset", "USDT"}}}}}));
  fake.Handle("GET", "/api/v3/klines", testkit::Text(R"([
    [1000, "1.1", "1.5", "1.0", "1.2", "10", 1999, "12", 7, "0", "0", "0"],
    [2000, "2.1", "2.5", "2.0", "2.2", "20", 2999, "44", 8],
    [2500, "9", "9"],
    [3000, 3.1, "3.50000000", "3.0", "3.2", "30", 3999, "96.123456789012345678", 9]])"));
  auto b = Connect(BinanceSpotConf, fake.Url(), fake.WsUrl("/stream"), fake.WsUrl("/ws"));
  ASSERT_EQ(b->Start(ValueMap()), Error());
  auto rows = b->KLineList(kBTC, Duration1Week, 3);
  ASSERT_EQ(rows.err(), Error());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(fake.Requests().back().query, "symbol=BTCUSDT&interval=1w&limit=3");
  const KLine& newest = *rows->front();
  EXPECT_EQ(UnixMilli(newest.StartTime), 3000);
  EXPECT_EQ(newest.Open, Decimal::MustParse("3.1"));
  EXPECT_EQ(newest.High, Decimal::MustParse("3.5"));
  EXPECT_EQ(newest.Volume.String(), "96.123456789012345678");
  EXPECT_EQ(newest.Count, 9);
  EXPECT_EQ(newest.Interval, Duration1Week);
  EXPECT_EQ(newest.Symbol, kBTC);
  EXPECT_EQ(UnixMilli(rows->back()->StartTime), 1000);
  EXPECT_EQ(UnixMilli(rows->back()->UpdateTime), 1999);
  EXPECT_EQ(rows->back()->Amount, Decimal(10));

  auto unknown = b->KLineList(Symbol("ba-sp", "NOPE"), Duration1MIN, 3);
  EXPECT_EQ(unknown.err(), Error::New("symbol ba-sp.NOPE is not found"));
}

TEST_F(SpotMarketTest, RestTickersAreMidPricedAndSkipAnEmptySide) {
  ex_.SetQuote("BTCUSDT", Decimal(19999), Decimal(1), Decimal(20002), Decimal(2));
  ex_.SetBook("ETHUSDT", {}, {{Decimal(1501), Decimal(1)}});
  auto tickers = b_->ListLatestTicker({});
  ASSERT_EQ(tickers.err(), Error());
  ASSERT_EQ(tickers->size(), 1u);
  const Ticker& t = *tickers->at("ba-sp.BTCUSDT");
  EXPECT_EQ(t.ClosePrice, Decimal::MustParse("20000.5"));
  EXPECT_EQ(t.AskQty, Decimal(2));
}

TEST_F(SpotMarketTest, BookTickersNeedTheLastPriceOfAMiniTickerFirst) {
  auto monitor = std::make_shared<TickerRecorder>();
  ASSERT_EQ(b_->AddTickerMonitor(kBTC, monitor), Error());
  ASSERT_EQ(b_->StartCacheTicker(kBTC), Error());
  ASSERT_TRUE(ex_.Subscribed("btcusdt@bookTicker"));
  ASSERT_TRUE(ex_.Subscribed("btcusdt@miniTicker"));

  const std::string book =
      R"({"stream":"btcusdt@bookTicker","data":{"u":1,"s":"BTCUSDT","b":"19999.00000000",)"
      R"("B":"1.5","a":"20001","A":"2"}})";
  Push(book);
  Push(
      R"({"stream":"btcusdt@miniTicker","data":{"e":"24hrMiniTicker","s":"BTCUSDT","c":"20000.12345678901234567"}})");
  Push(book);
  ASSERT_TRUE(monitor->WaitCount(1));
  auto seen = monitor->Seen();
  ASSERT_EQ(seen.size(), 1u);  // the first book ticker had no last price
  EXPECT_EQ(seen[0]->Symbol, kBTC);
  EXPECT_EQ(seen[0]->ClosePrice.String(), "20000.12345678901234567");
  EXPECT_EQ(seen[0]->BidPrice, Decimal(19999));
  EXPECT_EQ(seen[0]->BidQty, Decimal::MustParse("1.5"));
  EXPECT_EQ(seen[0]->AskPrice, Decimal(20001));
  auto latest = b_->LoadLatestTicker(kBTC);
  EXPECT_EQ(latest.value(), seen[0]);
}

TEST_F(SpotMarketTest, AnUnansweredSubscriptionFailsInBoundAndIsTakenBack) {
  ex_.AnswerCommands(false);
  b_->TickerWaitTimeout = 100ms;
  Error err = b_->StartCacheTicker(kBTC);
  EXPECT_EQ(err, Error::New("subscribe btcusdt@bookTicker is not answered in 100ms"));
  EXPECT_TRUE(b_->base().TickerClient()->Subscribed().empty());
}

TEST_F(SpotMarketTest, DepthFromEitherMemberForm) {
  ASSERT_EQ(b_->StartCacheDepth(kBTC), Error());
  ASSERT_TRUE(ex_.WaitSubscribed("btcusdt@depth20"));
  struct Case {
    std::string data;
    std::string bid, ask;
  } cases[] = {
      {R"({"lastUpdateId":1,"bids":[["1.5","2"]],"asks":[["3","4"]]})", "1.5", "3"},
      {R"({"e":"depthUpdate","s":"BTCUSDT","b":[["5","6"]],"a":[["7","8"]],"bids":[]})", "5", "7"},
  };
  for (const auto& c : cases) {
    Push(R"({"stream":"btcusdt@depth20","data":)" + c.data + "}");
    ASSERT_TRUE(WaitFor([&] {
      auto d = b_->LoadLatestDepth(kBTC);
      return d.ok() && *d && !(*d)->Bids.empty() && (*d)->Bids[0][0].String() == c.bid;
    })) << c.data;
    auto d = *b_->LoadLatestDepth(kBTC);
    EXPECT_EQ(d->Symbol, kBTC);
    EXPECT_EQ(d->Asks[0][0].String(), c.ask);
  }
}

TEST_F(SpotMarketTest, KLineStreamRecords) {
  ASSERT_EQ(b_->StartCacheKLine(kBTC, Duration1MIN), Error());
  ASSERT_TRUE(ex_.WaitSubscribed("btcusdt@kline_1m"));
  Push(R"({"stream":"btcusdt@kline_1m","data":{"e":"kline","s":"BTCUSDT","k":{"t":60000,)"
       R"("T":119999,"s":"BTCUSDT","i":"1m","o":"1","c":"2","h":"3","l":"0.5","v":"10",)"
       R"("n":4,"x":false,"q":"15"}}})");
  ASSERT_TRUE(WaitFor([&] {
    auto k = b_->LoadKLine(kBTC, Duration1MIN);
    return k.ok() && *k;
  }));
  KLinePtr k = *b_->LoadKLine(kBTC, Duration1MIN);
  EXPECT_EQ(k->Symbol, kBTC);
  EXPECT_EQ(k->Interval, Duration1MIN);
  EXPECT_EQ(UnixMilli(k->StartTime), 60000);
  EXPECT_EQ(UnixMilli(k->UpdateTime), 119999);
  EXPECT_EQ(k->High, Decimal(3));
  EXPECT_EQ(k->Amount, Decimal(10));
  EXPECT_EQ(k->Volume, Decimal(15));
  EXPECT_EQ(k->Count, 4);
}

TEST_F(SpotMarketTest, SubscriptionsAreReplayedAfterADropAndBadFramesReconnect) {
  ASSERT_EQ(b_->StartCacheTicker(kBTC), Error());
  ASSERT_EQ(b_->StartCacheDepth(kBTC), Error());
  ASSERT_TRUE(ex_.WaitSubscribed("btcusdt@depth20"));
  auto& ws = ex_.server().Ws("/stream");
  int accepted = ws.Accepted();

  ex_.DropMarketStreams();
  for (const char* s : {"btcusdt@bookTicker", "btcusdt@miniTicker", "btcusdt@depth20"}) {
    EXPECT_TRUE(ex_.WaitSubscribed(s)) << s;
  }
  EXPECT_GE(ws.Accepted(), accepted + 2);

  // A frame that does not decode ends the connection cycle; the keepers come
  // back subscribed.
  struct Case {
    std::string frame;
  } faults[] = {
      {R"({"stream":"btcusdt@depth20","data":{"bids":[["x"]]}})"},
      {"not json"},
  };
  for (const auto& f : faults) {
    int before = ws.Accepted();
    Push(f.frame);
    EXPECT_TRUE(ws.WaitAccepted(before + 1)) << f.frame;
    EXPECT_TRUE(ex_.WaitSubscribed("btcusdt@depth20")) << f.frame;
  }
}

// Stopping one symbol unsubscribes it before its caches go; its records
// still on their way are dropped quietly, and the other symbol's records go
// on over the same connections.
TEST_F(SpotMarketTest, StoppingOneSymbolLeavesTheOtherUndisturbed) {
  testkit::LogCapture logs;
  const Symbol kETH("ba-sp", "ETHUSDT");
  auto tickers = std::make_shared<TickerRecorder>();
  auto klines = std::make_shared<testkit::KLineRecorder>();
  auto depths = std::make_shared<testkit::DepthRecorder>();
  ASSERT_EQ(b_->AddTickerMonitor(kETH, tickers), Error());
  ASSERT_EQ(b_->AddKLineMonitor(kETH, Duration1MIN, klines), Error());
  ASSERT_EQ(b_->AddDepthMonitor(kETH, depths), Error());
  for (const Symbol& s : {kBTC, kETH}) {
    ASSERT_EQ(b_->StartCacheTicker(s), Error());
    ASSERT_EQ(b_->StartCacheKLine(s, Duration1MIN), Error());
    ASSERT_EQ(b_->StartCacheDepth(s), Error());
  }
  const char* btc_streams[] = {"btcusdt@bookTicker", "btcusdt@miniTicker", "btcusdt@kline_1m",
                               "btcusdt@depth20"};
  for (const char* name : btc_streams) ASSERT_TRUE(ex_.WaitSubscribed(name)) << name;
  ASSERT_TRUE(ex_.WaitSubscribed("ethusdt@depth20"));
  auto& ws = ex_.server().Ws("/stream");
  const int accepted = ws.Accepted();

  ASSERT_EQ(b_->StopCacheTicker(kBTC), Error());
  ASSERT_EQ(b_->StopCacheKLine(kBTC, Duration1MIN), Error());
  ASSERT_EQ(b_->StopCacheDepth(kBTC), Error());
  for (const char* name : btc_streams) {
    EXPECT_TRUE(WaitFor([&] { return !ex_.Subscribed(name); })) << name;
  }
  const std::string kline = R"("k":{"t":60000,"T":119999,"s":"SYM","i":"1m","o":"1","c":"2",)"
                            R"("h":"3","l":"0.5","v":"10","n":4,"x":false,"q":"15"}}})";
  // Stream kind → its frame for a symbol.
  auto frames = [&](const std::string& lower, const std::string& upper) {
    std::string k = kline;
    k.replace(k.find("SYM"), 3, upper);
    return std::vector<std::pair<std::string, std::string>>{
        {"miniTicker", R"({"stream":")" + lower +
                           R"(@miniTicker","data":{"e":"24hrMiniTicker","s":")" + upper +
                           R"(","c":"10"}})"},
        {"bookTicker", R"({"stream":")" + lower + R"(@bookTicker","data":{"u":1,"s":")" + upper +
                           R"(","b":"9","B":"1","a":"11","A":"1"}})"},
        {"kline_1m", R"({"stream":")" + lower + R"(@kline_1m","data":{"e":"kline","s":")" + upper +
                         R"(",)" + k},
        {"depth20", R"({"stream":")" + lower +
                        R"(@depth20","data":{"bids":[["9","1"]],"asks":[["11","1"]]}})"}};
  };
  const size_t seen[] = {tickers->Seen().size(), klines->Seen().size(), depths->Seen().size()};
  // Late records of the stopped symbol, on the connections that carried them.
  for (const auto& [kind, frame] : frames("btcusdt", "BTCUSDT"))
    ex_.PushVia("ethusdt@" + kind, frame);
  for (const auto& [kind, frame] : frames("ethusdt", "ETHUSDT"))
    ex_.PushVia("ethusdt@" + kind, frame);
  // Each connection hands its frames on in order: the late ones came first.
  EXPECT_TRUE(tickers->WaitCount(seen[0] + 1));
  EXPECT_TRUE(klines->WaitCount(seen[1] + 1));
  EXPECT_TRUE(depths->WaitCount(seen[2] + 1));
  EXPECT_EQ(ws.Accepted(), accepted);
  EXPECT_EQ(logs.Count("receive fail with"), 0);
  EXPECT_TRUE(b_->LoadLatestDepth(kBTC).err().Is(ErrNotFound));
}

}  // namespace
}  // namespace exchange::binance::testing
