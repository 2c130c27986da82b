// Market data of the Gate connector against the fake Gate and a plain fake
// server (hand-written answers of Gate's documented shapes).
#include <gtest/gtest.h>

#include "exchange/gate/messages.h"
#include "exchange/gate/test_util.h"
#include "exchange/model/errors.h"
#include "testkit/log_capture.h"

namespace exchange::gate::testing {
namespace {

using testkit::WaitFor;
using D = Decimal;
namespace sim = testkit::sim;

const Symbol kBTC("ga-sp", "BTCUSDT");

constexpr const char* kPairs = R"([
  {"id":"BTC_USDT","base":"BTC","quote":"USDT","fee":"0.2","min_base_amount":"0.0001",
   "min_quote_amount":"3","amount_precision":4,"precision":1,"trade_status":"tradable",
   "sell_start":1516378650,"buy_start":1516378650}])";

constexpr const char* kContracts = R"([
  {"name":"BTC_USD","type":"inverse","quanto_multiplier":"0","order_price_round":"0.1",
   "mark_price_round":"0.01","leverage_min":"1","leverage_max":"100","order_size_min":1,
   "order_size_max":1000000,"in_delisting":false,"maker_fee_rate":"-0.00025"},
  {"name":"ETH_USD","order_price_round":"0.05"},
  {"name":"BTCUSD","order_price_round":"0.5"}])";

TEST(GateSymbol, SpotAndFuturesListsNameRoundAndCheckOrders) {
  testkit::FakeServer fake;
  fake.Handle("GET", "/api/v4/spot/currency_pairs", testkit::Text(kPairs));
  fake.Handle("GET", "/api/v4/futures/btc/contracts", testkit::Text(kContracts));
  auto bc = Connect(GateBCConf, fake.Url(), "");
  auto contracts = bc->SyncSymbol();
  ASSERT_EQ(contracts.err(), Error());
  ASSERT_EQ(contracts->size(), 2u);  // a name without an underscore is dropped
  const auto& btcusd = dynamic_cast<const SymbolInfoImpl&>(*contracts->at("ga-bc.BTCUSD"));
  EXPECT_EQ(btcusd.Base(), "BTC");
  EXPECT_EQ(btcusd.Quote(), "USD");
  EXPECT_EQ(btcusd.BasePrecision, 0);
  EXPECT_EQ(btcusd.QuotePrecision, 1);
  EXPECT_EQ(btcusd.ContractSize().String(), "1");
  // Whole contracts, prices on the price step.
  EXPECT_EQ(btcusd.RoundBaseFloor(D::MustParse("3.9")).String(), "3");
  EXPECT_EQ(btcusd.RoundQuoteCeil(D::MustParse("20000.01")).String(), "20000.1");
  // A step that is not a power of ten.
  const auto& ethusd = dynamic_cast<const SymbolInfoImpl&>(*contracts->at("ga-bc.ETHUSD"));
  EXPECT_EQ(ethusd.RoundQuoteFloor(D::MustParse("1234.59")).String(), "1234.55");
  EXPECT_EQ(ethusd.RoundQuoteCeil(D::MustParse("1234.51")).String(), "1234.55");
  EXPECT_EQ(ethusd.RoundQuoteCeil(D::MustParse("1234.5")).String(), "1234.5");

  auto sp = Connect(GateSPConf, fake.Url(), "");
  ASSERT_EQ(sp->Start(ValueMap()), Error());
  auto info = sp->LoadSymbol(kBTC);
  ASSERT_TRUE(info);
  EXPECT_EQ(fake.Requests().back().Header("Accept"), "application/json");
  // Prices on "precision" (1 place), amounts on "amount_precision" (4).
  EXPECT_EQ(info->RoundQuoteFloor(D::MustParse("20000.19")).String(), "20000.1");
  EXPECT_EQ(info->RoundBaseFloor(D::MustParse("0.123456")).String(), "0.1234");
  struct Case {
    const char *invest, *quantity, *price;
    bool ok;
  } cases[] = {
      {"4", "0", "0", false},          // an invest below 5
      {"0", "0.00005", "1", false},    // below the minimum base amount
      {"0", "0.0001", "20000", false},  // a value of 2 below the minimum value of 3
      {"0", "0.001", "3500", true},    // a value of 3.5 at a price far above 3
      {"0", "1", "2", false},          // a value of 2 though the price is below 3
      {"0", "0", "0", true},
      {"10", "0", "0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(info->CanPlace(D::MustParse(c.invest), D::MustParse(c.quantity), D::MustParse(c.price)),
              c.ok)
        << c.invest << " " << c.quantity << " " << c.price;
  }
}

TEST(GateSymbol, StartFailsWhenTheListFailsAndLogsIt) {
  testkit::FakeServer fake;
  fake.Handle("GET", "/api/v4/spot/currency_pairs", testkit::Text("<html>busy</html>", 200));
  testkit::LogCapture logs;
  auto sp = Connect(GateSPConf, fake.Url(), "");
  EXPECT_FALSE(sp->Start(ValueMap()).ok());
  EXPECT_EQ(logs.Count("Gate(ga-sp,0,0) parse sync symbol fail with json: cannot decode reply "
                       "<html>busy</html>\n request:/api/v4/spot/currency_pairs\n "
                       "response:<html>busy</html>"),
            1);
  EXPECT_EQ(logs.Count("Gate(ga-sp,0,0) sync symbol info fail with"), 1);
}

TEST(GateRest, CandlesAreLimitedDecodedAsDocumentedAndNewestFirst) {
  testkit::FakeServer fake;
  fake.Handle("GET", "/api/v4/spot/currency_pairs", testkit::Text(kPairs));
  fake.Handle("GET", "/api/v4/futures/btc/contracts", testkit::Text(kContracts));
  // Spot rows end with the base volume and whether the window is closed.
  fake.Handle("GET", "/api/v4/spot/candlesticks", testkit::Text(R"([
    ["1539852480","971519.677","0.0021724","0.0021922","0.0021724","0.0021737","447.5","true"],
    ["1539852540","100.5","0.0021800","0.0021900","0.0021700","0.0021724","46.1","false"]])"));
  fake.Handle("GET", "/api/v4/futures/btc/candlesticks", testkit::Text(R"([
    {"t":1539852480,"v":97151,"c":"1.032","h":"1.032","l":"1.030","o":"1.031","sum":"3580"},
    {"t":1539852540,"v":10,"c":"1.040","h":"1.041","l":"1.031","o":"1.032","sum":"11"}])"));
  auto sp = Connect(GateSPConf, fake.Url(), "");
  ASSERT_EQ(sp->SyncSymbol().err(), Error());
  auto rows = sp->KLineList(kBTC, Duration1Week, 2000);
  ASSERT_EQ(rows.err(), Error());
  EXPECT_EQ(fake.Requests().back().target,
            "/api/v4/spot/candlesticks?currency_pair=BTC_USDT&interval=7d&limit=1000");
  ASSERT_EQ(rows->size(), 2u);
  const KLine& newest = *rows->front();
  EXPECT_EQ(UnixMilli(newest.StartTime), 1539852540000);
  EXPECT_EQ(newest.Volume.String(), "100.5");
  EXPECT_EQ(newest.Close, D::MustParse("0.0021800"));
  EXPECT_EQ(newest.Open, D::MustParse("0.0021724"));
  EXPECT_EQ(newest.Symbol, kBTC);
  EXPECT_EQ(newest.Interval, Duration1Week);

  auto bc = Connect(GateBCConf, fake.Url(), "");
  ASSERT_EQ(bc->SyncSymbol().err(), Error());
  const Symbol btcusd("ga-bc", "BTCUSD");
  rows = bc->KLineList(btcusd, Duration3MIN, 2000);
  ASSERT_EQ(rows.err(), Error());
  EXPECT_EQ(fake.Requests().back().target,
            "/api/v4/futures/btc/candlesticks?contract=BTC_USD&interval=3min&limit=1001");
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->front()->Close, D::MustParse("1.040"));
  EXPECT_EQ(rows->back()->Volume.String(), "97151");
  EXPECT_EQ(rows->back()->Symbol, btcusd);
  EXPECT_EQ(bc->KLineList(kBTC, Duration1MIN, 5).err(),
            Error::New("symbol ga-sp.BTCUSDT is not exists"));
}

TEST(GateRest, TickersComeFromTheBookWithTheirTimesInMilliseconds) {
  testkit::FakeServer fake;
  fake.Handle("GET", "/api/v4/spot/currency_pairs", testkit::Text(kPairs));
  fake.Handle("GET", "/api/v4/futures/btc/contracts", testkit::Text(kContracts));
  fake.Handle("GET", "/api/v4/spot/order_book",
              testkit::Text(R"({"id":1,"current":1623898993123,"update":1623898993121,)"
                            R"("asks":[["101","2"],["102","1"]],"bids":[["99","3"]]})"));
  // Futures times are seconds with a fraction.
  fake.Handle("GET", "/api/v4/futures/btc/order_book",
              testkit::Text(R"({"id":2,"current":1623898993.123,"update":1623898993.121,)"
                            R"("asks":[{"p":"20001.5","s":100}],"bids":[]})"));
  auto sp = Connect(GateSPConf, fake.Url(), "");
  ASSERT_EQ(sp->SyncSymbol().err(), Error());
  EXPECT_EQ(sp->TickerListLatest({}).err(), ErrNotSupported);
  std::vector<Symbol> wanted = {kBTC, Symbol("ga-sp", "ETHUSDT")};  // the unknown one is skipped
  auto tickers = sp->TickerListLatest(wanted);
  ASSERT_EQ(tickers.err(), Error());
  ASSERT_EQ(tickers->size(), 1u);
  const Ticker& t = *tickers->at("ga-sp.BTCUSDT");
  EXPECT_EQ(t.ClosePrice.String(), "100");
  EXPECT_EQ(t.AskQty.String(), "2");
  EXPECT_EQ(t.BidQty.String(), "3");
  EXPECT_EQ(UnixMilli(t.CreateTime), 1623898993121);
  EXPECT_EQ(fake.Requests().back().target, "/api/v4/spot/order_book?currency_pair=BTC_USDT");

  auto bc = Connect(GateBCConf, fake.Url(), "");
  ASSERT_EQ(bc->SyncSymbol().err(), Error());
  std::vector<Symbol> futures = {Symbol("ga-bc", "BTCUSD")};
  tickers = bc->TickerListLatest(futures);
  ASSERT_EQ(tickers.err(), Error());
  const Ticker& f = *tickers->at("ga-bc.BTCUSD");
  EXPECT_EQ(f.AskPrice.String(), "20001.5");
  EXPECT_EQ(f.AskQty.String(), "100");
  EXPECT_TRUE(f.ClosePrice.IsZero());  // no bid side
  EXPECT_EQ(UnixMilli(f.CreateTime), 1623898993121);
}

class MarketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ex_.AddMarket("BTC", "USDT", D(20000));
    ex_.engine().SetBook(name_, {{D(19999), D(1)}}, {{D(20001), D(2)}});
    gate_ = Connect(GateSPConf, ex_);
    ASSERT_EQ(gate_->Start(Options(
                  R"({"ticker":{"enabled":1},"kline":{"enabled":1},"depth":{"enabled":1}})")),
              Error());
  }

  testkit::FakeGate ex_;
  std::string name_;
  std::shared_ptr<Gate> gate_;
};

TEST_F(MarketTest, StreamsDeliverTickersCandlesAndBooksAndReplayEverySubscription) {
  auto tickers = std::make_shared<testkit::TickerRecorder>();
  ASSERT_EQ(gate_->StartCacheTicker(kBTC), Error());
  ASSERT_EQ(gate_->AddTickerMonitor(kBTC, tickers), Error());
  auto klines = std::make_shared<testkit::KLineRecorder>();
  ASSERT_EQ(gate_->StartCacheKLine(kBTC, Duration1MIN), Error());
  ASSERT_EQ(gate_->AddKLineMonitor(kBTC, Duration1MIN, klines), Error());
  ASSERT_EQ(gate_->StartCacheDepth(kBTC), Error());
  ASSERT_TRUE(ex_.WaitSubscribed("spot.tickers:BTC_USDT"));
  ASSERT_TRUE(ex_.WaitSubscribed("spot.book_ticker:BTC_USDT"));
  ASSERT_TRUE(ex_.WaitSubscribed("spot.order_book:BTC_USDT"));
  ASSERT_TRUE(ex_.WaitSubscribed("spot.candlesticks:1m_BTC_USDT"));

  ex_.engine().SetBook(name_, {{D(19998), D(1)}}, {{D(20002), D(3)}}, sim::Level{D(20001), D(1)});
  ASSERT_TRUE(WaitFor([&] {
    auto seen = tickers->Seen();
    return !seen.empty() && seen.back()->AskPrice == D(20002);
  }));
  TickerPtr t = tickers->Seen().back();
  EXPECT_EQ(t->Symbol, kBTC);
  EXPECT_EQ(t->AskQty.String(), "3");
  EXPECT_EQ(t->BidPrice.String(), "19998");
  EXPECT_EQ(t->ClosePrice.String(), "20001");
  ASSERT_TRUE(WaitFor([&] {
    auto d = gate_->LoadLatestDepth(kBTC);
    return d.ok() && *d && !(*d)->Bids.empty() && (*d)->Bids[0][0] == D(19998);
  }));
  ASSERT_TRUE(WaitFor([&] {
    auto seen = klines->Seen();
    return std::any_of(seen.begin(), seen.end(),
                       [](const KLinePtr& k) { return k->Close == D(20001) && k->Symbol == kBTC; });
  }));

  // A drop: both ticker channels, the book and the candles are sent again,
  // and the close price keeps following the trades.
  ex_.Stream().DropAll();
  ASSERT_TRUE(ex_.WaitSubscribed("spot.tickers:BTC_USDT"));
  ASSERT_TRUE(ex_.WaitSubscribed("spot.book_ticker:BTC_USDT"));
  ASSERT_TRUE(ex_.WaitSubscribed("spot.order_book:BTC_USDT"));
  ASSERT_TRUE(ex_.WaitSubscribed("spot.candlesticks:1m_BTC_USDT"));
  ex_.engine().SetBook(name_, {{D(19997), D(1)}}, {{D(20010), D(1)}}, sim::Level{D(20005), D(1)});
  ASSERT_TRUE(WaitFor([&] {
    auto seen = tickers->Seen();
    return !seen.empty() && seen.back()->AskPrice == D(20010);
  }));
  EXPECT_EQ(tickers->Seen().back()->ClosePrice.String(), "20005");

  // Unsubscribed markets are not subscribed again after a reconnection.
  ASSERT_EQ(gate_->StopCacheTicker(kBTC), Error());
  ASSERT_TRUE(WaitFor([&] {
    return !ex_.Stream().Subscribed("spot.tickers:BTC_USDT") &&
           !ex_.Stream().Subscribed("spot.book_ticker:BTC_USDT");
  }));
  ex_.Stream().DropAll();
  ASSERT_TRUE(ex_.WaitSubscribed("spot.order_book:BTC_USDT"));
  EXPECT_FALSE(ex_.Stream().Subscribed("spot.book_ticker:BTC_USDT"));
}

TEST_F(MarketTest, ABookTickerWaitsForALastPrice) {
  auto tickers = std::make_shared<testkit::TickerRecorder>();
  ASSERT_EQ(gate_->StartCacheTicker(kBTC), Error());
  ASSERT_EQ(gate_->AddTickerMonitor(kBTC, tickers), Error());
  auto& stream = ex_.Stream().stream();
  const std::string book =
      R"({"time":1606293275,"channel":"spot.book_ticker","event":"update","result":)"
      R"({"t":1606293275123,"u":48733182,"s":"BTC_USDT","b":"99","B":"0.5","a":"101","A":"0.25"}})";
  stream.Push(book);
  stream.Push(R"({"time":1606293275,"channel":"spot.tickers","event":"update","result":)"
              R"({"currency_pair":"BTC_USDT","last":"100","lowest_ask":"101"}})");
  stream.Push(book);
  // Frames are handled in order: when the second book ticker has made its
  // ticker, the first has been handled and made none.
  ASSERT_TRUE(tickers->WaitCount(1));
  auto seen = tickers->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->ClosePrice.String(), "100");
  EXPECT_EQ(seen[0]->BidPrice.String(), "99");
  EXPECT_EQ(seen[0]->BidQty.String(), "0.5");
  EXPECT_EQ(seen[0]->AskQty.String(), "0.25");
  EXPECT_EQ(UnixMilli(seen[0]->CreateTime), 1606293275123);
  EXPECT_EQ(stream.Accepted(), 1);
}

TEST_F(MarketTest, AnUnansweredTickerSubscriptionFailsInItsBound) {
  ex_.AnswerCommands(false);
  Error err = gate_->StartCacheTicker(kBTC);
  EXPECT_EQ(err, Error::New("subscribe spot.tickers BTC_USDT is not answered in 1s"));
  ex_.AnswerCommands(true);
  ASSERT_EQ(gate_->StartCacheTicker(kBTC), Error());
}

TEST_F(MarketTest, ErrorFramesFailTheStreamButRefusedCommandsDoNot) {
  ASSERT_EQ(gate_->StartCacheDepth(kBTC), Error());
  ASSERT_TRUE(ex_.WaitSubscribed("spot.order_book:BTC_USDT"));
  auto& stream = ex_.Stream().stream();
  testkit::LogCapture logs;
  stream.Push(R"({"time":1,"channel":"spot.order_book","event":"subscribe",)"
              R"("error":{"code":2,"message":"unknown currency pair"},"result":null})");
  ASSERT_TRUE(logs.Wait("Gate(ga-sp,0,0) depth notify receive fail with"));
  EXPECT_EQ(stream.Accepted(), 1);
  stream.Push(R"({"time":1,"channel":"spot.order_book","event":"update","error":{"code":1}})");
  ASSERT_TRUE(stream.WaitAccepted(2));
  ASSERT_TRUE(WaitFor([&] { return stream.Open() == 1; }));
  // A frame that does not decode is logged in the connector's words and
  // ends the connection too.
  const std::string bad =
      R"({"channel":"spot.order_book","event":"update","result":{"s":"BTC_USDT","bids":[["x","1"]]}})";
  stream.Push(bad);
  ASSERT_TRUE(logs.Wait("Gate(ga-sp,0,0) depth notify parse fail with"));
  EXPECT_EQ(logs.Count(", data is " + bad), 1);
  ASSERT_TRUE(stream.WaitAccepted(3));
  ASSERT_TRUE(ex_.WaitSubscribed("spot.order_book:BTC_USDT"));
}

TEST_F(MarketTest, IdleStreamsPingAndASilentOneIsReconnected) {
  ASSERT_EQ(gate_->StartCacheDepth(kBTC), Error());
  ASSERT_TRUE(ex_.WaitSubscribed("spot.order_book:BTC_USDT"));
  auto& stream = ex_.Stream().stream();
  // 50 ms pings against a 1 s time-out, answered by the server's pongs.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(stream.Accepted(), 1);
  stream.GoSilent();
  EXPECT_TRUE(stream.WaitAccepted(2, 5s));
  ASSERT_TRUE(ex_.WaitSubscribed("spot.order_book:BTC_USDT"));
}

TEST(GateFutures, StreamsDeliverTickersCandlesAndBooksOfContracts) {
  testkit::FakeGate::Options options;
  options.market = testkit::GateMarket::kUsdt;
  testkit::FakeGate ex(options);
  const std::string name = ex.AddMarket("BTC", "USDT", D(20000));
  auto gate = Connect(GateUCConf, ex);
  ASSERT_EQ(gate->Start(Options(
                R"({"ticker":{"enabled":1},"kline":{"enabled":1},"depth":{"enabled":1}})")),
            Error());
  const Symbol btc("ga-uc", "BTCUSDT");
  auto tickers = std::make_shared<testkit::TickerRecorder>();
  ASSERT_EQ(gate->StartCacheTicker(btc), Error());
  ASSERT_EQ(gate->AddTickerMonitor(btc, tickers), Error());
  auto klines = std::make_shared<testkit::KLineRecorder>();
  ASSERT_EQ(gate->StartCacheKLine(btc, Duration1MIN), Error());
  ASSERT_EQ(gate->AddKLineMonitor(btc, Duration1MIN, klines), Error());
  ASSERT_EQ(gate->StartCacheDepth(btc), Error());
  ASSERT_TRUE(ex.WaitSubscribed("futures.book_ticker:BTC_USDT"));
  ASSERT_TRUE(ex.WaitSubscribed("futures.order_book:BTC_USDT"));
  ASSERT_TRUE(ex.WaitSubscribed("futures.candlesticks:1m_BTC_USDT"));
  ex.engine().SetBook(name, {{D(19998), D(7)}}, {{D(20002), D(3)}}, sim::Level{D(20001), D(4)});
  ASSERT_TRUE(tickers->WaitCount(1));
  TickerPtr t = tickers->Seen().back();
  EXPECT_EQ(t->Symbol, btc);
  EXPECT_EQ(t->BidQty.String(), "7");
  EXPECT_EQ(t->ClosePrice.String(), "20001");
  ASSERT_TRUE(WaitFor([&] {
    auto d = gate->LoadLatestDepth(btc);
    return d.ok() && *d && !(*d)->Asks.empty() && (*d)->Asks[0][1] == D(3);
  }));
  ASSERT_TRUE(WaitFor([&] {
    auto seen = klines->Seen();
    return std::any_of(seen.begin(), seen.end(),
                       [&](const KLinePtr& k) { return k->Close == D(20001) && k->Symbol == btc; });
  }));
  // Garbage on the wire: the stream reconnects and subscribes everything again.
  ex.Stream().stream().SendGarbage();
  // Three keepers, each connected again.
  ASSERT_TRUE(ex.Stream().stream().WaitAccepted(6));
  int step = 0;
  ASSERT_TRUE(WaitFor([&] {
    ++step;
    ex.engine().SetBook(name, {{D(19990 - step), D(1)}}, {{D(20003), D(1)}},
                        sim::Level{D(20002), D(1)});
    // The best bid and offer may be subscribed again before the last
    // price: wait for a ticker that has both, which never comes when the
    // last price is not replayed.
    auto seen = tickers->Seen();
    return !seen.empty() && seen.back()->AskPrice == D(20003) &&
           seen.back()->ClosePrice == D(20002);
  }));
  ASSERT_TRUE(WaitFor([&] {
    auto d = gate->LoadLatestDepth(btc);
    return d.ok() && *d && !(*d)->Asks.empty() && (*d)->Asks[0][0] == D(20003);
  }));
}

TEST(GateFrames, FuturesFramesDecodeNumbersAndLists) {
  TickerEventValue book;
  ASSERT_EQ(book.Decode(R"({"time":1615366379,"channel":"futures.book_ticker","event":"update",)"
                        R"("error":null,"result":{"t":1615366379123,"u":2517661076,"s":"BTC_USD",)"
                        R"("b":"54696.6","B":37000,"a":"54696.7","A":47061}})"),
            Error());
  ASSERT_EQ(book.Head.Err, Error());
  EXPECT_TRUE(book.Head.Error.empty());
  EXPECT_EQ(book.BookName, "BTC_USD");
  EXPECT_EQ(book.Book->BidQty.String(), "37000");
  EXPECT_EQ(book.Book->AskPrice.String(), "54696.7");
  TickerEventValue lasts;
  ASSERT_EQ(lasts.Decode(R"({"channel":"futures.tickers","event":"update","result":[)"
                         R"({"contract":"BTC_USD","last":"118.4"},{"contract":"ETH_USD","last":"2"}]})"),
            Error());
  ASSERT_EQ(lasts.Head.Err, Error());
  ASSERT_EQ(lasts.Lasts.size(), 2u);
  EXPECT_EQ(lasts.Lasts[1].Name, "ETH_USD");
  EXPECT_EQ(lasts.Lasts[0].Price.String(), "118.4");
  KLineEventValue candles;
  ASSERT_EQ(candles.Decode(R"({"channel":"futures.candlesticks","event":"update","error":null,)"
                           R"("result":[{"t":1545129300,"v":27525555,"c":"95.4","h":"96.9",)"
                           R"("l":"89.5","o":"94.3","n":"1m_BTC_USD"}]})"),
            Error());
  ASSERT_EQ(candles.Head.Err, Error());
  ASSERT_EQ(candles.Items.size(), 1u);
  EXPECT_EQ(candles.Items[0].T, 1545129300);
  EXPECT_EQ(candles.Items[0].N, "1m_BTC_USD");
  DepthEventValue depth;
  ASSERT_EQ(depth.Decode(R"({"channel":"futures.order_book","event":"all","error":null,)"
                         R"("result":{"t":1541500161123,"contract":"BTC_USD","id":93973511,)"
                         R"("asks":[{"p":"97.1","s":2245}],"bids":[{"p":"97.0","s":5}]}})"),
            Error());
  ASSERT_EQ(depth.Head.Err, Error());
  EXPECT_EQ(depth.Name, "BTC_USD");
  ASSERT_EQ(depth.Data->Asks.size(), 1u);
  EXPECT_EQ(depth.Data->Asks[0][1].String(), "2245");
  EXPECT_EQ(depth.Data->Bids[0][0], D::MustParse("97.0"));
  DepthEventValue refused;
  ASSERT_EQ(refused.Decode(R"({"channel":"spot.order_book","event":"update","error":{"code":1}})"),
            Error());
  EXPECT_EQ(refused.Head.Error, R"({"code":1})");
}

TEST(GateFrames, CandleNamesGiveIntervalAndSymbolOrFail) {
  auto gate = Connect(GateUCConf, "http://127.0.0.1:1", "");
  struct Case {
    const char* n;
    std::string err;
  } cases[] = {{"1m_BTC_USDT", ""}, {"1mBTC", "invalid n 1mBTC"}, {"2x_BTC_USDT", "x"}};
  for (const Case& c : cases) {
    KLineEventValue event;
    std::string frame = std::string(R"({"channel":"futures.candlesticks","event":"update",)") +
                        R"("result":[{"t":1,"v":1,"c":"1","h":"1","l":"1","o":"1","n":")" + c.n +
                        R"("}]})";
    ASSERT_EQ(event.Decode(frame), Error());
    ASSERT_EQ(event.Head.Err, Error());
    testkit::LogCapture logs;
    Error err = gate->klineMessage(frame, event);
    if (c.err.empty()) {
      // Parsed and handed to the base, which holds no cache for it.
      EXPECT_EQ(logs.Count("kline notify parse fail"), 0) << c.n;
    } else {
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << c.n << ": " << err.Message();
      EXPECT_EQ(logs.Count("Gate(ga-uc,0,0) kline notify parse fail with"), 1) << c.n;
    }
  }
}

}  // namespace
}  // namespace exchange::gate::testing
