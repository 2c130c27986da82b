// The account side of the OKEx connector against the fake OKEx: the strict
// checks of signed calls, the private stream's login and events, balances,
// holdings and every order operation.
#include <gtest/gtest.h>

#include "exchange/model/errors.h"
#include "exchange/okex/test_util.h"
#include "testkit/log_capture.h"

namespace exchange::okex::testing {
namespace {

using testkit::WaitFor;
using D = Decimal;

constexpr const char* kKey = "3f2a6b7c-key";
constexpr const char* kSecret = "SECRET-7a9f";
constexpr const char* kPhrase = "PHRASE-5e1c";

std::string WalletOptions(const std::string& key = kKey, const std::string& secret = kSecret,
                          const std::string& phrase = kPhrase) {
  return R"({"wallet":{"enabled":1,"apikey":")" + key + R"(","apisec":")" + secret +
         R"(","apipass":")" + phrase + R"("}})";
}

OrderRequestPtr Order(const Symbol& symbol, const std::string& id, std::string_view type,
                      std::string_view side, const std::string& qty, const std::string& price,
                      int64_t lever = 0, const std::string& invest = "0",
                      std::string_view offset = "") {
  auto r = std::make_shared<OrderRequest>();
  r->Symbol = symbol;
  r->ClientOrderID = id;
  r->Type = std::string(type);
  r->Side = std::string(side);
  r->Quantity = D::MustParse(qty);
  r->Price = D::MustParse(price);
  r->Invest = D::MustParse(invest);
  r->Lever = lever;
  r->Offset = std::string(offset);
  return r;
}

nlohmann::json LastBody(testkit::FakeOKEx& ex, const std::string& path) {
  return nlohmann::json::parse(ex.Requests("POST", path).back().body);
}

TEST(OKExWallet, RefusedCredentialsAndClockFailTheStartWithOKExsCode) {
  testkit::FakeOKEx ex;
  ex.AddInstrument("BTC", "USDT", D(20000));
  ex.AddAccount(kKey, kSecret, kPhrase);
  struct Case {
    std::string key, secret, phrase;
    bool stale;
    std::string code;
  } cases[] = {{kKey, kSecret, "wrong-phrase", false, "50105"},
               {kKey, "wrong-secret", kPhrase, false, "50113"},
               {"unknown-key", kSecret, kPhrase, false, "50111"},
               {kKey, kSecret, kPhrase, true, "50102"}};
  for (const Case& c : cases) {
    testkit::LogCapture logs;
    auto ok = Connect(OKExSPConf, ex);
    if (c.stale) ok->Now = [] { return std::chrono::system_clock::now() - 2min; };
    Error err = ok->Start(Options(WalletOptions(c.key, c.secret, c.phrase)));
    EXPECT_EQ(err, Error::New("load account config fail with status code is 401")) << c.code;
    EXPECT_EQ(logs.Count("OKEx(ok-sp,0,0) load account config fail with status code is 401\n"
                         " header:{\"OK-ACCESS-KEY\":\"******\",\"OK-ACCESS-PASSPHRASE\":"
                         "\"******\",\"OK-ACCESS-SIGN\":\"******\",\"OK-ACCESS-TIMESTAMP\":"),
              1)
        << c.code;
    EXPECT_EQ(logs.Count("\n request:/api/v5/account/config\n response:{\"code\":\"" + c.code), 1);
    for (const std::string& line : logs.Lines()) {
      EXPECT_EQ(line.find(c.phrase), std::string::npos) << line;
      EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
    }
  }
  auto ok = Connect(OKExSPConf, ex);
  EXPECT_EQ(ok->Start(Options(R"({"wallet":{"enabled":1,"apikey":"k","apisec":"s"}})")),
            Error::New("apikey/apipass/apisec is required"));
}

class WalletTest : public ::testing::Test {
 protected:
  void Open(testkit::OKExMarket market, const std::string& level = "2") {
    testkit::FakeOKEx::Options options;
    options.market = market;
    ex_ = std::make_unique<testkit::FakeOKEx>(options);
    inst_ = ex_->AddInstrument("BTC", "USDT", D(20000));
    ex_->engine().SetBook(inst_, {{D(19999), D(1)}}, {{D(20001), D(1)}});
    ex_->AddAccount(kKey, kSecret, kPhrase);
    ex_->SetAccountLevel(kKey, level);
    ex_->engine().SetBalance(kKey, "USDT", D(1000));
    ok_ = Connect(market == testkit::OKExMarket::kSpot ? OKExSPConf : OKExUCConf, *ex_);
    symbol_ = Symbol(ok_->Conf.Exchange, "BTCUSDT");
    monitor_ = std::make_shared<testkit::WalletRecorder>();
    ok_->AddWalletMonitor(monitor_);
    ASSERT_EQ(ok_->Start(Options(WalletOptions())), Error());
    ASSERT_TRUE(ex_->WaitPrivateSubscribed(kKey, "orders"));
    ASSERT_TRUE(monitor_->Saw("conn_ready"));
  }
  bool Saw(const std::string& event) { return monitor_->Saw(event); }

  std::unique_ptr<testkit::FakeOKEx> ex_;
  std::string inst_;
  std::shared_ptr<OKEx> ok_;
  Symbol symbol_;
  std::shared_ptr<testkit::WalletRecorder> monitor_;
};

TEST_F(WalletTest, SpotLimitOrderLivesFillsAndIsToldOnTheStream) {
  Open(testkit::OKExMarket::kSpot);
  auto placed =
      ok_->PlaceOrder(Order(symbol_, "c1", OrderTypeLimitGTC, OrderSideBuy, "0.01", "19000"));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_EQ((*placed)->Symbol, symbol_);
  // The body as sent (and signed, or the fake would refuse it): keys in order.
  EXPECT_EQ(ex_->Requests("POST", "/api/v5/trade/order").back().body,
            R"({"clOrdId":"c1","instId":"BTC-USDT","ordType":"limit","px":"19000",)"
            R"("reduceOnly":false,"side":"buy","sz":"0.01","tdMode":"cash","tgtCcy":"base_ccy"})");
  EXPECT_TRUE(Saw("order_new c1"));
  auto id = ex_->EngineOrderId((*placed)->OrderID);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ex_->engine().Fill(*id, D::MustParse("0.005")));
  EXPECT_TRUE(Saw("order_partial c1"));
  ASSERT_TRUE(ex_->engine().Fill(*id, D::MustParse("0.005")));
  EXPECT_TRUE(Saw("order_done c1"));
  EXPECT_TRUE(Saw("balance_updated BTC"));
  auto queried = ok_->QueryOrder(symbol_, "c1", (*placed)->OrderID, true);
  ASSERT_EQ(queried.err(), Error());
  EXPECT_EQ((*queried)->Status, "DoneFull");
  EXPECT_EQ((*queried)->CumQuote.String(), "190");

  auto balances = ok_->ListBalance(true);
  ASSERT_EQ(balances.err(), Error());
  EXPECT_EQ(balances->at("USDT")->Free.String(), "810");
  EXPECT_EQ(balances->at("BTC")->Free.String(), "0.01");
  auto holdings = ok_->ListHolding(true);
  ASSERT_EQ(holdings.err(), Error());
  ASSERT_EQ(holdings->size(), 1u);  // no USDT holding
  const Holding& btc = *holdings->at("BOTH.ok-sp.BTCUSDT");
  EXPECT_EQ(btc.Amount.String(), "0.01");
  EXPECT_EQ(btc.Lever, 1);

  // A market buy of 100 USDT is sized in the quote currency.
  ASSERT_EQ(ok_->PlaceOrder(Order(symbol_, "c2", OrderTypeMarket, OrderSideBuy, "0", "0", 0, "100"))
                .err(),
            Error());
  auto body = LastBody(*ex_, "/api/v5/trade/order");
  EXPECT_EQ(body["sz"], "100");
  EXPECT_EQ(body["tgtCcy"], "quote_ccy");
  EXPECT_FALSE(body.contains("px"));
}

TEST_F(WalletTest, SimpleAccountsReadFreeFromTheAvailableBalance) {
  Open(testkit::OKExMarket::kSpot, "1");
  auto balances = ok_->ListBalance(true);
  ASSERT_EQ(balances.err(), Error());
  EXPECT_EQ(balances->at("USDT")->Free.String(), "1000");
  EXPECT_EQ(balances->at("USDT")->Volume.String(), "1000");
}

TEST_F(WalletTest, CancelQueryListAndAnAlreadyCancelledOrder) {
  Open(testkit::OKExMarket::kSpot);
  auto placed =
      ok_->PlaceOrder(Order(symbol_, "c3", OrderTypeLimitGTC, OrderSideBuy, "0.01", "19000"));
  ASSERT_EQ(placed.err(), Error());
  const std::string id = (*placed)->OrderID;
  auto open = ok_->ListOrder(symbol_, true, 10);
  ASSERT_EQ(open.err(), Error());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(ex_->Requests("GET", "/api/v5/trade/orders-pending").back().target,
            "/api/v5/trade/orders-pending?instType=SPOT");
  for (int round = 0; round < 2; ++round) {
    auto cancelled = ok_->CancelOrder(symbol_, "c3", id);
    ASSERT_EQ(cancelled.err(), Error()) << round;
    EXPECT_EQ((*cancelled)->Status, "Canceled");
  }
  EXPECT_TRUE(Saw("order_canceled c3"));
  auto all = ok_->ListOrder(symbol_, false, 5);
  ASSERT_EQ(all.err(), Error());
  EXPECT_EQ(all->size(), 1u);
  EXPECT_EQ(ex_->Requests("GET", "/api/v5/trade/orders-history").back().target,
            "/api/v5/trade/orders-history?instType=SPOT&instId=BTC-USDT&limit=5");
  EXPECT_EQ(ok_->CancelOrder(symbol_, "c3", "").err(), Error::New("orderID is empty"));
  auto missing = ok_->CancelOrder(symbol_, "", "999");
  EXPECT_NE(missing.err().Message().find("51400"), std::string::npos);
  auto unknown = ok_->QueryOrder(Symbol("ok-sp", "XYZUSDT"), "", "1", true);
  EXPECT_EQ(unknown.err(), Error::New("symbol ok-sp.XYZUSDT is not found"));
}

TEST_F(WalletTest, APlacedOrderWhoseQueryFailsIsAnsweredPending) {
  Open(testkit::OKExMarket::kSpot);
  ex_->FailNext("GET", "/api/v5/trade/order", 200, "50001", "Service temporarily unavailable");
  auto placed =
      ok_->PlaceOrder(Order(symbol_, "c4", OrderTypeLimitGTC, OrderSideBuy, "0.01", "19000"));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_FALSE((*placed)->OrderID.empty());
  EXPECT_EQ((*placed)->ClientOrderID, "c4");
  // The stream completes it.
  ASSERT_TRUE(ex_->engine().Fill(*ex_->EngineOrderId((*placed)->OrderID), D::MustParse("0.01")));
  EXPECT_TRUE(Saw("order_done c4"));
}

TEST_F(WalletTest, APlacementWhoseAnswerIsLostIsFoundByItsClientOrderId) {
  Open(testkit::OKExMarket::kSpot);
  testkit::Reply lost;
  lost.drop = true;
  ex_->venue().failures().LoseAnswerNext("POST", "/api/v5/trade/order", lost);
  auto placed =
      ok_->PlaceOrder(Order(symbol_, "lost1", OrderTypeLimitGTC, OrderSideBuy, "0.01", "19000"));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_FALSE((*placed)->OrderID.empty());
  EXPECT_EQ(ex_->Requests("POST", "/api/v5/trade/order").size(), 1u);
  EXPECT_EQ(ex_->Requests("GET", "/api/v5/trade/order").back().query,
            "instId=BTC-USDT&clOrdId=lost1");
}

TEST_F(WalletTest, AnUnansweredLoginEndsTheConnectionWithoutReady) {
  Open(testkit::OKExMarket::kSpot);
  testkit::LogCapture logs;
  ex_->AnswerCommands(false);
  ex_->PrivateStream().Drop();
  ASSERT_TRUE(logs.Wait("call OnConnected fail with login is not answered in 1s"));
  auto events = monitor_->Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "conn_ready"), 1);
  ex_->AnswerCommands(true);
  ASSERT_TRUE(WaitFor([&] {
    auto now = monitor_->Events();
    return std::count(now.begin(), now.end(), "conn_ready") == 2;
  }));
}

TEST_F(WalletTest, SwapOrdersSetLeverageOnceAndCloseReduceOnly) {
  Open(testkit::OKExMarket::kUsdtSwap);
  for (const char* id : {"s1", "s2"}) {
    auto placed =
        ok_->PlaceOrder(Order(symbol_, id, OrderTypeLimitGTC, OrderSideBuy, "0.01", "19000", 10));
    ASSERT_EQ(placed.err(), Error()) << id << placed.err().Message();
  }
  ASSERT_EQ(ex_->Requests("POST", "/api/v5/account/set-leverage").size(), 1u);
  EXPECT_EQ(ex_->Requests("POST", "/api/v5/account/set-leverage")[0].body,
            R"({"instId":"BTC-USDT-SWAP","lever":"10","mgnMode":"cross"})");
  auto body = LastBody(*ex_, "/api/v5/trade/order");
  EXPECT_EQ(body["tdMode"], "cross");
  EXPECT_FALSE(body.contains("tgtCcy"));
  ASSERT_EQ(ok_->PlaceOrder(Order(symbol_, "s3", OrderTypeLimitGTX, OrderSideSell, "0.01", "21000",
                                  10, "0", OrderOffsetClose))
                .err(),
            Error());
  body = LastBody(*ex_, "/api/v5/trade/order");
  EXPECT_EQ(body["reduceOnly"], true);
  EXPECT_EQ(body["ordType"], "post_only");

  ex_->engine().SetPosition(kKey, inst_, D(2), D(19500));
  auto holdings = ok_->ListHolding(true);
  ASSERT_EQ(holdings.err(), Error());
  const Holding& h = *holdings->at("BOTH.ok-uc.BTCUSDT");
  EXPECT_EQ(h.Amount.String(), "2");
  EXPECT_EQ(h.AvgPrice.String(), "19500");
}

TEST(OKExWallet, TradeModeFollowsTheAccountLevelAndAnUnknownLevelFailsEarly) {
  struct Case {
    const OKExConf* conf;
    std::string level, mode;
  } cases[] = {{&OKExSPConf, "1", "cash"},  {&OKExSPConf, "2", "cash"},
               {&OKExUCConf, "2", "cross"}, {&OKExUCConf, "3", "cross"},
               {&OKExSPConf, "4", "cross"}, {&OKExSPConf, "5", ""}};
  for (const Case& c : cases) {
    testkit::FakeOKEx::Options options;
    options.market =
        c.conf == &OKExSPConf ? testkit::OKExMarket::kSpot : testkit::OKExMarket::kUsdtSwap;
    testkit::FakeOKEx ex(options);
    ex.AddInstrument("BTC", "USDT", D(20000));
    ex.AddAccount(kKey, kSecret, kPhrase);
    ex.SetAccountLevel(kKey, c.level);
    ex.engine().SetBalance(kKey, "USDT", D(1000));
    auto ok = Connect(*c.conf, ex);
    ASSERT_EQ(ok->Start(Options(WalletOptions())), Error());
    auto placed = ok->PlaceOrder(Order(Symbol(c.conf->Exchange, "BTCUSDT"), "t1", OrderTypeLimitGTC,
                                       OrderSideBuy, "1", "100"));
    if (c.mode.empty()) {
      EXPECT_EQ(placed.err(), Error::New("orders are not supported at account level \"5\""));
      EXPECT_TRUE(ex.Requests("POST", "/api/v5/trade/order").empty());
      continue;
    }
    ASSERT_EQ(placed.err(), Error()) << c.level;
    EXPECT_EQ(LastBody(ex, "/api/v5/trade/order")["tdMode"], c.mode) << c.level;
  }
}

TEST_F(WalletTest, LoginComesBeforeEveryConnReadyAndARefusalIsNoReady) {
  Open(testkit::OKExMarket::kSpot);
  auto& stream = ex_->PrivateStream();
  auto readies = [&] {
    auto events = monitor_->Events();
    return std::count(events.begin(), events.end(), "conn_ready");
  };
  ASSERT_EQ(readies(), 1);
  auto frames = stream.Received();
  ASSERT_GE(frames.size(), 2u);
  auto login = nlohmann::json::parse(frames[0]);
  EXPECT_EQ(login["op"], "login");
  EXPECT_EQ(login["args"][0]["passphrase"], kPhrase);
  EXPECT_EQ(nlohmann::json::parse(frames[1])["op"], "subscribe");

  stream.Drop();
  ASSERT_TRUE(WaitFor([&] { return readies() == 2; }));
  EXPECT_TRUE(Saw("conn_closed"));

  // OKEx refuses the login: no "conn_ready", the refusal is logged.
  testkit::LogCapture logs;
  ex_->AddAccount(kKey, kSecret, "changed-phrase");
  stream.Drop();
  ASSERT_TRUE(logs.Wait("login fail with {\"event\":\"error\",\"code\":\"60024\""));
  EXPECT_EQ(readies(), 2);
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find(kPhrase), std::string::npos) << line;
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

TEST_F(WalletTest, StreamSkipsWhatItCannotUseWithoutReconnecting) {
  Open(testkit::OKExMarket::kSpot);
  testkit::LogCapture logs;
  auto& stream = ex_->PrivateStream();
  const std::string odd_type =
      R"({"arg":{"channel":"orders","instType":"ANY"},"data":[{"instId":"BTC-USDT","ordId":"77",)"
      R"("clOrdId":"x","ordType":"trigger","state":"live","side":"buy"}]})";
  ex_->PushPrivate(kKey, odd_type);
  ASSERT_TRUE(
      logs.Wait("OKEx(ok-sp,0,0) recive order fail with as reponse type trigger is not supported"));
  // An order placed elsewhere, an error event, a balance item that does not read.
  ex_->PushPrivate(kKey,
                   R"({"arg":{"channel":"orders","instType":"ANY"},"data":[{"instId":)"
                   R"("BTC-USDT","ordId":"78","clOrdId":"y","ordType":"limit","state":"live"}]})");
  ex_->PushPrivate(kKey, R"({"event":"error","code":"60012","msg":"Invalid request"})");
  ex_->PushPrivate(kKey, R"({"arg":{"channel":"account"},"data":[{"details":[)"
                         R"({"ccy":"ETH","availEq":"x1","cashBal":"1"},)"
                         R"({"ccy":"BTC","availEq":"","availBal":"0.3","cashBal":"0.3"}]}]})");
  ASSERT_TRUE(Saw("balance_updated BTC"));
  EXPECT_EQ(logs.Count("OKEx(ok-sp,0,0) balance ETH skipped with availEq:"), 1);
  EXPECT_EQ(ok_->LoadBalance("BTC", false)->Free.String(), "0.3");
  EXPECT_EQ(stream.Accepted(), 1);
}

}  // namespace
}  // namespace exchange::okex::testing
