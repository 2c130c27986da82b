// Market data of the Huobi connectors against the fake Huobi and a plain
// fake server (hand-written answers of Huobi's documented shapes).
#include <gtest/gtest.h>

#include "exchange/endpoints.h"
#include "exchange/huobi/messages.h"
#include "exchange/huobi/test_util.h"
#include "exchange/model/errors.h"
#include "testkit/log_capture.h"

namespace exchange::huobi::testing {
namespace {

using testkit::WaitFor;
using D = Decimal;
namespace sim = testkit::sim;

const Symbol kBTC("hb-sp", "BTCUSDT");
constexpr const char* kStreams =
    R"({"ticker":{"enabled":1},"kline":{"enabled":1},"depth":{"enabled":1}})";
const Symbol kSwapBTC("hb-uc", "BTCUSDT");

TEST(HuobiEndpoints, OverridesTakeFullStreamAddressesBesideThePaths) {
  const HuobiSwapConf saved = HuobiSwapConfUC;
  EXPECT_EQ(StreamAddress(saved.BaseURL, saved.NotifyWs),
            "wss://api.hbdm.com/linear-swap-notification");
  ASSERT_EQ(Endpoints().Apply(R"({"hb-uc":{"BaseURL":"http://127.0.0.1:18081",)"
                              R"("MarketWs":"ws://127.0.0.1:18081/m","PlaceOrder":"/o"}})"),
            Error());
  auto hb = NewHuobiUC(exchange::Owner{0, 0, "hb-uc"});
  HuobiSwapConfUC = saved;
  EXPECT_EQ(hb->Conf.PlaceOrder, "/o");
  EXPECT_EQ(StreamAddress(hb->Conf.BaseURL, hb->Conf.MarketWs), "ws://127.0.0.1:18081/m");
  EXPECT_EQ(StreamAddress(hb->Conf.BaseURL, hb->Conf.NotifyWs),
            "wss://127.0.0.1:18081/linear-swap-notification");
  EXPECT_EQ(HostOf(hb->Conf.BaseURL), "127.0.0.1:18081");
  EXPECT_EQ(PathOf("wss://api.huobi.pro/ws/v2"), "/ws/v2");
  EXPECT_FALSE(Endpoints().Apply(R"({"hb-sp":{"PlaceOrder":"/o"}})").ok());
  EXPECT_EQ(NewHuobiSpot(exchange::Owner{0, 0, "hb-sp"})->Conf.NotifyWs,
            "wss://api.huobi.pro/ws/v2");
}

TEST(HuobiSymbol, SpotKeepsOnlineUsdtPairsWithoutLeveredTokens) {
  testkit::FakeServer fake;
  fake.Handle("GET", "/v1/common/symbols", testkit::Text(R"({"status":"ok","data":[
    {"base-currency":"btc","quote-currency":"usdt","price-precision":2,"amount-precision":6,
     "symbol-partition":"main","symbol":"btcusdt","state":"online","value-precision":8,
     "limit-order-min-order-amt":0.0001,"min-order-value":5},
    {"base-currency":"btc3l","quote-currency":"usdt","symbol":"btc3lusdt","state":"online"},
    {"base-currency":"eth3s","quote-currency":"usdt","symbol":"eth3susdt","state":"online"},
    {"base-currency":"eth","quote-currency":"USDT","symbol":"ethUSDT","state":"online"},
    {"base-currency":"ltc","quote-currency":"btc","symbol":"ltcbtc","state":"online"},
    {"base-currency":"xrp","quote-currency":"usdt","symbol":"xrpusdt","state":"offline"}]})"));
  auto hb = ConnectSpot(fake.Url(), "", "");
  auto synced = hb->SyncSymbol();
  ASSERT_EQ(synced.err(), Error());
  ASSERT_EQ(synced->size(), 1u);
  const SymbolInfo& info = *synced->at("hb-sp.BTCUSDT");
  EXPECT_EQ(info.Base(), "BTC");
  EXPECT_EQ(info.Quote(), "USDT");
  EXPECT_TRUE(info.ContractSize().IsZero());
  EXPECT_EQ(info.RoundQuoteFloor(D::MustParse("20000.129")).String(), "20000.12");
  EXPECT_EQ(info.RoundBaseCeil(D::MustParse("0.0000011")).String(), "0.000002");
  EXPECT_EQ(hb->LoadSymbol(kBTC).get(), synced->at("hb-sp.BTCUSDT").get());
}

TEST(HuobiSymbol, ContractsAreAllKeptWithTheTickAsPricePrecision) {
  testkit::FakeServer fake;
  fake.Handle("GET", "/swap-api/v1/swap_contract_info", testkit::Text(R"({"status":"ok","data":[
    {"symbol":"BTC","contract_code":"BTC-USD","contract_size":100,"price_tick":0.001,
     "delivery_time":"","create_date":"20200325","contract_status":1,"settlement_date":"1603699200000",
     "support_margin_mode":"isolated"},
    {"symbol":"ETH","contract_code":"ETH-USD","contract_size":10,"price_tick":0.01,
     "contract_status":5}],"ts":1603696494645})"));
  auto hb = ConnectSwap(HuobiSwapConfBC, fake.Url());
  auto synced = hb->SyncSymbol();
  ASSERT_EQ(synced.err(), Error());
  ASSERT_EQ(synced->size(), 2u);
  auto btc = std::dynamic_pointer_cast<const SwapSymbolInfoImpl>(synced->at("hb-bc.BTCUSD"));
  ASSERT_TRUE(btc);
  EXPECT_EQ(btc->PricePrecision, 3);
  EXPECT_EQ(btc->AmountPrecision, 0);
  EXPECT_EQ(btc->Base(), "BTC");
  EXPECT_EQ(btc->Quote(), "USD");
  EXPECT_EQ(btc->ContractSize().String(), "100");
  EXPECT_EQ(btc->RoundBaseFloor(D::MustParse("3.7")).String(), "3");
  EXPECT_TRUE(synced->contains("hb-bc.ETHUSD"));
}

TEST(HuobiTicker, RestListsLeaveOutEmptySidesAndNameContractsWithoutHyphens) {
  testkit::FakeServer fake;
  fake.Handle("GET", "/market/tickers", testkit::Text(R"({"status":"ok","ts":1,"data":[
    {"symbol":"btcusdt","open":1,"high":2,"low":1,"close":20001.5,"amount":1,"vol":2,"count":3,
     "bid":20001.1,"bidSize":0.5,"ask":20002,"askSize":"1.25"},
    {"symbol":"ethusdt","bid":0,"bidSize":0,"ask":1500,"askSize":1},
    {"symbol":"ltcusdt","bid":60,"bidSize":1,"ask":0,"askSize":0}]})"));
  fake.Handle("GET", "/swap-ex/market/detail/batch_merged", testkit::Text(R"({"status":"ok",
    "ticks":[{"contract_code":"ETH-USD","bid":[1500.5,10],"ask":[1501,7],"ts":1},
             {"contract_code":"BTC-USD","bid":[20000],"ask":[20001,1]}],"ts":1})"));
  auto spot = ConnectSpot(fake.Url(), "", "");
  auto tickers = spot->TickerListLatest({});
  ASSERT_EQ(tickers.err(), Error());
  ASSERT_EQ(tickers->size(), 1u);
  const Ticker& t = *tickers->at("hb-sp.BTCUSDT");
  EXPECT_EQ(t.BidPrice.String(), "20001.1");
  EXPECT_EQ(t.AskQty.String(), "1.25");
  EXPECT_EQ(t.ClosePrice.String(), "20001.5");

  auto swap = ConnectSwap(HuobiSwapConfBC, fake.Url());
  auto ticks = swap->TickerListLatest({});
  ASSERT_EQ(ticks.err(), Error());
  ASSERT_EQ(ticks->size(), 1u);
  const Ticker& eth = *ticks->at("hb-bc.ETHUSD");
  EXPECT_EQ(eth.BidPrice.String(), "1500.5");
  EXPECT_EQ(eth.AskQty.String(), "7");
  EXPECT_TRUE(eth.ClosePrice.IsZero());
}

TEST(HuobiKLine, ContractCandlesComeNewestFirstAndTheHourIsSixtyMinutes) {
  testkit::FakeHuobi ex(Kind(testkit::HuobiMarket::kUsdtSwap));
  ex.AddSymbol("BTC", "USDT", D(20000));
  auto hb = ConnectSwap(ex);
  ASSERT_EQ(hb->SyncSymbol().err(), Error());
  EXPECT_EQ(hb->KLineInterval2String(Duration1Hour), "60min");
  EXPECT_EQ(*hb->KLineString2Interval("60min"), Duration1Hour);
  EXPECT_EQ(hb->KLineInterval2String(Duration1Day), "1day");

  testkit::FakeServer fake;
  fake.Handle("GET", "/linear-swap-ex/market/history/kline", testkit::Text(R"({"ch":
    "market.BTC-USDT.kline.1min","status":"ok","ts":1,"data":[
    {"id":1600000000,"open":1,"close":2,"low":1,"high":2,"amount":0.5,"vol":5,"count":3},
    {"id":1600000060,"open":2,"close":3,"low":2,"high":3,"amount":0.25,"vol":2,"count":1}]})"));
  fake.Handle("GET", "/linear-swap-api/v1/swap_contract_info", testkit::Text(
      R"({"status":"ok","data":[{"symbol":"BTC","contract_code":"BTC-USDT","price_tick":0.1}]})"));
  auto rest = ConnectSwap(HuobiSwapConfUC, fake.Url());
  ASSERT_EQ(rest->SyncSymbol().err(), Error());
  auto rows = rest->KLineList(kSwapBTC, Duration1MIN, 2);
  ASSERT_EQ(rows.err(), Error());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(UnixMilli((*rows)[0]->StartTime), 1600000060000);
  EXPECT_EQ((*rows)[0]->Close.String(), "3");
  EXPECT_EQ((*rows)[0]->Volume.String(), "2");
  EXPECT_EQ((*rows)[1]->Count, 3);
  EXPECT_EQ(fake.Requests().back().target,
            "/linear-swap-ex/market/history/kline?contract_code=BTC-USDT&period=1min&size=2");
  EXPECT_EQ(rest->KLineList(Symbol("hb-uc", "ETHUSDT"), Duration1MIN, 2).err(),
            Error::New("symbol hb-uc.ETHUSDT is not found"));
}

TEST(HuobiFrames, CorruptOrPlainFramesAreErrorsOfTheirFrame) {
  DepthRaw plain;
  EXPECT_EQ(plain.Decode(R"({"ping":1})").Message(), "gzip: invalid header");
  std::string gz = testkit::Gzip(R"({"ch":"market.btcusdt.depth.step0","ts":5,"tick":{)"
                                 R"("bids":[[1.5,2]],"asks":[["1.6","3"]],"version":7}})");
  DepthRaw cut;
  std::string padded = gz.substr(0, gz.size() - 6) + std::string(64, '\0');
  EXPECT_FALSE(cut.Decode(std::string_view(padded.data(), gz.size() - 6)).ok());
  DepthRaw whole;
  std::string full = gz + std::string(64, '\0');
  ASSERT_EQ(whole.Decode(std::string_view(full.data(), gz.size())), Error());
  EXPECT_EQ(whole.Head.Channel, "market.btcusdt.depth.step0");
  EXPECT_EQ(whole.Version, 7);
  EXPECT_EQ(whole.Data->Asks[0][0].String(), "1.6");
  EXPECT_EQ(whole.Data->Bids[0][1].String(), "2");
}

class SpotMarketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ex_.AddSymbol("BTC", "USDT", D(20000));
    hb_ = ConnectSpot(ex_);
    ASSERT_EQ(hb_->Start(Options(kStreams)), Error());
  }
  void TearDown() override { (void)hb_->Stop(ValueMap()); }

  testkit::FakeHuobi ex_;
  std::shared_ptr<HuobiSpot> hb_;
};

TEST_F(SpotMarketTest, StreamsDeliverTickersCandlesAndBooksAndComeBackSubscribed) {
  auto tickers = std::make_shared<testkit::TickerRecorder>();
  ASSERT_EQ(hb_->StartCacheTicker(kBTC), Error());
  ASSERT_EQ(hb_->AddTickerMonitor(kBTC, tickers), Error());
  auto klines = std::make_shared<testkit::KLineRecorder>();
  ASSERT_EQ(hb_->StartCacheKLine(kBTC, Duration1MIN), Error());
  ASSERT_EQ(hb_->AddKLineMonitor(kBTC, Duration1MIN, klines), Error());
  ASSERT_EQ(hb_->StartCacheDepth(kBTC), Error());
  ASSERT_TRUE(ex_.WaitSubscribed("market.btcusdt.ticker"));
  ASSERT_TRUE(ex_.WaitSubscribed("market.btcusdt.kline.1min"));
  ASSERT_TRUE(ex_.WaitSubscribed("market.btcusdt.depth.step0"));

  ex_.engine().SetBook("btcusdt", {{D(19998), D(1)}}, {{D(20002), D(3)}},
                       sim::Level{D(20001), D(1)});
  ASSERT_TRUE(tickers->WaitCount(1));
  TickerPtr t = tickers->Seen().back();
  EXPECT_EQ(t->Symbol, kBTC);
  EXPECT_EQ(t->AskPrice.String(), "20002");
  EXPECT_EQ(t->AskQty.String(), "3");
  EXPECT_EQ(t->ClosePrice.String(), "20001");
  ASSERT_TRUE(WaitFor([&] {
    auto d = hb_->LoadLatestDepth(kBTC);
    return d.ok() && *d && !(*d)->Bids.empty() && (*d)->Bids[0][0] == D(19998);
  }));
  ASSERT_TRUE(WaitFor([&] {
    auto seen = klines->Seen();
    return std::any_of(seen.begin(), seen.end(),
                       [](const KLinePtr& k) { return k->Close == D(20001); });
  }));
  KLinePtr k = klines->Seen().back();
  EXPECT_EQ(k->Symbol, kBTC);
  EXPECT_EQ(k->Interval, Duration1MIN);
  EXPECT_EQ(UnixMilli(k->StartTime) % 60000, 0);
  EXPECT_GT(UnixMilli(k->UpdateTime), UnixMilli(k->StartTime));

  // A drop: every subscription is sent again, and what comes after arrives.
  int accepted = ex_.MarketStream().stream().Accepted();
  ex_.MarketStream().DropAll();
  ASSERT_TRUE(ex_.WaitSubscribed("market.btcusdt.ticker"));
  ASSERT_TRUE(ex_.WaitSubscribed("market.btcusdt.depth.step0"));
  ASSERT_TRUE(ex_.WaitSubscribed("market.btcusdt.kline.1min"));
  EXPECT_GE(ex_.MarketStream().stream().Accepted(), accepted + 3);
  size_t before = tickers->Count();
  ex_.engine().SetBook("btcusdt", {{D(19997), D(1)}}, {{D(20003), D(1)}});
  ASSERT_TRUE(tickers->WaitCount(before + 1));
  EXPECT_EQ(tickers->Seen().back()->AskPrice.String(), "20003");

  // Turned off: the unsubscription replaces the subscription, also after a reconnection.
  ASSERT_EQ(hb_->StopCacheTicker(kBTC), Error());
  ASSERT_TRUE(WaitFor([&] { return !ex_.MarketStream().Subscribed("market.btcusdt.ticker"); }));
  ex_.MarketStream().DropAll();
  ASSERT_TRUE(ex_.WaitSubscribed("market.btcusdt.depth.step0"));
  ASSERT_TRUE(WaitFor([&] {
    auto frames = ex_.MarketStream().stream().Received();
    return std::count_if(frames.begin(), frames.end(), [](const std::string& f) {
             return f.find(R"("unsub":"market.btcusdt.ticker")") != std::string::npos;
           }) >= 2;
  }));
  EXPECT_FALSE(ex_.MarketStream().Subscribed("market.btcusdt.ticker"));
}

TEST_F(SpotMarketTest, PingsAreAnsweredWithTheirOwnValueAndKeepAlivePongsFlow) {
  ASSERT_EQ(hb_->StartCacheDepth(kBTC), Error());
  ASSERT_TRUE(ex_.WaitSubscribed("market.btcusdt.depth.step0"));
  for (int i = 0; i < 3; ++i) {
    int64_t ping = ex_.PingMarket();
    ASSERT_TRUE(ex_.WaitPong(ping)) << ping;
  }
  EXPECT_EQ(ex_.MarketStream().stream().Accepted(), 1);
  ASSERT_TRUE(WaitFor([&] {
    auto frames = ex_.MarketStream().stream().Received();
    return std::count_if(frames.begin(), frames.end(), [](const std::string& f) {
             return f.starts_with(R"({"action":"pong","data":{"ts":)");
           }) >= 3;
  }));
  // Stopped, the loop sends no more.
  ASSERT_EQ(hb_->Stop(ValueMap()), Error());
  EXPECT_FALSE(hb_->Running());
}

TEST_F(SpotMarketTest, BadFramesReconnectAndResubscribe) {
  ASSERT_EQ(hb_->StartCacheDepth(kBTC), Error());
  ASSERT_TRUE(ex_.WaitSubscribed("market.btcusdt.depth.step0"));
  testkit::LogCapture logs;
  auto& stream = ex_.MarketStream().stream();
  struct Fault {
    const char* name;
    std::function<void()> send;
  } faults[] = {
      {"plain text", [&] { stream.PushBinary(R"({"ch":"x"})"); }},
      {"truncated gzip",
       [&] {
         std::string gz = testkit::Gzip(R"({"ch":"market.btcusdt.depth.step0"})");
         stream.PushBinary(gz.substr(0, gz.size() - 5));
       }},
      {"gzip of no JSON", [&] { stream.PushGzip("not json"); }},
      {"short channel",
       [&] { stream.PushGzip(R"({"ch":"market.btcusdt","ts":1,"tick":{"bids":[],"asks":[]}})"); }},
      {"garbage bytes", [&] { stream.SendGarbage(); }},
  };
  int accepted = stream.Accepted();
  for (const Fault& f : faults) {
    f.send();
    ASSERT_TRUE(stream.WaitAccepted(accepted + 1, 5s)) << f.name;
    accepted = stream.Accepted();
    ASSERT_TRUE(ex_.WaitSubscribed("market.btcusdt.depth.step0")) << f.name;
  }
  EXPECT_GE(logs.Count("ch market.btcusdt is invalid"), 1);
  // The last reconnection's subscription may still be on its way: books
  // change until one arrives.
  int step = 0;
  ASSERT_TRUE(WaitFor([&] {
    ex_.engine().SetBook("btcusdt", {{D(19990 - ++step % 3), D(2)}}, {{D(20010), D(2)}});
    auto d = hb_->LoadLatestDepth(kBTC);
    return d.ok() && *d && !(*d)->Asks.empty() && (*d)->Asks[0][0] == D(20010);
  }));
}

TEST(HuobiSwapMarket, BestBidsAndBooksOfContractsReachTheBase) {
  testkit::FakeHuobi ex(Kind(testkit::HuobiMarket::kCoinSwap));
  ex.AddSymbol("ETH", "USD", D(1500));
  auto hb = ConnectSwap(ex);
  ASSERT_EQ(hb->Start(Options(kStreams)), Error());
  const Symbol eth("hb-bc", "ETHUSD");
  auto tickers = std::make_shared<testkit::TickerRecorder>();
  ASSERT_EQ(hb->StartCacheTicker(eth), Error());
  ASSERT_EQ(hb->AddTickerMonitor(eth, tickers), Error());
  ASSERT_EQ(hb->StartCacheDepth(eth), Error());
  ASSERT_TRUE(ex.WaitSubscribed("market.ETH-USD.bbo"));
  ASSERT_TRUE(ex.WaitSubscribed("market.ETH-USD.depth.step0"));
  ex.engine().SetBook("ETH-USD", {{D::MustParse("1499.5"), D(10)}}, {{D(1501), D(7)}});
  ASSERT_TRUE(tickers->WaitCount(1));
  TickerPtr t = tickers->Seen().back();
  EXPECT_EQ(t->Symbol, eth);
  EXPECT_EQ(t->BidPrice.String(), "1499.5");
  EXPECT_EQ(t->AskQty.String(), "7");
  ASSERT_TRUE(WaitFor([&] {
    auto d = hb->LoadLatestDepth(eth);
    return d.ok() && *d && !(*d)->Asks.empty() && (*d)->Asks[0][0] == D(1501);
  }));
  int64_t ping = ex.PingMarket();
  EXPECT_TRUE(ex.WaitPong(ping));
  EXPECT_EQ(hb->TickerSubscribe(true, "x", Symbol("hb-bc", "XRPUSD")),
            Error::New("symbol hb-bc.XRPUSD is not found"));
  EXPECT_FALSE(hb->DepthBuildWsCommand(true, Symbol("hb-bc", "XRPUSD")).has_value());
  (void)hb->Stop(ValueMap());
}

}  // namespace
}  // namespace exchange::huobi::testing
