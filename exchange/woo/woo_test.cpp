// Tests of the WOO connector: signing, conversions, and the market and
// account sides against the fake WOO of the test kit.
#include "exchange/woo/woo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "exchange/codec/hmac.h"
#include "exchange/model/errors.h"
#include "exchange/net/http.h"
#include "exchange/woo/sign.h"
#include "testkit/log_capture.h"
#include "testkit/recorders.h"
#include "testkit/woo/fake.h"

namespace exchange {
// Errors print as their message in failures.
void PrintTo(const Error& err, std::ostream* os) { *os << err.Message(); }
}  // namespace exchange

namespace exchange::woo {
namespace {

using namespace std::chrono_literals;
using testkit::WaitFor;

const Symbol kBTC("wo-sp", "BTCUSDT");
const Symbol kETH("wo-sp", "ETHUSDT");
const std::string kApp(testkit::kFakeWooAppID);
constexpr const char* kCredentials =
    R"("appid":"tarnwell-sim-app","apikey":"woo-key","apisec":"woo-secret-value")";

Decimal D(std::string_view text) { return Decimal::MustParse(text); }

ValueMap Options(const std::string& members) {
  return *ValueMap::Parse("{" + std::string(kCredentials) + members + "}");
}

// A connector at the fake's addresses with short delays.
std::shared_ptr<Woo> Connect(const testkit::FakeWoo& ex) {
  WooConf conf = WooSPConf;
  conf.BaseURL = ex.BaseURL();
  conf.MarketWs = ex.MarketWs();
  conf.NotifyWs = ex.NotifyWs();
  auto w = NewWoo(exchange::Owner{0, 0, "wo-sp"}, conf);
  w->PingDelay = 100ms;
  w->StreamTimeout = 2s;
  w->ReconnectDelay = 50ms;
  w->SubsDelay = 5ms;
  w->AuthTimeout = 500ms;
  return w;
}

// WOO's published signing example (its API documentation, "Authentication"):
// the order parameters sorted by name, "|" and the timestamp, under the
// example secret. Checked independently with
//   printf '%s'
//   'order_price=9000&order_quantity=0.11&order_type=LIMIT&side=BUY&symbol=SPOT_BTC_USDT|1578565539808'
//   \
//     | openssl dgst -sha256 -hmac 'QHKRXHPAW1MC9YGZMAT8YDJG2HPR'
TEST(WooSign, PublishedExample) {
  Form form{{"symbol", "SPOT_BTC_USDT"},
            {"order_type", "LIMIT"},
            {"order_price", "9000"},
            {"order_quantity", "0.11"},
            {"side", "BUY"}};
  EXPECT_EQ(SignedText(EncodeForm(form), 1578565539808),
            "order_price=9000&order_quantity=0.11&order_type=LIMIT&side=BUY&symbol=SPOT_BTC_USDT|"
            "1578565539808");
  EXPECT_EQ(Signature("QHKRXHPAW1MC9YGZMAT8YDJG2HPR", EncodeForm(form), 1578565539808),
            "20da0852f73b20da0208c7e627975a59ff072379883d8457d03104651032033d");
  // A call without parameters signs "|" and the timestamp.
  EXPECT_EQ(SignedText("", 1578565539808), "|1578565539808");
}

TEST(WooNames, UnifiedNamesAndIntervals) {
  EXPECT_EQ(UnifiedName("SPOT_BTC_USDT"), "BTCUSDT");
  EXPECT_EQ(UnifiedName("spot_eth_usdc"), "SPOTETHUSDC");  // only the exact prefix goes
  auto w = NewWooSpot(exchange::Owner{});
  struct Case {
    Duration interval;
    std::string text;
  } cases[] = {{Duration1MIN, "1m"},
               {Duration1Hour, "1h"},
               {Duration1Week, "1w"},
               {Duration1Mon, "1mon"},
               {Duration(2h), "2h0m0s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(w->KLineInterval2String(c.interval), c.text);
    EXPECT_EQ(*w->KLineString2Interval(c.text), c.interval) << c.text;
  }
}

TEST(WooOrder, ConversionOfReadsAndReports) {
  auto w = NewWooSpot(exchange::Owner{});
  struct Case {
    bool stream;
    std::string json;
    std::string type, status, executed, error;
  } cases[] = {
      {false,
       R"({"symbol":"SPOT_BTC_USDT","order_id":7,"client_order_id":12,"type":"POST_ONLY",)"
       R"("side":"BUY","status":"PARTIAL_FILLED","executed":0.5,"quantity":1,"price":20000})",
       "LIMIT.GTX", "Partial", "0.5", ""},
      {false,
       R"({"symbol":"SPOT_BTC_USDT","order_id":8,"type":"LIMIT","side":"SELL",)"
       R"("status":"CANCELLED","executed":0.25,"quantity":1})",
       "LIMIT.GTC", "Canceled", "0.25", ""},
      {true,
       R"({"symbol":"SPOT_BTC_USDT","orderId":9,"clientOrderId":0,"type":"MARKET","side":"BUY",)"
       R"("status":"FILLED","totalExecutedQuantity":2.1E-7,"avgPrice":23534.06})",
       "MARKET", "DoneFull", "0.00000021", ""},
      {true, R"({"symbol":"SPOT_BTC_USDT","orderId":9,"type":"FOK","status":"NEW"})", "LIMIT.FOK",
       "Pending", "0", ""},
      {false, R"({"symbol":"SPOT_BTC_USDT","type":"STOP","status":"NEW"})", "", "", "0",
       "as reponse type STOP is not supported"},
      {false, R"({"symbol":"SPOT_BTC_USDT","type":"IOC","status":"INCOMPLETE"})", "LIMIT.IOC", "",
       "0", "as response status INCOMPLETE is not supported"},
  };
  for (const auto& c : cases) {
    Json doc = Json::parse(c.json);
    auto r = c.stream ? w->AsStreamResponse(doc) : w->AsResponse(doc);
    EXPECT_EQ(r.err().ok() ? "" : r.err().Message(), c.error) << c.json;
    ASSERT_TRUE(*r) << c.json;
    EXPECT_EQ((*r)->Type, c.type) << c.json;
    EXPECT_EQ((*r)->Status, c.status) << c.json;
    EXPECT_EQ((*r)->ExecutedQty.String(), c.executed) << c.json;
    EXPECT_EQ((*r)->Symbol, kBTC);
  }
  auto first = w->AsResponse(Json::parse(cases[0].json));
  EXPECT_EQ((*first)->OrderID, "7");
  EXPECT_EQ((*first)->ClientOrderID, "12");
  EXPECT_EQ((*first)->Side, "Buy");
  auto none = w->AsStreamResponse(Json::parse(cases[2].json));
  EXPECT_EQ((*none)->ClientOrderID, "");  // 0 is WOO's "none"
}

class WooTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ex_.AddSymbol({.symbol = "SPOT_BTC_USDT", .base = "BTC", .quote = "USDT"}, D("20000"));
    ex_.AddSymbol({.symbol = "SPOT_ETH_USDT",
                   .base = "ETH",
                   .quote = "USDT",
                   .tick_size = D("0.1"),
                   .step_size = D("0.0001")},
                  D("1500"));
    // Not spot markets: never cached.
    ex_.AddSymbol({.symbol = "PERP_BTC_USDT", .base = "BTC", .quote = "USDT"}, D("20000"));
    ex_.AddSymbol({.symbol = "SPOT_WOO_USDT_X", .base = "WOO", .quote = "USDT"}, D("1"));
    ex_.AddAccount("woo-key", "woo-secret-value");
    w_ = Connect(ex_);
  }

  testkit::FakeWoo ex_;
  std::shared_ptr<Woo> w_;
};

TEST_F(WooTest, SymbolsAreSpotMarketsWithPrecisionsOfTheirTicks) {
  auto synced = w_->SyncSymbol();
  ASSERT_EQ(synced.err(), Error());
  EXPECT_EQ(synced->size(), 2u);
  EXPECT_TRUE(synced->contains("wo-sp.BTCUSDT"));
  SymbolInfoPtr eth = w_->LoadSymbol(kETH);
  ASSERT_TRUE(eth);
  EXPECT_EQ(eth->Base(), "ETH");
  EXPECT_EQ(eth->Quote(), "USDT");
  EXPECT_EQ(eth->RoundQuoteFloor(D("1500.19")), D("1500.1"));
  EXPECT_EQ(eth->RoundBaseCeil(D("0.12341")), D("0.1235"));
  // The symbol list is public: no signature.
  EXPECT_EQ(ex_.Requests("GET", "/v1/public/info").front().Header("x-api-signature"), "");
}

TEST_F(WooTest, StartNeedsEveryCredentialForStreamsAndWallets) {
  struct Case {
    std::string options;
    std::string error;
  } cases[] = {
      {R"({"apikey":"k","apisec":"s","ticker":{"enabled":1}})", "appid/apikey/apisec is required"},
      {R"({"appid":"a","apisec":"s","depth":{"enabled":1}})", "appid/apikey/apisec is required"},
      {R"({"appid":"a","apikey":"k","kline":{"enabled":1}})", "appid/apikey/apisec is required"},
      // The wallet's map may carry them all.
      {R"({"ticker":{"enabled":1},"wallet":{"appid":"a","apikey":"k","apisec":"s"}})", ""},
      {R"({"appid":"a","wallet":{"enabled":1,"apikey":"k"}})", "apikey/apipass/apisec is required"},
      {R"({"kline":{"enabled":0}})", ""},
      {"{}", "conf is empty"},
  };
  for (const auto& c : cases) {
    auto w = Connect(ex_);
    Error err = w->Start(*ValueMap::Parse(c.options));
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.error) << c.options;
    (void)w->Stop(ValueMap());
  }
}

TEST_F(WooTest, RestTickersAndKLinesAreSignedCalls) {
  ASSERT_EQ(w_->Start(Options("")), Error());
  ex_.SetBook("SPOT_BTC_USDT", {{D("19999"), D("1.5")}}, {{D("20001"), D("2")}});
  ex_.SetBook("SPOT_ETH_USDT", {}, {{D("1501"), D("3")}});
  const Symbol asked[] = {kBTC, Symbol("wo-sp", "NOPEUSDT"), kETH};
  auto tickers = w_->TickerListLatest(asked);
  ASSERT_EQ(tickers.err(), Error());
  ASSERT_EQ(tickers->size(), 2u);
  const Ticker& btc = *tickers->at("wo-sp.BTCUSDT");
  EXPECT_EQ(btc.BidQty, D("1.5"));
  EXPECT_EQ(btc.ClosePrice, D("20000"));
  const Ticker& eth = *tickers->at("wo-sp.ETHUSDT");
  EXPECT_EQ(eth.AskPrice, D("1501"));
  EXPECT_TRUE(eth.ClosePrice.IsZero());  // no bid: no mid
  auto book = ex_.Requests("GET", "/v1/orderbook/SPOT_BTC_USDT");
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].query, "max_level=1");
  EXPECT_EQ(w_->TickerListLatest({}).err(), ErrNotSupported);

  ex_.Trade("SPOT_BTC_USDT", D("20000"), D("0.5"));
  auto klines = w_->KLineList(kBTC, Duration1Hour, 50);
  ASSERT_EQ(klines.err(), Error());
  ASSERT_EQ(klines->size(), 1u);
  const KLine& k = *klines->front();
  EXPECT_EQ(k.Interval, Duration1Hour);
  EXPECT_EQ(k.Amount, D("0.5"));    // base units
  EXPECT_EQ(k.Volume, D("10000"));  // quote units
  EXPECT_EQ(k.Average, D("20000"));
  auto sent = ex_.Requests("GET", "/v1/kline");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "limit=50&symbol=SPOT_BTC_USDT&type=1h");
  std::string ts = sent[0].Header("x-api-timestamp");
  EXPECT_EQ(sent[0].Header("x-api-signature"),
            HmacSha256Hex("woo-secret-value", "limit=50&symbol=SPOT_BTC_USDT&type=1h|" + ts));
  EXPECT_EQ(sent[0].Header("x-api-key"), "woo-key");
}

TEST_F(WooTest, RefusedAndFailedRestReads) {
  testkit::FakeServer plain;
  plain.Handle("GET", "/v1/public/info",
               testkit::Json({{"success", true}, {"rows", {{{"symbol", "SPOT_BTC_USDT"}}}}}));
  plain.Handle("GET", "/v1/orderbook/SPOT_BTC_USDT",
               testkit::Json({{"success", false}, {"code", -1000}, {"message", "busy"}}));
  plain.Handle("GET", "/v1/kline",
               testkit::Json({{"success", false}, {"code", -1005}, {"message", "bad"}}, 400));
  WooConf conf = WooSPConf;
  conf.BaseURL = plain.Url();
  auto w = NewWoo(exchange::Owner{0, 0, "wo-sp"}, conf);
  testkit::LogCapture logs;
  ASSERT_EQ(w->Start(Options("")), Error());
  // "success" false: logged, no ticker and no error.
  const Symbol one[] = {kBTC};
  auto tickers = w->TickerListLatest(one);
  EXPECT_EQ(tickers.err(), Error());
  EXPECT_TRUE(tickers->empty());
  EXPECT_EQ(logs.Count("Woo(wo-sp,0,0) load ticker fail with"), 1);
  // A status failure is returned.
  auto klines = w->KLineList(kBTC, Duration1MIN, 10);
  EXPECT_EQ(klines.err(), Error::New("status code is 400"));
  EXPECT_EQ(logs.Count("Woo(wo-sp,0,0) list kline fail with status code is 400"), 1);
}

TEST_F(WooTest, PublicStreamsSkipAnswersAnswerPingsAndSurviveDrops) {
  testkit::LogCapture logs;
  ASSERT_EQ(w_->Start(Options(R"(,"ticker":{"enabled":1},"kline":{"enabled":1},)"
                              R"("depth":{"enabled":1})")),
            Error());
  auto tickers = std::make_shared<testkit::TickerRecorder>();
  auto klines = std::make_shared<testkit::KLineRecorder>();
  auto depths = std::make_shared<testkit::DepthRecorder>();
  ASSERT_EQ(w_->StartCacheTicker(kBTC), Error());
  ASSERT_EQ(w_->AddTickerMonitor(kBTC, tickers), Error());
  ASSERT_EQ(w_->StartCacheKLine(kBTC, Duration1MIN), Error());
  ASSERT_EQ(w_->AddKLineMonitor(kBTC, Duration1MIN, klines), Error());
  ASSERT_EQ(w_->StartCacheDepth(kBTC), Error());
  ASSERT_EQ(w_->AddDepthMonitor(kBTC, depths), Error());
  // Every subscription is answered with its topic as "data" and stays.
  for (const char* topic :
       {"SPOT_BTC_USDT@bbo", "SPOT_BTC_USDT@kline_1m", "SPOT_BTC_USDT@orderbook"}) {
    ASSERT_TRUE(ex_.WaitSubscribed(topic)) << topic;
  }
  testkit::WsEndpoint& stream = ex_.MarketStream();
  // Answers, pings, pongs and refusals are no records and no faults.
  ex_.PushMarket(R"({"event":"ping","ts":1618822376000})");
  ex_.PushMarket(
      R"({"id":"x","event":"subscribe","success":false,"ts":1,"errorMsg":"Invalid topic"})");
  ex_.PushMarket(R"({"event":"pong","ts":1})");
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& frame : stream.Received()) {
      if (frame.find(R"("event":"pong")") != std::string::npos) return true;
    }
    return false;
  }));
  ASSERT_TRUE(logs.Wait("command x refused with Invalid topic", 3));

  ex_.SetBook("SPOT_BTC_USDT", {{D("19999"), D("1")}, {D("19998"), D("2")}},
              {{D("20001.5"), D("3")}});
  ex_.Trade("SPOT_BTC_USDT", D("20000"), D("0.5"));
  ASSERT_TRUE(tickers->WaitCount(1));
  const Ticker& t = *tickers->Seen().front();
  EXPECT_EQ(t.Symbol, kBTC);
  EXPECT_EQ(t.BidPrice, D("19999"));
  EXPECT_EQ(t.AskQty, D("3"));
  EXPECT_EQ(t.ClosePrice, D("20000.25"));
  ASSERT_TRUE(depths->WaitCount(1));
  EXPECT_EQ(depths->Seen().back()->Bids.size(), 2u);
  ASSERT_TRUE(klines->WaitCount(1));
  EXPECT_EQ(klines->Seen().back()->Close, D("20000"));
  EXPECT_EQ(klines->Seen().back()->Interval, Duration1MIN);
  EXPECT_EQ(stream.Accepted(), 3);  // one connection per keeper, none dropped

  // A dropped stream reconnects at the application's address, subscribes
  // again, and what comes after is delivered.
  ex_.DropMarketStreams();
  for (const char* topic :
       {"SPOT_BTC_USDT@bbo", "SPOT_BTC_USDT@kline_1m", "SPOT_BTC_USDT@orderbook"}) {
    ASSERT_TRUE(ex_.WaitSubscribed(topic)) << topic;
  }
  size_t before = tickers->Count();
  ex_.SetQuote("SPOT_BTC_USDT", D("19000"), D("1"), D("19002"), D("1"));
  ASSERT_TRUE(tickers->WaitCount(before + 1));
  EXPECT_EQ(tickers->Seen().back()->ClosePrice, D("19001"));
  EXPECT_EQ(stream.Handshakes().back().path, "/ws/stream/" + kApp);

  // The unsubscription carries the subscription's topic.
  stream.ClearReceived();
  ASSERT_EQ(w_->StopCacheDepth(kBTC), Error());
  ASSERT_TRUE(WaitFor([&] { return !ex_.Subscribed("SPOT_BTC_USDT@orderbook"); }));
  bool seen = false;
  for (const std::string& frame : stream.Received()) {
    Json command = Json::parse(frame);
    if (command.value("event", "") == "unsubscribe") {
      EXPECT_EQ(command["topic"], "SPOT_BTC_USDT@orderbook");
      EXPECT_EQ(command["id"].get<std::string>().size(), 36u);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

// The fake refuses what WOO refuses, with WOO's codes.
TEST_F(WooTest, FakeChecksKeysTimestampsAndSignaturesAsWooDoes) {
  HttpClient client;
  const std::string now = std::to_string(UnixMilli(std::chrono::system_clock::now()));
  const std::string stale =
      std::to_string(UnixMilli(std::chrono::system_clock::now() - std::chrono::minutes(10)));
  const std::string sorted = "limit=5&symbol=SPOT_BTC_USDT&type=1m";
  const std::string unsorted = "type=1m&symbol=SPOT_BTC_USDT&limit=5";
  auto sign = [](const std::string& text, const std::string& ts) {
    return HmacSha256Hex("woo-secret-value", text + "|" + ts);
  };
  struct Case {
    std::string name, key, ts, query, signature;
    int code;  // 0: served
  } cases[] = {
      {"no key", "", now, sorted, sign(sorted, now), -1002},
      {"unknown key", "other", now, sorted, sign(sorted, now), -1002},
      {"stale timestamp", "woo-key", stale, sorted, sign(sorted, stale), -1001},
      {"wrong signature", "woo-key", now, sorted, sign(sorted, stale), -1001},
      {"unsorted parameters", "woo-key", now, unsorted, sign(unsorted, now), -1001},
      {"valid", "woo-key", now, sorted, sign(sorted, now), 0},
  };
  for (const auto& c : cases) {
    HttpHeader header{{"x-api-timestamp", c.ts}, {"x-api-signature", c.signature}};
    if (!c.key.empty()) header.emplace("x-api-key", c.key);
    auto reply = client.Do("GET", ex_.BaseURL() + "/v1/kline?" + c.query, header, "");
    Json answer = Json::parse(*reply);
    if (c.code == 0) {
      EXPECT_EQ(reply.err(), Error()) << c.name;
      EXPECT_EQ(answer["success"], true) << c.name;
    } else {
      EXPECT_EQ(reply.err(), Error::New("status code is 401")) << c.name;
      EXPECT_EQ(answer["success"], false) << c.name;
      EXPECT_EQ(answer["code"], c.code) << c.name;
    }
  }
}

// Every fault of a stream ends its connection; the keeper dials the
// application's address again, subscribes again, and what the exchange
// sends afterwards arrives.
TEST_F(WooTest, PublicStreamRecoversFromEveryFault) {
  struct Case {
    const char* name;
    std::function<void(testkit::WsEndpoint&)> fault;
  } cases[] = {
      {"drop", [](testkit::WsEndpoint& s) { s.Drop(); }},
      {"close", [](testkit::WsEndpoint& s) { s.Close(); }},
      {"silence", [](testkit::WsEndpoint& s) { s.GoSilent(); }},
      {"garbage", [](testkit::WsEndpoint& s) { s.SendGarbage(); }},
      {"half frame", [](testkit::WsEndpoint& s) { s.CloseMidFrame(); }},
      {"not json", [](testkit::WsEndpoint& s) { s.Push("{\"topic\":"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeWoo ex;
    ex.AddSymbol({.symbol = "SPOT_BTC_USDT", .base = "BTC", .quote = "USDT"}, D("20000"));
    ex.AddAccount("woo-key", "woo-secret-value");
    auto w = Connect(ex);
    w->StreamTimeout = 300ms;
    ASSERT_EQ(w->Start(Options(R"(,"ticker":{"enabled":1})")), Error());
    auto tickers = std::make_shared<testkit::TickerRecorder>();
    ASSERT_EQ(w->StartCacheTicker(kBTC), Error());
    ASSERT_EQ(w->AddTickerMonitor(kBTC, tickers), Error());
    ASSERT_TRUE(ex.WaitSubscribed("SPOT_BTC_USDT@bbo"));
    ex.SetQuote("SPOT_BTC_USDT", D("19999"), D("1"), D("20001"), D("1"));
    ASSERT_TRUE(tickers->WaitCount(1));
    c.fault(ex.MarketStream());
    ASSERT_TRUE(ex.MarketStream().WaitAccepted(2));
    int step = 0;
    ASSERT_TRUE(WaitFor([&] {
      ex.SetQuote("SPOT_BTC_USDT", D("19000"), D("1"), D(std::to_string(19002 + ++step % 3)),
                  D("1"));
      return tickers->Seen().back()->BidPrice == D("19000");
    }));
    (void)w->Stop(ValueMap());
  }
}

// ---- the account side ----

class WooWalletTest : public WooTest {
 protected:
  void StartWallet() {
    w_->AddWalletMonitor(events_);
    ASSERT_EQ(w_->Start(Options(R"(,"wallet":{"enabled":1,"apikey":"woo-key",)"
                                R"("apisec":"woo-secret-value"})")),
              Error());
    ASSERT_TRUE(events_->Saw("conn_ready"));
    ASSERT_TRUE(ex_.WaitPrivateSubscribed("woo-key", "executionreport"));
    ASSERT_TRUE(ex_.WaitPrivateSubscribed("woo-key", "positioninfo"));
  }
  OrderRequestPtr Limit(std::string client_id, std::string type, std::string price, std::string qty,
                        std::string side = "Buy") {
    auto r = std::make_shared<OrderRequest>();
    r->Symbol = kBTC;
    r->Type = std::move(type);
    r->ClientOrderID = std::move(client_id);
    r->Side = std::move(side);
    r->Price = D(price);
    r->Quantity = D(qty);
    return r;
  }

  std::shared_ptr<testkit::WalletRecorder> events_ = std::make_shared<testkit::WalletRecorder>();
};

TEST_F(WooWalletTest, BalancesHoldingsAndAccountValue) {
  ex_.SetBalance("woo-key", "USDT", D("100"));
  StartWallet();
  // Only USDT: its holding is the value, and no ticker is asked for.
  auto info = w_->LoadAccountInfo();
  ASSERT_EQ(info.err(), Error());
  EXPECT_EQ(info->GetDecimal("totalValue"), D("100"));
  EXPECT_TRUE(ex_.Requests("GET", "/v1/orderbook/SPOT_BTC_USDT").empty());

  ex_.SetBalance("woo-key", "BTC", D("6"), D("4"));
  ASSERT_TRUE(events_->Saw("balance_updated BTC"));  // pushed as "positioninfo"
  auto balances = w_->ListBalance(true);
  ASSERT_EQ(balances.err(), Error());
  const Balance& btc = *balances->at("BTC");
  EXPECT_EQ(btc.Free, D("6"));
  EXPECT_EQ(btc.Locked, D("4"));
  EXPECT_EQ(btc.Volume, D("10"));
  auto holdings = w_->ListHolding(true);
  ASSERT_EQ(holdings.err(), Error());
  EXPECT_EQ(holdings->at("BOTH.wo-sp.BTCUSDT")->Amount, D("6"));

  ex_.SetQuote("SPOT_BTC_USDT", D("20000"), D("1"), D("20002"), D("1"));
  info = w_->LoadAccountInfo();
  ASSERT_EQ(info.err(), Error());
  EXPECT_EQ(info->GetDecimal("totalValue"), D("200100"));
  EXPECT_EQ(info->GetDecimal("wo-sp.BTCUSDT/value"), D("200000"));
  auto holding = ex_.Requests("GET", "/v2/client/holding");
  ASSERT_FALSE(holding.empty());
  EXPECT_EQ(holding.back().target, "/v2/client/holding?");
}

TEST_F(WooWalletTest, OrdersPlaceQueryListAndCancelWithTheirForms) {
  ex_.SetBalance("woo-key", "USDT", D("100000"));
  ex_.SetQuote("SPOT_BTC_USDT", D("19990"), D("1"), D("20010"), D("1"));
  StartWallet();
  testkit::LogCapture logs;
  auto placed = w_->PlaceOrder(Limit("0123", "LIMIT.GTX", "19000.50", "0.5"));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_EQ((*placed)->Type, "LIMIT.GTX");
  EXPECT_EQ((*placed)->ClientOrderID, "0123");  // WOO answers 123
  EXPECT_EQ((*placed)->Price, D("19000.5"));
  auto post = ex_.Requests("POST", "/v1/order");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].body,
            "client_order_id=0123&order_price=19000.5&order_quantity=0.5&order_type=POST_ONLY&"
            "side=BUY&symbol=SPOT_BTC_USDT");
  EXPECT_EQ(post[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The signed text is the body itself, "|" and the timestamp.
  EXPECT_EQ(
      post[0].Header("x-api-signature"),
      HmacSha256Hex("woo-secret-value", post[0].body + "|" + post[0].Header("x-api-timestamp")));
  const std::string signature = post[0].Header("x-api-signature");
  ASSERT_TRUE(logs.Wait("Woo(wo-sp,0,0) place order success with"));

  // A market buy with only an amount to spend.
  auto market = std::make_shared<OrderRequest>();
  market->Symbol = kBTC;
  market->Type = "MARKET";
  market->ClientOrderID = "124";
  market->Side = "Buy";
  market->Invest = D("100.5");
  auto bought = w_->PlaceOrder(market);
  ASSERT_EQ(bought.err(), Error());
  EXPECT_EQ(
      ex_.Requests("POST", "/v1/order").back().body,
      "client_order_id=124&order_amount=100.5&order_type=MARKET&side=BUY&symbol=SPOT_BTC_USDT");

  auto open = w_->ListOrder(kBTC, true, 10);
  ASSERT_EQ(open.err(), Error());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front()->ClientOrderID, "0123");
  EXPECT_EQ(ex_.Requests("GET", "/v1/orders").back().query,
            "status=INCOMPLETE&symbol=SPOT_BTC_USDT");

  const std::string id = (*placed)->OrderID;
  auto canceled = w_->CancelOrder(kBTC, "0123", id);
  ASSERT_EQ(canceled.err(), Error());
  EXPECT_EQ((*canceled)->Status, "Canceled");
  auto del = ex_.Requests("DELETE", "/v1/order");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].body, "order_id=" + id + "&symbol=SPOT_BTC_USDT");
  ASSERT_TRUE(logs.Wait("Woo(wo-sp,0,0) cancel order success with"));
  // A refused cancel of a finished order is logged; its state is still read.
  auto again = w_->CancelOrder(kBTC, "0123", id);
  EXPECT_EQ(again.err(), Error::New("status code is 400"));

  auto missing = w_->QueryOrder(kBTC, "", "999999", true);
  EXPECT_TRUE(missing.err().Is(ErrNotFound));
  EXPECT_EQ(w_->QueryOrder(kBTC, "", "", true).err(), Error::New("orderID is empty"));
  auto bad_type = w_->PlaceOrder(Limit("7", "LIMIT.GTD", "1", "1"));
  EXPECT_EQ(bad_type.err(), Error::New("place type LIMIT.GTD is not supported"));

  // No secret and no signature in any line.
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find("woo-secret-value"), std::string::npos) << line;
    EXPECT_EQ(line.find(signature), std::string::npos) << line;
  }
}

TEST_F(WooWalletTest, RefusedPlacementFailsWithTheAnswer) {
  StartWallet();
  auto placed = w_->PlaceOrder(Limit("55", "LIMIT.GTC", "19000", "1"));  // no USDT at all
  ASSERT_FALSE(placed.err().ok());
  EXPECT_EQ(placed.err(), Error::New("status code is 400"));
  ex_.FailNext("POST", "/v1/order", 200, -1000, "An unknown error occurred");
  placed = w_->PlaceOrder(Limit("56", "LIMIT.GTC", "19000", "1"));
  EXPECT_EQ(placed.err(),
            Error::New(R"({"success":false,"code":-1000,"message":"An unknown error occurred"})"));
}

TEST_F(WooWalletTest, APlacedOrderWhoseQueryFailsIsAnsweredPendingAndTheStreamCompletesIt) {
  ex_.SetBalance("woo-key", "USDT", D("100000"));
  StartWallet();
  auto first = w_->PlaceOrder(Limit("60", "LIMIT.GTC", "19000", "1"));
  ASSERT_EQ(first.err(), Error());
  // WOO numbers orders one after another: the next one's query is refused.
  const std::string next = std::to_string(std::stoll((*first)->OrderID) + 1);
  ex_.FailNext("GET", "/v1/order/" + next, 400, -1000, "An unknown error occurred");
  testkit::LogCapture logs;
  auto placed = w_->PlaceOrder(Limit("61", "LIMIT.GTC", "19000", "1"));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->OrderID, next);
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_EQ((*placed)->ClientOrderID, "61");
  EXPECT_EQ(logs.Count("Woo(wo-sp,0,0) query placed order " + next + " fail with"), 1);
  ASSERT_TRUE(ex_.Fill(std::stoll(next), D("1")));
  EXPECT_TRUE(events_->Saw("order_done 61"));
}

TEST_F(WooWalletTest, PrivateStreamReportsOrdersByValueAndSkipsWhatItCannotUse) {
  ex_.SetBalance("woo-key", "USDT", D("100000"));
  StartWallet();
  auto placed = w_->PlaceOrder(Limit("0042", "LIMIT.GTC", "19000", "1"));
  ASSERT_EQ(placed.err(), Error());
  ASSERT_TRUE(events_->Saw("order_new 0042"));
  testkit::LogCapture logs;
  // Reports of an order the base does not hold, and rejections, are skipped.
  Json foreign = {{"topic", "executionreport"},
                  {"ts", 1},
                  {"data",
                   {{"symbol", "SPOT_BTC_USDT"},
                    {"clientOrderId", 0},
                    {"orderId", 777777},
                    {"type", "LIMIT"},
                    {"side", "BUY"},
                    {"status", "NEW"}}}};
  ex_.PushUserEvent("woo-key", foreign);
  Json rejected = foreign;
  rejected["data"]["orderId"] = std::stoll((*placed)->OrderID);
  rejected["data"]["status"] = "REJECTED";
  ex_.PushUserEvent("woo-key", rejected);
  ex_.PushPrivate(R"({"event":"ping","ts":1})");
  ex_.PushPrivate(
      R"({"id":"s","event":"subscribe","success":true,"ts":1,"data":"executionreport"})");
  ASSERT_TRUE(logs.Wait("Woo(wo-sp,0,0) receive not cache order report"));
  ASSERT_TRUE(logs.Wait("Woo(wo-sp,0,0) receive rejected order report"));

  ASSERT_TRUE(ex_.Fill(std::stoll((*placed)->OrderID), D("0.4")));
  ASSERT_TRUE(events_->Saw("order_partial 0042"));
  ASSERT_TRUE(ex_.Fill(std::stoll((*placed)->OrderID), D("0.6")));
  ASSERT_TRUE(events_->Saw("order_done 0042"));
  auto done = w_->QueryOrder(kBTC, "0042", (*placed)->OrderID, false);
  ASSERT_EQ(done.err(), Error());
  EXPECT_EQ((*done)->ExecutedQty, D("1"));
  // The pings were answered, and nothing made the stream reconnect.
  EXPECT_EQ(ex_.PrivateStream().Accepted(), 1);
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& frame : ex_.PrivateStream().Received()) {
      if (frame.find(R"("event":"pong")") != std::string::npos) return true;
    }
    return false;
  }));
  std::vector<std::string> told = events_->Events();
  EXPECT_EQ(std::count(told.begin(), told.end(), "order_canceled 0042"), 0);
}

TEST_F(WooWalletTest, RefusedLoginIsRetriedAndNeverReady) {
  testkit::LogCapture logs;
  ex_.RefuseAuth("the api key is expired");
  w_->AddWalletMonitor(events_);
  ASSERT_EQ(w_->Start(Options(R"(,"wallet":{"enabled":1,"apikey":"woo-key",)"
                              R"("apisec":"woo-secret-value"})")),
            Error());
  ASSERT_TRUE(logs.Wait("Woo(wo-sp,0,0) wallet auth fail with the api key is expired", 2));
  EXPECT_TRUE(ex_.PrivateStream().WaitAccepted(2));
  EXPECT_FALSE(events_->Saw("conn_ready", 0ms));
  ex_.RefuseAuth("");
  ASSERT_TRUE(events_->Saw("conn_ready"));
  ASSERT_TRUE(ex_.WaitPrivateSubscribed("woo-key", "executionreport"));
  // The login command carried the key and a signature of "|" and its timestamp.
  for (const std::string& frame : ex_.PrivateStream().Received()) {
    Json command = Json::parse(frame);
    if (command.value("event", "") != "auth") continue;
    const Json& params = command["params"];
    EXPECT_EQ(params["apikey"], "woo-key");
    EXPECT_EQ(params["sign"],
              HmacSha256Hex("woo-secret-value", "|" + params["timestamp"].get<std::string>()));
  }
}

TEST_F(WooWalletTest, WalletStartFailsWithAnUnknownKey) {
  w_->AddWalletMonitor(events_);
  Error err = w_->Start(Options(R"(,"wallet":{"enabled":1,"apikey":"other","apisec":"x"})"));
  EXPECT_EQ(err, Error::New("status code is 401"));
  EXPECT_EQ(w_->base().WalletClient(), nullptr);
}

TEST_F(WooWalletTest, ReconnectedStreamIsReadyAgainAndRepairsWhatItMissed) {
  testkit::LogCapture logs;
  ex_.SetBalance("woo-key", "USDT", D("100000"));
  StartWallet();
  auto placed = w_->PlaceOrder(Limit("7001", "LIMIT.GTC", "19000", "1"));
  ASSERT_EQ(placed.err(), Error());
  ASSERT_TRUE(events_->Saw("order_new 7001"));
  // The stream goes down and its next login is not answered: the order is
  // filled meanwhile, and its report is lost.
  ex_.AnswerAuth(false);
  ex_.DropPrivateStreams();
  ASSERT_TRUE(events_->Saw("conn_closed"));
  ASSERT_TRUE(ex_.PrivateStream().WaitAccepted(2));
  ASSERT_TRUE(ex_.Fill(std::stoll((*placed)->OrderID), D("1")));
  // An unanswered login ends its connection after AuthTimeout, without "conn_ready".
  ASSERT_TRUE(ex_.PrivateStream().WaitAccepted(3));
  std::vector<std::string> told = events_->Events();
  EXPECT_EQ(std::count(told.begin(), told.end(), "conn_ready"), 1);
  ex_.AnswerAuth(true);
  // Ready again, and the fill is told from the repair's reading.
  ASSERT_TRUE(WaitFor([&] {
    told = events_->Events();
    return std::count(told.begin(), told.end(), "conn_ready") == 2;
  }));
  EXPECT_TRUE(events_->Saw("order_done 7001"));
  EXPECT_GE(logs.Count("call OnConnected fail with auth is not answered in"), 1);
}
}  // namespace
}  // namespace exchange::woo
