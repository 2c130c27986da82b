// Market data of the OKEx connector against the fake OKEx and a plain fake
// server (hand-written answers of OKEx's documented shapes).
#include <gtest/gtest.h>

#include "exchange/model/errors.h"
#include "exchange/okex/test_util.h"
#include "testkit/log_capture.h"

namespace exchange::okex::testing {
namespace {

using testkit::WaitFor;
using D = Decimal;
namespace sim = testkit::sim;

const Symbol kBTC("ok-sp", "BTCUSDT");

// Instruments of both swap kinds, as OKEx lists them.
constexpr const char* kSwaps = R"({"code":"0","msg":"","data":[
  {"instType":"SWAP","instId":"BTC-USDT-SWAP","uly":"BTC-USDT","baseCcy":"","quoteCcy":"",
   "settleCcy":"USDT","ctVal":"0.01","ctMult":"1","ctValCcy":"BTC","lotSz":"1","minSz":"1",
   "tickSz":"0.1","state":"live","alias":"","category":"1","ctType":"linear","expTime":"",
   "lever":"125","listTime":"1606468572000","optType":"","stk":""},
  {"instType":"SWAP","instId":"BTC-USD-SWAP","uly":"BTC-USD","baseCcy":"","quoteCcy":"",
   "settleCcy":"BTC","ctVal":"100","ctMult":"1","ctValCcy":"USD","lotSz":"1","minSz":"1",
   "tickSz":"0.1","state":"live"}]})";

TEST(OKExSymbol, SwapKindsKeepTheirSettlementAndSpotReadsPrecisions) {
  testkit::FakeServer fake;
  fake.Handle("GET", "/api/v5/public/instruments", testkit::Text(kSwaps));
  struct Case {
    const OKExConf* conf;
    std::string symbol, base, quote, contract;
  } cases[] = {{&OKExUCConf, "ok-uc.BTCUSDT", "BTC", "USDT", "0.01"},
               {&OKExBCConf, "ok-bc.BTCUSD", "BTC", "BTC", "100"}};
  for (const Case& c : cases) {
    auto ok = Connect(*c.conf, fake.Url(), "", "", "");
    auto synced = ok->SyncSymbol();
    ASSERT_EQ(synced.err(), Error());
    ASSERT_EQ(synced->size(), 1u) << c.symbol;
    const SymbolInfo& info = *synced->at(c.symbol);
    EXPECT_EQ(info.Base(), c.base);
    EXPECT_EQ(info.Quote(), c.quote);
    EXPECT_EQ(info.ContractSize().String(), c.contract);
    EXPECT_EQ(info.RoundQuoteFloor(D::MustParse("20000.19")).String(), "20000.1");
    EXPECT_EQ(info.RoundBaseCeil(D::MustParse("1.2")).String(), "2");
  }
  EXPECT_EQ(fake.Requests().back().target, "/api/v5/public/instruments?instType=SWAP");

  testkit::FakeOKEx spot;
  sim::SymbolListing listing;
  listing.step_size = D::MustParse("0.0001");
  listing.min_qty = D::MustParse("0.001");
  listing.tick_size = D::MustParse("0.1");
  spot.AddInstrument("BTC", "USDT", D(20000), listing);
  auto sp = Connect(OKExSPConf, spot);
  ASSERT_EQ(sp->SyncSymbol().err(), Error());
  auto btc = sp->LoadSymbol(kBTC);
  ASSERT_TRUE(btc);
  EXPECT_EQ(btc->RoundBaseFloor(D::MustParse("0.123456")).String(), "0.1234");
  EXPECT_EQ(btc->RoundQuoteCeil(D::MustParse("1.01")).String(), "1.1");
  EXPECT_FALSE(btc->CanPlace(D(0), D::MustParse("0.0005"), D(1)));
  EXPECT_TRUE(btc->CanPlace(D(10), D(0), D(1)));
  EXPECT_TRUE(btc->CanPlace(D(0), D::MustParse("0.001"), D(1)));
}

TEST(OKExSymbol, StartFailsWhenTheListFailsAndLogsIt) {
  testkit::FakeServer fake;
  fake.Handle("GET", "/api/v5/public/instruments", testkit::Text("<html>busy</html>", 200));
  testkit::LogCapture logs;
  auto ok = Connect(OKExSPConf, fake.Url(), "", "", "");
  EXPECT_FALSE(ok->Start(ValueMap()).ok());
  EXPECT_EQ(logs.Count("OKEx(ok-sp,0,0) parse sync symbol fail with json: cannot decode reply "
                       "<html>busy</html>\n request:/api/v5/public/instruments?instType=SPOT\n "
                       "response:<html>busy</html>"),
            1);
  EXPECT_EQ(logs.Count("OKEx(ok-sp,0,0) sync symbol info fail with"), 1);
}

TEST(OKExTicker, AnEmptyDecimalReadsZeroAndOnlyABadItemIsSkipped) {
  testkit::FakeServer fake;
  fake.Handle(
      "GET", "/api/v5/public/instruments",
      testkit::Text(R"({"code":"0","data":[{"instType":"SPOT","instId":"BTC-USDT",)"
                    R"("baseCcy":"BTC","quoteCcy":"USDT","lotSz":"0.0001","tickSz":"0.1"}]})"));
  fake.Handle("GET", "/api/v5/market/tickers", testkit::Text(R"({"code":"0","msg":"","data":[
    {"instType":"SPOT","instId":"BTC-USDT","last":"20000.5","lastSz":"","askPx":"20001",
     "askSz":"2","bidPx":"","bidSz":"","open24h":"19000","high24h":"","low24h":"",
     "volCcy24h":"","vol24h":"","sodUtc0":"","sodUtc8":"","ts":"1597026383085"},
    {"instType":"SPOT","instId":"ETH-USDT","last":"abc","askPx":"1","ts":"1597026383085"},
    {"instType":"SPOT","instId":"LTC-USDT","last":"50","askPx":"51","bidPx":"49",
     "ts":"1597026383085"}]})"));
  testkit::LogCapture logs;
  auto ok = Connect(OKExSPConf, fake.Url(), "", "", "");
  ASSERT_EQ(ok->Start(ValueMap()), Error());
  auto tickers = ok->TickerListLatest({});
  ASSERT_EQ(tickers.err(), Error());
  ASSERT_EQ(tickers->size(), 2u);
  const Ticker& btc = *tickers->at("ok-sp.BTCUSDT");
  EXPECT_EQ(btc.ClosePrice.String(), "20000.5");
  EXPECT_EQ(btc.AskPrice.String(), "20001");
  EXPECT_TRUE(btc.BidPrice.IsZero());
  EXPECT_EQ(UnixMilli(btc.CreateTime), 1597026383085);
  EXPECT_EQ(tickers->count("ok-sp.LTCUSDT"), 1u);
  EXPECT_EQ(logs.Count("OKEx(ok-sp,0,0) ticker ETH-USDT receive fail with last:"), 1);
  EXPECT_EQ(fake.Requests().back().target, "/api/v5/market/tickers?instType=SPOT");
}

class MarketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = ex_.AddInstrument("BTC", "USDT", D(20000));
    ex_.engine().SetBook(inst_, {{D(19999), D(1)}}, {{D(20001), D(2)}});
    ex_.engine().RecordTrade(inst_, D(20000), D(1));
    ok_ = Connect(OKExSPConf, ex_);
    ASSERT_EQ(ok_->Start(Options(
                  R"({"ticker":{"enabled":1},"kline":{"enabled":1},"depth":{"enabled":1}})")),
              Error());
  }

  testkit::FakeOKEx ex_;
  std::string inst_;
  std::shared_ptr<OKEx> ok_;
};

TEST_F(MarketTest, RestCandlesAreIndexCandlesNewestFirstWithoutVolume) {
  ex_.engine().RecordTrade(inst_, D(20010), D(1));
  auto rows = ok_->ListKLine(kBTC, Duration1MIN, 5);
  ASSERT_EQ(rows.err(), Error());
  ASSERT_GE(rows->size(), 1u);
  const KLine& k = *rows->front();
  EXPECT_EQ(k.Symbol, kBTC);
  EXPECT_EQ(k.Close.String(), "20010");
  EXPECT_TRUE(k.Amount.IsZero());
  EXPECT_TRUE(k.Volume.IsZero());
  EXPECT_EQ(ex_.Requests("GET", "/api/v5/market/index-candles").back().target,
            "/api/v5/market/index-candles?instId=BTC-USDT&bar=1m");
  EXPECT_EQ(ok_->KLineList(Symbol("ba-sp", "BTCUSDT"), Duration1MIN, 5).err(),
            Error::New("symbol ba-sp.BTCUSDT is not found"));
}

TEST_F(MarketTest, StreamsDeliverTickersCandlesAndBooksAndComeBackSubscribed) {
  auto tickers = std::make_shared<testkit::TickerRecorder>();
  ASSERT_EQ(ok_->StartCacheTicker(kBTC), Error());
  ASSERT_EQ(ok_->AddTickerMonitor(kBTC, tickers), Error());
  auto klines = std::make_shared<testkit::KLineRecorder>();
  ASSERT_EQ(ok_->StartCacheKLine(kBTC, Duration1MIN), Error());
  ASSERT_EQ(ok_->AddKLineMonitor(kBTC, Duration1MIN, klines), Error());
  ASSERT_EQ(ok_->StartCacheDepth(kBTC), Error());
  ASSERT_TRUE(ex_.WaitSubscribed("tickers:BTC-USDT"));
  ASSERT_TRUE(ex_.WaitSubscribed("books5:BTC-USDT"));
  // Candles are served on the business stream only.
  ASSERT_TRUE(ex_.BusinessStream().WaitSubscribed("candle1m:BTC-USDT"));

  ex_.engine().SetBook(inst_, {{D(19998), D(1)}}, {{D(20002), D(3)}}, sim::Level{D(20001), D(1)});
  ASSERT_TRUE(tickers->WaitCount(1));
  TickerPtr t = tickers->Seen().back();
  EXPECT_EQ(t->Symbol, kBTC);
  EXPECT_EQ(t->AskPrice.String(), "20002");
  EXPECT_EQ(t->AskQty.String(), "3");
  EXPECT_EQ(t->ClosePrice.String(), "20001");
  ASSERT_TRUE(WaitFor([&] {
    auto d = ok_->LoadLatestDepth(kBTC);
    return d.ok() && *d && !(*d)->Bids.empty() && (*d)->Bids[0][0] == D(19998);
  }));
  // The streamed candle, with the volume that REST index candles lack.
  ASSERT_TRUE(WaitFor([&] {
    auto seen = klines->Seen();
    return std::any_of(seen.begin(), seen.end(), [](const KLinePtr& k) {
      return k->Close == D(20001) && !k->Amount.IsZero();
    });
  }));
  KLinePtr k;
  for (const KLinePtr& seen : klines->Seen()) {
    if (!seen->Amount.IsZero()) k = seen;
  }
  EXPECT_EQ(k->Symbol, kBTC);
  EXPECT_EQ(k->Close.String(), "20001");
  EXPECT_EQ(k->Amount.String(), "2");

  // A drop: every subscription is sent again, and what comes after arrives.
  int accepted = ex_.PublicStream().stream().Accepted();
  ex_.PublicStream().DropAll();
  ex_.BusinessStream().DropAll();
  ASSERT_TRUE(ex_.WaitSubscribed("tickers:BTC-USDT"));
  ASSERT_TRUE(ex_.WaitSubscribed("books5:BTC-USDT"));
  ASSERT_TRUE(ex_.BusinessStream().WaitSubscribed("candle1m:BTC-USDT"));
  EXPECT_GE(ex_.PublicStream().stream().Accepted(), accepted + 2);
  size_t before = tickers->Count();
  ex_.engine().SetBook(inst_, {{D(19997), D(1)}}, {{D(20003), D(1)}});
  ASSERT_TRUE(tickers->WaitCount(before + 1));
  EXPECT_EQ(tickers->Seen().back()->AskPrice.String(), "20003");

  // Unsubscribed markets are not subscribed again after a reconnection.
  ASSERT_EQ(ok_->StopCacheTicker(kBTC), Error());
  ASSERT_TRUE(WaitFor([&] { return !ex_.PublicStream().Subscribed("tickers:BTC-USDT"); }));
  ex_.PublicStream().DropAll();
  ASSERT_TRUE(ex_.WaitSubscribed("books5:BTC-USDT"));
  EXPECT_FALSE(ex_.PublicStream().Subscribed("tickers:BTC-USDT"));
}

TEST_F(MarketTest, IdleStreamsPingAndStayWhilePongsCome) {
  ASSERT_EQ(ok_->StartCacheDepth(kBTC), Error());
  ASSERT_TRUE(ex_.WaitSubscribed("books5:BTC-USDT"));
  auto& stream = ex_.PublicStream().stream();
  // 50 ms pings against a 1 s time-out: thirty pings are well past it.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto frames = stream.Received();
        return std::count(frames.begin(), frames.end(), "ping") >= 30;
      },
      10s));
  EXPECT_EQ(stream.Accepted(), 1);
  // A silent peer that answers nothing is dropped and reconnected.
  stream.GoSilent();
  EXPECT_TRUE(stream.WaitAccepted(2, 5s));
}

TEST_F(MarketTest, OddFramesAreLoggedOrIgnoredWithoutReconnecting) {
  ASSERT_EQ(ok_->StartCacheKLine(kBTC, Duration1MIN), Error());
  ASSERT_EQ(ok_->StartCacheDepth(kBTC), Error());
  ASSERT_TRUE(ex_.BusinessStream().WaitSubscribed("candle1m:BTC-USDT"));
  ASSERT_TRUE(ex_.WaitSubscribed("books5:BTC-USDT"));
  testkit::LogCapture logs;
  const std::string short_row =
      R"({"arg":{"channel":"candle1m","instId":"BTC-USDT"},"data":[["1","2","3","1","2","5"]]})";
  ex_.BusinessStream().stream().Push(short_row);
  ASSERT_TRUE(logs.Wait("OKEx(ok-sp,0,0) receive invalid kline data by " + short_row));
  // No instrument in "arg": ignored; an error event: logged.
  ex_.PublicStream().stream().Push(R"({"arg":{"channel":"books5"},"data":[{"bids":[["1","1"]]}]})");
  ex_.PublicStream().stream().Push(
      R"({"event":"error","code":"60012","msg":"Invalid request","connId":"a4d3ae55"})");
  ASSERT_TRUE(logs.Wait("OKEx(ok-sp,0,0) depth stream error 60012 Invalid request"));
  auto k = ok_->LoadKLine(kBTC, Duration1MIN);
  auto d = ok_->LoadLatestDepth(kBTC);
  // The cache holds the REST candles it started with, not the short row.
  EXPECT_TRUE(!k.ok() || !*k || (*k)->Close.String() != "2");
  EXPECT_FALSE(d.ok() && *d);
  EXPECT_EQ(ex_.PublicStream().stream().Accepted(), 1);
  EXPECT_EQ(ex_.BusinessStream().stream().Accepted(), 1);
}

}  // namespace
}  // namespace exchange::okex::testing
