// The account side of the Binance connector: signing, placement forms,
// order conversion, and the account stream against the fake Binance.
#include <gtest/gtest.h>

#include <algorithm>

#include "exchange/binance/test_util.h"
#include "exchange/model/errors.h"
#include "exchange/net/http.h"
#include "testkit/binance/fake.h"
#include "testkit/log_capture.h"

namespace exchange::binance::testing {
namespace {

using testkit::WaitFor;

TEST(BinanceForm, SignsAsBinanceDocumentsIt) {
  // The example of Binance's API documentation for SIGNED endpoints.
  EXPECT_EQ(HmacSha256Hex("NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j",
                          "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&"
                          "recvWindow=5000&timestamp=1499827319559"),
            "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
  // The signature takes its sorted place in the sent form.
  const std::string secret = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";
  Form form{{"symbol", "BTCUSDT"},
            {"leverage", "5"},
            {"recvWindow", "10000"},
            {"timestamp", "1658800000000"}};
  std::string signature =
      HmacSha256Hex(secret, "leverage=5&recvWindow=10000&symbol=BTCUSDT&timestamp=1658800000000");
  EXPECT_EQ(SignForm(form, secret), "leverage=5&recvWindow=10000&signature=" + signature +
                                        "&symbol=BTCUSDT&timestamp=1658800000000");
  EXPECT_EQ(EncodeForm({{"a b", "x&y=z/é"}}), "a+b=x%26y%3Dz%2F%C3%A9");
}

TEST(BinanceOrder, ConversionOfResultsAndUpdates) {
  auto spot = NewBinanceSpot(exchange::Owner{});
  auto uc = NewBinanceUC(exchange::Owner{});
  struct Case {
    Binance* b;
    bool stream;
    std::string json;
    std::string type, status, cum_quote, error;
  } cases[] = {
      {spot.get(), false,
       R"({"symbol":"BTCUSDT","orderId":7,"clientOrderId":"c","type":"LIMIT","timeInForce":"IOC",)"
       R"("side":"BUY","status":"FILLED","executedQty":"2","cummulativeQuoteQty":"39.5","origQty":"2"})",
       "LIMIT.IOC", "DoneFull", "39.5", ""},
      {uc.get(), false,
       R"({"symbol":"BTCUSDT","orderId":8,"type":"MARKET","side":"SELL","status":"PARTIALLY_FILLED",)"
       R"("executedQty":"2","avgPrice":"20000.5","cumQuote":"1"})",
       "MARKET", "Partial", "40001", ""},
      {uc.get(), true,
       R"({"s":"BTCUSDT","c":"c9","i":9,"o":"LIMIT","f":"GTX","S":"BUY","X":"EXPIRED","ps":"LONG"})",
       "LIMIT.GTX", "Canceled", "0", ""},
      {spot.get(), false,
       R"({"symbol":"BTCUSDT","type":"LIMIT","timeInForce":"GTC","status":"REJECTED"})",
       "LIMIT.GTC", "", "0", "as response status REJECTED is not supported"},
      {spot.get(), false,
       R"({"symbol":"BTCUSDT","type":"LIMIT","timeInForce":"GTD","status":"NEW"})", "", "", "0",
       "as reponse timeInForce GTD is not supported"},
      {spot.get(), false, R"({"symbol":"BTCUSDT","type":"STOP_LOSS","status":"NEW"})", "", "", "0",
       "as reponse type STOP_LOSS is not supported"},
  };
  for (const auto& c : cases) {
    auto r = c.b->AsResponse(Json::parse(c.json), c.stream);
    EXPECT_EQ(r.err().ok() ? "" : r.err().Message(), c.error) << c.json;
    ASSERT_TRUE(*r) << c.json;  // also with an error: what was built so far
    EXPECT_EQ((*r)->Type, c.type) << c.json;
    EXPECT_EQ((*r)->Status, c.status) << c.json;
    EXPECT_EQ((*r)->CumQuote.String(), c.cum_quote) << c.json;
  }
  auto update = uc->AsResponse(Json::parse(cases[2].json), true);
  EXPECT_EQ((*update)->OrderID, "9");
  EXPECT_EQ((*update)->ClientOrderID, "c9");
  EXPECT_EQ((*update)->Position, "LONG");
  EXPECT_EQ((*update)->Symbol, Symbol("ba-uc", "BTCUSDT"));
}

// Placement against a plain fake that records the forms it is sent.
TEST(BinanceOrder, PlacementForms) {
  testkit::FakeServer fake;
  auto info = [](const std::string& extra) {
    return testkit::Json(Json::parse(R"({"symbols":[{"symbol":"BTCUSDT","baseAsset":"BTC",)"
                                     R"("quoteAsset":"USDT")" +
                                     extra + "}]}"));
  };
  fake.Handle("GET", "/api/v3/exchangeInfo", info(""));
  fake.Handle("GET", "/fapi/v1/exchangeInfo", info(R"(,"contractType":"PERPETUAL")"));
  const Json result = Json::parse(
      R"({"symbol":"BTCUSDT","orderId":1,"clientOrderId":"c","type":"MARKET","side":"BUY","status":"NEW"})");
  fake.Handle("POST", "/api/v3/order", testkit::Json(result));
  fake.Handle("POST", "/fapi/v1/order", testkit::Json(result));
  fake.Handle("POST", "/fapi/v1/leverage", testkit::Json({{"leverage", 5}}));
  auto sp = Connect(BinanceSpotConf, fake.Url(), fake.WsUrl("/stream"), fake.WsUrl("/ws"));
  auto uc = Connect(BinanceUCConf, fake.Url(), fake.WsUrl("/stream"), fake.WsUrl("/ws"));
  ASSERT_EQ(sp->Start(ValueMap()), Error());
  ASSERT_EQ(uc->Start(ValueMap()), Error());
  auto bodies = [&](const std::string& path) {
    std::vector<testkit::Form> out;
    for (const auto& r : fake.Requests()) {
      if (r.path == path) out.emplace_back(r.body);
    }
    return out;
  };
  auto order = [](const std::string& ex, const std::string& type, int64_t lever) {
    auto r = std::make_shared<OrderRequest>();
    r->Symbol = Symbol(ex, "BTCUSDT");
    r->Type = type;
    r->Side = "Buy";
    r->ClientOrderID = "c";
    r->Lever = lever;
    return r;
  };

  // A spot market buy by quote amount.
  auto buy = order("ba-sp", "MARKET", 0);
  std::const_pointer_cast<OrderRequest>(buy)->Invest = Decimal(100);
  ASSERT_EQ(sp->PlaceOrderCall(buy).err(), Error());
  testkit::Form sent = bodies("/api/v3/order").back();
  EXPECT_EQ(sent.Get("quoteOrderQty"), "100");
  EXPECT_FALSE(sent.Has("quantity"));
  EXPECT_FALSE(sent.Has("price"));
  EXPECT_EQ(sent.Get("type"), "MARKET");
  EXPECT_EQ(sent.Get("newOrderRespType"), "RESULT");
  EXPECT_EQ(sent.Get("newClientOrderId"), "c");
  EXPECT_EQ(sent.Get("recvWindow"), "10000");

  // A type Binance has no word for is refused before any request.
  size_t requests = fake.Requests().size();
  EXPECT_EQ(uc->PlaceOrderCall(order("ba-uc", "LIMIT.GTD", 5)).err(),
            Error::New("place type LIMIT.GTD is not supported"));
  EXPECT_EQ(fake.Requests().size(), requests);

  // The leverage is set when it differs from the last one set for the symbol.
  struct Step {
    int64_t lever;
    size_t leverage_posts;
  } steps[] = {{0, 0}, {5, 1}, {5, 1}, {10, 2}};
  for (const auto& s : steps) {
    auto limit = order("ba-uc", "LIMIT.GTC", s.lever);
    std::const_pointer_cast<OrderRequest>(limit)->Quantity = Decimal::MustParse("0.5");
    std::const_pointer_cast<OrderRequest>(limit)->Price = Decimal(19000);
    ASSERT_EQ(uc->PlaceOrderCall(limit).err(), Error());
    auto posts = bodies("/fapi/v1/leverage");
    ASSERT_EQ(posts.size(), s.leverage_posts) << s.lever;
    if (!posts.empty()) {
      EXPECT_EQ(posts.back().Get("leverage"), std::to_string(s.lever));
    }
    testkit::Form placed = bodies("/fapi/v1/order").back();
    EXPECT_EQ(placed.Get("timeInForce"), "GTC");
    EXPECT_EQ(placed.Get("quantity"), "0.5");
    EXPECT_EQ(placed.Get("price"), "19000");
  }
}

class SpotWalletTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "short-key";  // under 16 characters
  static constexpr const char* kSecret = "very-secret-secret";

  void SetUp() override {
    ex_.AddSymbol({.symbol = "BTCUSDT", .base = "BTC", .quote = "USDT"}, Decimal(20000));
    ex_.SetQuote("BTCUSDT", Decimal(19999), Decimal(1), Decimal(20001), Decimal(1));
    ex_.AddAccount(kKey, kSecret);
    ex_.SetBalance(kKey, "USDT", Decimal(1000));
    b_ = Connect(BinanceSpotConf, ex_.BaseURL(), ex_.MarketWs(), ex_.NotifyWs());
    Tune(*b_);
    b_->AddWalletMonitor(monitor_);
    ASSERT_EQ(b_->Start(Options(R"({"wallet":{"enabled":1,"apikey":"short-key",)"
                                R"("apisec":"very-secret-secret"}})")),
              Error());
    ASSERT_TRUE(WaitFor([&] { return !ex_.ListenKey(kKey).empty(); }));
    ASSERT_TRUE(ex_.UserStream(ex_.ListenKey(kKey)).WaitOpen(1));
  }
  void TearDown() override {
    std::string listen_key = ex_.ListenKey(kKey);
    EXPECT_TRUE(b_->Stop(ValueMap()).ok());
    for (const auto& line : logs_.Lines()) {
      EXPECT_EQ(line.find(kSecret), std::string::npos);
      // The listen key grants the account's events: never logged whole.
      if (!listen_key.empty()) {
        EXPECT_EQ(line.find(listen_key), std::string::npos) << line;
      }
    }
  }
  // Settings of a test, before the wallet starts.
  virtual void Tune(Binance&) {}
  int Told(const std::string& event) const {
    auto events = monitor_->Events();
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
  Result<OrderResponsePtr> PlaceLimitBuy(const std::string& client_id) {
    auto r = std::make_shared<OrderRequest>();
    r->Symbol = Symbol("ba-sp", "BTCUSDT");
    r->Type = "LIMIT.GTC";
    r->Side = "Buy";
    r->ClientOrderID = client_id;
    r->Quantity = Decimal::MustParse("0.01");
    r->Price = Decimal(19000);
    return b_->PlaceOrder(r);
  }

  testkit::LogCapture logs_;
  testkit::FakeBinance ex_;
  std::shared_ptr<Binance> b_;
  std::shared_ptr<WalletRecorder> monitor_ = std::make_shared<WalletRecorder>();
};

TEST_F(SpotWalletTest, OrderEventsReachTheOrderCacheAndMonitors) {
  auto placed = PlaceLimitBuy("t1");
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_TRUE(monitor_->Saw("order_new t1"));
  ASSERT_TRUE(ex_.Fill(std::stoll((*placed)->OrderID), Decimal::MustParse("0.01")));
  EXPECT_TRUE(monitor_->Saw("order_done t1"));
  auto cached = b_->base().LoadOrderCache("t1", (*placed)->OrderID);
  ASSERT_TRUE(cached && cached->Response);
  EXPECT_EQ(cached->Response->Status, "DoneFull");
  EXPECT_EQ(cached->Response->CumQuote, Decimal(190));
  EXPECT_TRUE(monitor_->Saw("balance_updated USDT"));
}

// Events the connector cannot use are logged and skipped; the stream stays
// up, so the fill that follows them is not lost in a reconnection.
TEST_F(SpotWalletTest, UnknownOrdersAndStatusesAreSkippedWithoutReconnecting) {
  auto placed = PlaceLimitBuy("t2");
  ASSERT_EQ(placed.err(), Error());
  auto matched = PlaceLimitBuy("t3");
  ASSERT_EQ(matched.err(), Error());
  ASSERT_TRUE(monitor_->Saw("order_new t3"));
  std::string key = ex_.ListenKey(kKey);
  auto& stream = ex_.UserStream(key);
  auto report = [](const std::string& client, const std::string& id, const std::string& status) {
    return nlohmann::json{{"e", "executionReport"}, {"s", "BTCUSDT"}, {"c", client},
                          {"o", "LIMIT"},           {"f", "GTC"},     {"X", status},
                          {"i", std::stoll(id)}};
  };
  struct Case {
    nlohmann::json event;
    std::string line;  // logged for it
  } cases[] = {
      {report("other", "999999", "NEW"),
       "WARN Binance(ba-sp,0,0) receive not cache order notify by "},
      {report("t2", (*placed)->OrderID, "PENDING_NEW"),
       "WARN Binance(ba-sp,0,0) receive unknow order notify by "},
      {report("t2", (*placed)->OrderID, "TRADE_PREVENTION"),
       "WARN Binance(ba-sp,0,0) receive unknow order notify by "},
      // Self-trade prevention ended the order: it is canceled.
      {report("t3", (*matched)->OrderID, "EXPIRED_IN_MATCH"),
       "INFO Binance(ba-sp,0,0) receive canceled order notify by "},
  };
  for (const auto& c : cases) {
    ex_.PushUserEvent(kKey, c.event);
    EXPECT_TRUE(logs_.Wait(c.line + c.event.dump())) << c.event.dump();
  }
  EXPECT_TRUE(monitor_->Saw("order_canceled t3"));
  ASSERT_TRUE(ex_.Fill(std::stoll((*placed)->OrderID), Decimal::MustParse("0.01")));
  EXPECT_TRUE(monitor_->Saw("order_done t2"));
  EXPECT_EQ(b_->base().LoadOrderCache("t3", "")->Response->Status, "Canceled");
  EXPECT_EQ(stream.Accepted(), 1);
  EXPECT_EQ(Told("order_new other"), 0);

  // An ended key closes the stream; the next connection asks for a new one.
  ex_.ExpireListenKeys();
  ASSERT_TRUE(WaitFor([&] { return !ex_.ListenKey(kKey).empty() && ex_.ListenKey(kKey) != key; }));
  EXPECT_TRUE(ex_.UserStream(ex_.ListenKey(kKey)).WaitOpen(1));
}

// The account stream went silent (no FIN, no RST) and an order filled: the
// missing pongs give it away within the bound, and the repair after the
// reconnection tells the fill, once.
class BlackHoleTest : public SpotWalletTest {
 protected:
  static constexpr auto kTimeout = std::chrono::milliseconds(300);
  void Tune(Binance& b) override { b.WalletTimeout = kTimeout; }
};

TEST_F(BlackHoleTest, IsDetectedAndTheMissedFillIsDeliveredOnce) {
  auto placed = PlaceLimitBuy("bh");
  ASSERT_EQ(placed.err(), Error());
  ASSERT_TRUE(monitor_->Saw("order_new bh"));
  size_t events = ex_.UserEvents(kKey).size();
  auto& stream = ex_.UserStream(ex_.ListenKey(kKey));
  auto silent = std::chrono::steady_clock::now();
  stream.GoSilent();
  ASSERT_TRUE(ex_.Fill(std::stoll((*placed)->OrderID), Decimal::MustParse("0.01")));
  ASSERT_TRUE(ex_.WaitUserEvents(kKey, events + 1));  // sent into the black hole

  ASSERT_TRUE(monitor_->Saw("conn_closed"));
  EXPECT_LT(std::chrono::steady_clock::now() - silent, kTimeout + 1s);
  EXPECT_TRUE(logs_.Wait("close timeout connect by last recv"));
  ASSERT_TRUE(WaitFor([&] { return Told("conn_ready") == 2; }));
  // The repair ran before "conn_ready": everything it tells is in by now.
  EXPECT_EQ(Told("order_done bh"), 1);
  EXPECT_TRUE(monitor_->Saw("balance_updated BTC"));
  EXPECT_EQ(b_->base().LoadOrderCache("bh", "")->Response->Status, "DoneFull");
  EXPECT_EQ(stream.Accepted(), 2);
}

// A fill sent while the stream is down (here: while no listen key can be
// had) is read back by the repair; the stream's own copy of a state the
// repair told is not told again.
TEST_F(SpotWalletTest, AFillDuringAReconnectGapIsRepairedOnce) {
  auto gap = PlaceLimitBuy("gap");
  auto live = PlaceLimitBuy("live");
  ASSERT_TRUE(gap.ok() && live.ok());
  ASSERT_TRUE(monitor_->Saw("order_new live"));
  const std::string key_path = "/api/v3/userDataStream";
  ex_.FailNext("POST", key_path, 503, -1001, "Internal error; unable to process your request.",
               1000);
  auto& stream = ex_.UserStream(ex_.ListenKey(kKey));
  stream.Drop();
  ASSERT_TRUE(monitor_->Saw("conn_closed"));
  size_t events = ex_.UserEvents(kKey).size();
  ASSERT_TRUE(ex_.Fill(std::stoll((*gap)->OrderID), Decimal::MustParse("0.01")));
  ASSERT_TRUE(ex_.WaitUserEvents(kKey, events + 1));
  ASSERT_TRUE(ex_.WaitRequests("POST", key_path, 3));  // retried, logged once
  ex_.ClearFailures();

  ASSERT_TRUE(WaitFor([&] { return Told("conn_ready") == 2; }));
  EXPECT_EQ(Told("order_done gap"), 1);
  EXPECT_EQ(Told("order_new live"), 1);                          // still open: nothing new to tell
  EXPECT_EQ(logs_.Count("new wallet listen key fail with"), 2);  // the failure and its retry line
  // The stream's copy of the fill, after the repair told it.
  auto cached = b_->base().LoadOrderCache("gap", "");
  ASSERT_TRUE(cached && cached->Response);
  nlohmann::json filled = {{"e", "executionReport"},
                           {"s", "BTCUSDT"},
                           {"c", "gap"},
                           {"o", "LIMIT"},
                           {"f", "GTC"},
                           {"X", "FILLED"},
                           {"i", std::stoll((*gap)->OrderID)},
                           {"z", "0.01"},
                           {"Z", "190"}};
  ex_.PushUserEvent(kKey, filled);
  ASSERT_TRUE(ex_.Fill(std::stoll((*live)->OrderID), Decimal::MustParse("0.01")));
  ASSERT_TRUE(monitor_->Saw("order_done live"));
  EXPECT_EQ(Told("order_done gap"), 1);
}

class ListenKeyTest : public SpotWalletTest {
 protected:
  void Tune(Binance& b) override { b.KeepPeriod = std::chrono::milliseconds(0); }
};

TEST_F(ListenKeyTest, StartsWithTheBalancesAndKeepsTheListenKeyAlive) {
  EXPECT_EQ(logs_.Count("Binance(ba-sp,0,0) wallet start by apikey short-key"), 1);
  BalancePtr usdt = b_->LoadBalance("USDT", false);
  ASSERT_TRUE(usdt);
  EXPECT_EQ(usdt->Free, Decimal(1000));
  EXPECT_EQ(b_->Info().Type, "ba-sp");
  EXPECT_TRUE(ex_.WaitRequests("PUT", "/api/v3/userDataStream", 1));
}

// Renewals that keep failing are retried more and more slowly, logged once,
// and end in a new key and a new connection.
TEST_F(ListenKeyTest, FailingRenewalsLeadToANewKey) {
  const std::string path = "/api/v3/userDataStream";
  ASSERT_TRUE(ex_.WaitRequests("PUT", path, 1));
  size_t keys = ex_.Requests("POST", path).size();
  ex_.FailNext("PUT", path, 400, -1125, "This listenKey does not exist.", 3);
  ASSERT_TRUE(logs_.Wait("will reconnect with a new key"));
  ASSERT_TRUE(ex_.WaitRequests("POST", path, keys + 1));
  ASSERT_TRUE(ex_.UserStream(ex_.ListenKey(kKey)).WaitAccepted(2));
  ASSERT_TRUE(WaitFor([&] { return Told("conn_ready") == 2; }));
  size_t puts = ex_.Requests("PUT", path).size();
  EXPECT_TRUE(ex_.WaitRequests("PUT", path, puts + 2));  // renewed again
  EXPECT_EQ(logs_.Count("ERROR Binance(ba-sp,0,0) keep wallet listen key fail with"), 1);
  EXPECT_EQ(logs_.Count("keep wallet listen key fail 3 times with"), 1);
}

TEST_F(SpotWalletTest, AnExpiredKeyIsReplacedAtOnce) {
  std::string key = ex_.ListenKey(kKey);
  ex_.ExpireListenKey(kKey);
  ASSERT_TRUE(logs_.Wait("WARN Binance(ba-sp,0,0) wallet listen key is expired"));
  ASSERT_TRUE(WaitFor([&] { return !ex_.ListenKey(kKey).empty(); }));
  EXPECT_NE(ex_.ListenKey(kKey), key);
  ASSERT_TRUE(ex_.UserStream(ex_.ListenKey(kKey)).WaitOpen(1));
  ASSERT_TRUE(WaitFor([&] { return Told("conn_ready") == 2; }));
  EXPECT_EQ(Told("conn_closed"), 1);
  // The events of the account come on the new key's stream.
  auto placed = PlaceLimitBuy("after");
  ASSERT_TRUE(placed.ok());
  EXPECT_TRUE(monitor_->Saw("order_new after"));
}

// An order whose answer was lost (a dropped connection or a 5xx after the
// exchange executed it) is found by its client order id, once; a lost
// answer to an order the exchange refused, or a cancel, resolve the same way.
TEST_F(SpotWalletTest, OrdersWhoseAnswerWasLostAreFoundOnceAndNeverSentTwice) {
  b_->base().ResolvePause = std::chrono::milliseconds(1);
  testkit::Reply dropped;
  dropped.drop = true;
  testkit::Reply bad_gateway;
  bad_gateway.status = 502;
  bad_gateway.body = "Bad Gateway";
  struct Case {
    const char* client_id;
    testkit::Reply lost;
  };
  for (const Case& c : {Case{"lost1", dropped}, Case{"lost2", bad_gateway}}) {
    SCOPED_TRACE(c.client_id);
    size_t posts = ex_.Requests("POST", "/api/v3/order").size();
    ex_.venue().failures().LoseAnswerNext("POST", "/api/v3/order", c.lost);
    auto placed = PlaceLimitBuy(c.client_id);
    ASSERT_TRUE(placed.ok()) << placed.err().Message();
    EXPECT_EQ((*placed)->ClientOrderID, c.client_id);
    EXPECT_EQ((*placed)->Status, "Pending");
    EXPECT_EQ(ex_.Requests("POST", "/api/v3/order").size(), posts + 1);  // sent once
    EXPECT_TRUE(logs_.Wait(std::string("place order ") + c.client_id + " resolved by query"));
    // Its fill still reaches the worker.
    ASSERT_TRUE(ex_.Fill(std::stoll((*placed)->OrderID), Decimal::MustParse("0.01")));
    EXPECT_TRUE(monitor_->Saw(std::string("order_done ") + c.client_id));
  }

  // Never executed, the connection lost: the query finds nothing.
  ex_.venue().failures().FailNext("POST", "/api/v3/order", dropped);
  auto refused = PlaceLimitBuy("lost3");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.err().Is(ErrOutcomeUnknown)) << refused.err().Message();
  EXPECT_NE(refused.err().Message().find("the exchange has no such order"), std::string::npos);
  // Still filed: an exchange may execute a request whose answer was lost later.
  EXPECT_TRUE(b_->base().LoadOrderCache("lost3", "").has_value());

  // A cancel whose answer was lost: the order is asked for and is canceled.
  auto resting = PlaceLimitBuy("lost4");
  ASSERT_TRUE(resting.ok());
  size_t deletes = ex_.Requests("DELETE", "/api/v3/order").size();
  ex_.venue().failures().LoseAnswerNext("DELETE", "/api/v3/order", dropped);
  auto canceled = b_->CancelOrder(Symbol("ba-sp", "BTCUSDT"), "lost4", (*resting)->OrderID);
  ASSERT_TRUE(canceled.ok()) << canceled.err().Message();
  EXPECT_EQ((*canceled)->Status, "Canceled");
  EXPECT_EQ(ex_.Requests("DELETE", "/api/v3/order").size(), deletes + 1);
  auto queried = b_->QueryOrder(Symbol("ba-sp", "BTCUSDT"), "", (*resting)->OrderID, true);
  ASSERT_TRUE(queried.ok());
  EXPECT_EQ((*queried)->Status, "Canceled");
}

TEST_F(SpotWalletTest, ErrorRepliesAreReturnedAndLoggedMasked) {
  ex_.FailNext("GET", "/api/v3/account", 400, -1022, "Signature for this request is not valid.");
  auto listed = b_->ListBalance(true);
  EXPECT_EQ(listed.err(), Error::New("status code is 400"));
  ASSERT_TRUE(logs_.Wait("list balance fail with status code is 400"));
  std::string line;
  for (const auto& l : logs_.Lines()) {
    if (l.find("list balance fail") != std::string::npos) line = l;
  }
  EXPECT_NE(line.find(R"(header:{"X-MBX-APIKEY":"******"})"), std::string::npos) << line;
  EXPECT_NE(line.find("&signature=******&"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(response:{"code":-1022,)"), std::string::npos) << line;

  auto unknown = b_->CancelOrder(Symbol("ba-sp", "NOPE"), "", "1");
  EXPECT_EQ(unknown.err(), Error::New("symbol ba-sp.NOPE is not found"));
  EXPECT_EQ(b_->QueryOrder(Symbol("ba-sp", "BTCUSDT"), "", "", true).err(),
            Error::New("orderID is empty"));
  // Without an order id the client order id names the order; one Binance
  // does not know is "not found".
  EXPECT_TRUE(b_->QueryOrder(Symbol("ba-sp", "BTCUSDT"), "x", "", true).err().Is(ErrNotFound));
  EXPECT_EQ(ex_.Requests("GET", "/api/v3/order").back().Param("origClientOrderId"), "x");
}

}  // namespace
}  // namespace exchange::binance::testing
