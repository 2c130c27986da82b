// The account side of the Huobi connectors against the fake Huobi: the
// strict checks of signed calls, the private streams' authentication and
// events, balances, holdings and every order operation, spot and contracts.
#include <gtest/gtest.h>

#include <algorithm>

#include "exchange/huobi/test_util.h"
#include "exchange/model/errors.h"
#include "testkit/log_capture.h"

namespace exchange::huobi::testing {
namespace {

using testkit::WaitFor;
using D = Decimal;
namespace sim = testkit::sim;

constexpr const char* kKey = "e2xxxxxx-99xxxxxx-key";
constexpr const char* kSecret = "b0xxxxxx-SECRET-dxxxx";

std::string WalletOptions(const std::string& key = kKey, const std::string& secret = kSecret) {
  return R"({"wallet":{"enabled":1,"apikey":")" + key + R"(","apisec":")" + secret + R"("}})";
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

TEST(HuobiWallet, RefusedCredentialsAndClockFailTheStartWithoutShowingSecrets) {
  testkit::FakeHuobi ex;
  ex.AddSymbol("BTC", "USDT", D(20000));
  ex.AddAccount(kKey, kSecret);
  struct Case {
    std::string key, secret;
    bool stale;
    std::string msg;
  } cases[] = {{kKey, "wrong-secret", false, "Verification failure"},
               {"unknown-key", kSecret, false, "Incorrect Access key"},
               {kKey, kSecret, true, "Invalid timestamp"}};
  for (const Case& c : cases) {
    testkit::LogCapture logs;
    auto hb = ConnectSpot(ex);
    if (c.stale) hb->Now = [] { return std::chrono::system_clock::now() - 10min; };
    Error err = hb->Start(Options(WalletOptions(c.key, c.secret)));
    EXPECT_NE(err.Message().find("\"err-code\":\"api-signature-not-valid\""), std::string::npos)
        << err.Message();
    EXPECT_NE(err.Message().find(c.msg), std::string::npos) << err.Message();
    EXPECT_EQ(logs.Count("HuobiSpot(hb-sp,0,0) load account fail with "), 5) << c.msg;
    for (const std::string& line : logs.Lines()) {
      EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
      EXPECT_EQ(line.find("Signature="), std::string::npos) << line;
    }
  }
}

class SpotWalletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ex_.AddSymbol("BTC", "USDT", D(20000));
    ex_.engine().SetBook("btcusdt", {{D(19999), D(1)}}, {{D(20001), D(1)}});
    ex_.AddAccount(kKey, kSecret);
    ex_.engine().SetBalance(kKey, "USDT", D(1000));
    hb_ = ConnectSpot(ex_);
    monitor_ = std::make_shared<testkit::WalletRecorder>();
    hb_->AddWalletMonitor(monitor_);
    ASSERT_EQ(hb_->Start(Options(WalletOptions())), Error());
    ASSERT_TRUE(ex_.WaitPrivateSubscribed(kKey, "orders#*"));
    ASSERT_TRUE(monitor_->Saw("conn_ready"));
  }
  void TearDown() override { (void)hb_->Stop(ValueMap()); }

  testkit::FakeHuobi ex_;
  std::shared_ptr<HuobiSpot> hb_;
  std::shared_ptr<testkit::WalletRecorder> monitor_;
  const Symbol btc_{"hb-sp", "BTCUSDT"};
};

TEST_F(SpotWalletTest, LimitOrderLivesFillsAndIsToldOnTheStream) {
  EXPECT_EQ(hb_->SpotID(), ex_.AccountId(kKey));
  ASSERT_TRUE(ex_.WaitPrivateSubscribed(kKey, "accounts.update#2"));
  auto placed = hb_->PlaceOrder(Order(btc_, "c1", OrderTypeLimitGTC, OrderSideBuy, "0.01", "19000"));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_EQ((*placed)->Type, "LIMIT.GTC");
  EXPECT_EQ((*placed)->Side, "Buy");
  EXPECT_EQ((*placed)->ClientOrderID, "c1");
  auto request = ex_.Requests("POST", "/v1/order/orders/place").back();
  EXPECT_EQ(request.body,
            R"({"account-id":")" + std::to_string(ex_.AccountId(kKey)) +
                R"(","symbol":"btcusdt","type":"buy-limit","amount":"0.01","source":"spot-api",)"
                R"("client-order-id":"c1","price":"19000"})");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_TRUE(monitor_->Saw("order_new c1"));

  ex_.engine().SetBook("btcusdt", {{D(18000), D(1)}}, {{D(18990), D(5)}});
  ASSERT_TRUE(monitor_->Saw("order_done c1"));
  auto order = hb_->QueryOrder(btc_, "c1", (*placed)->OrderID, true);
  ASSERT_EQ(order.err(), Error());
  EXPECT_EQ((*order)->Status, "DoneFull");
  EXPECT_EQ((*order)->ExecutedQty.String(), "0.01");
  ASSERT_TRUE(WaitFor([&] {
    auto b = hb_->LoadBalance("BTC", false);
    return b && b->Free == D::MustParse("0.01");
  }));

  auto done = hb_->ListOrder(btc_, false, 10);
  ASSERT_EQ(done.err(), Error());
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ(ex_.Requests("GET", "/v1/order/orders").back().Param("states"),
            "filled%2Cpartial-canceled");
}

// Huobi took the order but the query after it fails: the placement stands
// with its own answer and the order's fill is still told.
TEST_F(SpotWalletTest, APlacedOrderWhoseQueryFailsStands) {
  auto first = hb_->PlaceOrder(Order(btc_, "q0", OrderTypeLimitGTC, OrderSideBuy, "0.01", "15000"));
  ASSERT_EQ(first.err(), Error());
  std::string next = std::to_string(std::stoll((*first)->OrderID) + 1);
  ex_.FailNext("GET", "/v1/order/orders/" + next, 500, "system-busy", "busy");
  testkit::LogCapture logs;
  auto placed = hb_->PlaceOrder(Order(btc_, "q1", OrderTypeLimitGTC, OrderSideBuy, "0.01", "19000"));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->OrderID, next);
  EXPECT_EQ((*placed)->ClientOrderID, "q1");
  EXPECT_EQ((*placed)->Status, "Pending");
  // The failed query's line shows its address with the signature masked.
  std::string signature = ex_.Requests("GET", "/v1/order/orders/" + next).back().Param("Signature");
  ASSERT_GT(signature.size(), 8u);
  EXPECT_EQ(logs.Count("HuobiSpot(hb-sp,0,0) query order fail with "), 1);
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find(signature.substr(0, 8)), std::string::npos) << line;
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
  ex_.engine().SetBook("btcusdt", {{D(18000), D(1)}}, {{D(18990), D(5)}});
  EXPECT_TRUE(monitor_->Saw("order_done q1"));
}

// A placement whose answer is lost is looked for by its client order id: one
// Huobi took is answered with the order and its fill is still told; one it
// never served is no such order, as is an order id it does not know.
TEST_F(SpotWalletTest, APlacementWhoseAnswerIsLostIsFoundByItsClientOrderId) {
  testkit::Reply dropped;
  dropped.drop = true;
  ex_.venue().failures().LoseAnswerNext("POST", "/v1/order/orders/place", dropped);
  auto placed = hb_->PlaceOrder(
      Order(btc_, "lost1", OrderTypeLimitGTC, OrderSideBuy, "0.01", "19000"));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->ClientOrderID, "lost1");
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_EQ((*placed)->Quantity.String(), "0.01");
  EXPECT_EQ(ex_.Requests("POST", "/v1/order/orders/place").size(), 1u);
  auto queries = ex_.Requests("GET", "/v1/order/orders/getClientOrder");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].Param("clientOrderId"), "lost1");
  auto id = ex_.EngineOrderId((*placed)->OrderID);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ex_.engine().Fill(*id, D::MustParse("0.01")));
  EXPECT_TRUE(monitor_->Saw("order_done lost1"));

  ex_.venue().failures().FailNext("POST", "/v1/order/orders/place", dropped);
  auto never = hb_->PlaceOrder(
      Order(btc_, "lost2", OrderTypeLimitGTC, OrderSideBuy, "0.01", "19000"));
  ASSERT_FALSE(never.ok());
  EXPECT_NE(never.err().Message().find("the exchange has no such order"), std::string::npos)
      << never.err().Message();
  EXPECT_TRUE(hb_->QueryOrder(btc_, "lost2", "", true).err().Is(ErrNotFound));
  EXPECT_TRUE(hb_->QueryOrder(btc_, "lost1", "987654321", true).err().Is(ErrNotFound));
}

// Cancel-all empties the book of open orders on both wallets; the contract
// one names the cancelled ids.
TEST_F(SpotWalletTest, CancelAllCancelsEveryOpenOrder) {
  for (const char* id : {"a1", "a2"}) {
    ASSERT_EQ(hb_->PlaceOrder(Order(btc_, id, OrderTypeLimitGTC, OrderSideBuy, "0.01", "15000"))
                  .err(),
              Error());
  }
  ASSERT_EQ(hb_->CancelAll(), Error());
  EXPECT_EQ(nlohmann::json::parse(ex_.Requests("POST", "/v1/order/orders/batchCancelOpenOrders")
                                      .back()
                                      .body)["account-id"],
            std::to_string(ex_.AccountId(kKey)));
  EXPECT_TRUE(monitor_->Saw("order_canceled a1"));
  EXPECT_TRUE(monitor_->Saw("order_canceled a2"));
  auto open = hb_->ListOrder(btc_, true, 10);
  ASSERT_EQ(open.err(), Error());
  EXPECT_TRUE(open->empty());
}

TEST_F(SpotWalletTest, MarketBuysSpendQuoteAndCancelsQueryTheOrder) {
  struct Case {
    std::string id, side, qty, invest, amount;
  } cases[] = {{"m1", "Buy", "0", "50", "50"},
               {"m2", "Buy", "0.01", "0", "200.01"},  // quantity × last price 20001
               {"m3", "Sell", "0.001", "0", "0.001"}};
  ex_.engine().SetBalance(kKey, "BTC", D(1));
  ex_.engine().RecordTrade("btcusdt", D(20001), D(1));
  for (const Case& c : cases) {
    auto r = hb_->PlaceOrder(Order(btc_, c.id, OrderTypeMarket, c.side, c.qty, "0", 0, c.invest));
    ASSERT_EQ(r.err(), Error()) << c.id;
    auto body = nlohmann::json::parse(ex_.Requests("POST", "/v1/order/orders/place").back().body);
    EXPECT_EQ(body["amount"], c.amount) << c.id;
    EXPECT_FALSE(body.contains("price")) << c.id;
  }
  auto resting = hb_->PlaceOrder(Order(btc_, "c2", OrderTypeLimitGTX, OrderSideSell, "0.5", "30000"));
  ASSERT_EQ(resting.err(), Error());
  EXPECT_EQ((*resting)->Type, "LIMIT.GTX");
  auto open = hb_->ListOrder(btc_, true, 5);
  ASSERT_EQ(open.err(), Error());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(ex_.Requests("GET", "/v1/order/openOrders").back().Param("size"), "5");
  auto cancelled = hb_->CancelOrder(btc_, "c2", (*resting)->OrderID);
  ASSERT_EQ(cancelled.err(), Error());
  EXPECT_EQ((*cancelled)->Status, "Canceled");
  EXPECT_TRUE(monitor_->Saw("order_canceled c2"));
  // A second cancel of a finished order is Huobi's refusal.
  auto again = hb_->CancelOrder(btc_, "c2", (*resting)->OrderID);
  EXPECT_NE(again.err().Message().find("order-orderstate-error"), std::string::npos);
  EXPECT_EQ(hb_->CancelOrder(btc_, "c2", "").err(), Error::New("orderID is empty"));
  EXPECT_EQ(hb_->PlaceOrder(Order(btc_, "c3", "STOP", OrderSideBuy, "1", "1")).err(),
            Error::New("place type STOP is not supported"));
}

TEST_F(SpotWalletTest, BalancesHoldingsAndAccountValue) {
  ex_.engine().SetBalance(kKey, "BTC", D(2), D::MustParse("0.5"));
  ex_.engine().SetBalance(kKey, "USDT", D(100));
  ex_.engine().SetBalance(kKey, "ETH", D(0));
  auto balances = hb_->ListBalance(true);
  ASSERT_EQ(balances.err(), Error());
  const Balance& btc = *balances->at("BTC");
  EXPECT_EQ(btc.Free.String(), "2");
  EXPECT_EQ(btc.Locked.String(), "0.5");
  EXPECT_EQ(btc.Volume.String(), "2.5");
  auto holdings = hb_->ListHolding(true);
  ASSERT_EQ(holdings.err(), Error());
  EXPECT_EQ(holdings->at("BOTH.hb-sp.BTCUSDT")->Amount.String(), "2");
  EXPECT_EQ(holdings->at("BOTH.hb-sp.BTCUSDT")->Lever, 1);
  EXPECT_TRUE(holdings->contains("BOTH.hb-sp.USDTUSDT"));
  auto info = hb_->LoadAccountInfo();
  ASSERT_EQ(info.err(), Error());
  // 2.5 BTC at the best bid 19999, and 100 USDT.
  EXPECT_EQ(info->GetString("totalValue"), "50097.5");
  EXPECT_EQ(info->AsJson()["hb-sp.BTCUSDT"]["value"], "49997.5");
  EXPECT_FALSE(info->Has("hb-sp.ETHUSDT"));
}

TEST_F(SpotWalletTest, BalancePushesFollowTheAccountDownToZero) {
  ex_.engine().SetBalance(kKey, "BTC", D(1));
  ASSERT_TRUE(ex_.WaitPrivateSubscribed(kKey, "accounts.update#2"));
  ASSERT_TRUE(WaitFor([&] {
    auto b = hb_->LoadBalance("BTC", false);
    return b && b->Free == D(1);
  }));
  auto push = [&](int64_t account, const std::string& available, const std::string& balance) {
    ex_.PushPrivate(kKey, R"({"action":"push","ch":"accounts.update#2","data":{"currency":"btc",)"
                          R"("accountId":)" + std::to_string(account) +
                              R"(,"balance":")" + balance + R"(","available":")" + available +
                              R"(","changeType":"order.match","accountType":"trade"}})");
  };
  push(ex_.AccountId(kKey) + 1, "7", "7");  // another account: dropped
  push(ex_.AccountId(kKey), "0", "0");      // sold down to zero
  ASSERT_TRUE(WaitFor([&] {
    auto b = hb_->LoadBalance("BTC", false);
    return b && b->Free.IsZero() && b->Volume.IsZero();
  }));
}

TEST_F(SpotWalletTest, UnknownOrdersAndRefusedAuthentication) {
  // An order placed elsewhere is pushed: skipped, the stream stays.
  sim::OrderRequest other{.account = kKey, .symbol = "btcusdt", .side = sim::Side::kSell,
                          .type = "LIMIT", .time_in_force = "GTC", .price = D(25000),
                          .qty = D::MustParse("0.001"), .quote_qty = D(), .client_id = ""};
  ex_.engine().SetBalance(kKey, "BTC", D(1));
  testkit::LogCapture logs;
  ASSERT_FALSE(ex_.engine().Place(other).error);
  ASSERT_TRUE(logs.Wait("skipped with order cache is not exist"));
  EXPECT_EQ(ex_.PrivateStream().Accepted(), 1);

  // A refused authentication is "auth fail" and no "conn_ready".
  ex_.AddAccount(kKey, "rotated-secret");
  size_t ready = 0;
  for (const std::string& e : monitor_->Events()) ready += e == "conn_ready";
  ex_.PrivateStream().Drop();
  ASSERT_TRUE(logs.Wait("HuobiSpot(hb-sp,0,0) wallet ws auth fail by"));
  ASSERT_TRUE(ex_.PrivateStream().WaitAccepted(3));
  size_t after = 0;
  for (const std::string& e : monitor_->Events()) after += e == "conn_ready";
  EXPECT_EQ(after, ready);
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

class SwapWalletTest : public ::testing::Test {
 protected:
  void Open(testkit::HuobiMarket market) {
    ex_ = std::make_unique<testkit::FakeHuobi>(Kind(market));
    bool linear = market == testkit::HuobiMarket::kUsdtSwap;
    code_ = ex_->AddSymbol("BTC", linear ? "USDT" : "USD", D(20000));
    ex_->engine().SetBook(code_, {{D(19999), D(100)}}, {{D(20001), D(100)}});
    ex_->AddAccount(kKey, kSecret);
    ex_->engine().SetBalance(kKey, linear ? "USDT" : "BTC", D(linear ? 100000 : 10));
    hb_ = ConnectSwap(*ex_);
    symbol_ = Symbol(hb_->Conf.Exchange, linear ? "BTCUSDT" : "BTCUSD");
    monitor_ = std::make_shared<testkit::WalletRecorder>();
    hb_->AddWalletMonitor(monitor_);
    ASSERT_EQ(hb_->Start(Options(WalletOptions())), Error());
    ASSERT_TRUE(ex_->WaitPrivateSubscribed(kKey, hb_->Conf.OrderSub));
    ASSERT_TRUE(monitor_->Saw("conn_ready"));
  }
  void TearDown() override {
    if (hb_) (void)hb_->Stop(ValueMap());
  }

  std::unique_ptr<testkit::FakeHuobi> ex_;
  std::string code_;
  std::shared_ptr<HuobiSwap> hb_;
  Symbol symbol_;
  std::shared_ptr<testkit::WalletRecorder> monitor_;
};

TEST_F(SwapWalletTest, LimitOrderBodyAndALeadingZeroClientIdMatchedByValue) {
  Open(testkit::HuobiMarket::kUsdtSwap);
  // The host's client ids may begin with zeros; Huobi reports them as numbers.
  const std::string id = "000123456789012";
  auto placed = hb_->PlaceOrder(Order(symbol_, id, OrderTypeLimitGTC, OrderSideBuy, "3.7",
                                      "45000.5", 5, "0", OrderOffsetOpen));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ(ex_->Requests("POST", "/linear-swap-api/v1/swap_cross_order").back().body,
            R"({"order_price_type":"limit","direction":"buy","client_order_id":")" + id +
                R"(","contract_code":"BTC-USDT","offset":"open","lever_rate":5,"volume":3,)"
                R"("price":"45000.5"})");
  // It crosses the book at once: the stream's events name the host's own id.
  EXPECT_EQ((*placed)->ClientOrderID, id);
  EXPECT_EQ((*placed)->Offset, "OPEN");
  EXPECT_EQ((*placed)->Lever, 5);
  ASSERT_TRUE(monitor_->Saw("order_done " + id));

  auto holdings = hb_->ListHolding(true);
  ASSERT_EQ(holdings.err(), Error());
  const Holding& h = *holdings->at("LONG.hb-uc.BTCUSDT");
  EXPECT_EQ(h.Amount.String(), "3");
  EXPECT_EQ(h.Lever, 5);
  auto balances = hb_->ListBalance(true);
  ASSERT_EQ(balances.err(), Error());
  EXPECT_TRUE(balances->contains("USDT"));
  EXPECT_EQ(ex_->Requests("POST", "/linear-swap-api/v1/swap_cross_account_info").back().Header(
                "Content-Type"),
            "application/json;charset=utf-8");
}

// Huobi took the order but the query after it fails: the placement stands
// with its own answer and the order's fill is still told.
TEST_F(SwapWalletTest, APlacedOrderWhoseQueryFailsStands) {
  Open(testkit::HuobiMarket::kCoinSwap);
  ex_->FailNext("POST", "/swap-api/v1/swap_order_info", 500, "1000", "busy");
  auto placed = hb_->PlaceOrder(Order(symbol_, "0042", OrderTypeLimitGTC, OrderSideSell, "2.5",
                                      "21000", 10, "0", OrderOffsetOpen));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_FALSE((*placed)->OrderID.empty());
  EXPECT_EQ((*placed)->ClientOrderID, "0042");
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_EQ((*placed)->Side, "Sell");
  EXPECT_EQ((*placed)->Quantity.String(), "2");
  ex_->engine().SetBook(code_, {{D(21500), D(100)}}, {{D(22000), D(100)}});
  EXPECT_TRUE(monitor_->Saw("order_done 0042"));
}

// The same on both contract kinds, with a client order id Huobi keeps as a
// number: the query names it as placed and the order found is told under it.
TEST_F(SwapWalletTest, APlacementWhoseAnswerIsLostIsFoundByItsClientOrderId) {
  for (auto market : {testkit::HuobiMarket::kUsdtSwap, testkit::HuobiMarket::kCoinSwap}) {
    const bool linear = market == testkit::HuobiMarket::kUsdtSwap;
    SCOPED_TRACE(linear ? "USDT-margined" : "coin-margined");
    if (hb_) (void)hb_->Stop(ValueMap());
    Open(market);
    const std::string api = linear ? "/linear-swap-api/v1/swap_cross_" : "/swap-api/v1/swap_";
    testkit::Reply dropped;
    dropped.drop = true;
    ex_->venue().failures().LoseAnswerNext("POST", api + "order", dropped);
    auto placed = hb_->PlaceOrder(Order(symbol_, "0077", OrderTypeLimitGTC, OrderSideBuy, "2",
                                        "19000", 5, "0", OrderOffsetOpen));
    ASSERT_EQ(placed.err(), Error());
    EXPECT_EQ((*placed)->ClientOrderID, "0077");
    EXPECT_EQ((*placed)->Status, "Pending");
    EXPECT_EQ((*placed)->Lever, 5);
    EXPECT_EQ(ex_->Requests("POST", api + "order").size(), 1u);
    auto queries = ex_->Requests("POST", api + "order_info");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].body, R"({"client_order_id":"0077","contract_code":")" + code_ + R"("})");
    auto id = ex_->EngineOrderId((*placed)->OrderID);
    ASSERT_TRUE(id);
    ASSERT_TRUE(ex_->engine().Fill(*id, D(2)));
    EXPECT_TRUE(monitor_->Saw("order_done 0077"));

    ex_->venue().failures().FailNext("POST", api + "order", dropped);
    auto never = hb_->PlaceOrder(Order(symbol_, "0078", OrderTypeLimitGTC, OrderSideBuy, "1",
                                       "19000", 5, "0", OrderOffsetOpen));
    ASSERT_FALSE(never.ok());
    EXPECT_NE(never.err().Message().find("the exchange has no such order"), std::string::npos)
        << never.err().Message();
    EXPECT_TRUE(hb_->QueryOrder(symbol_, "0078", "", true).err().Is(ErrNotFound));
    EXPECT_TRUE(hb_->QueryOrder(symbol_, "0077", "987654321", true).err().Is(ErrNotFound));
  }
}

TEST_F(SwapWalletTest, MarketOrdersCancelsAndListsOfCoinMarginedContracts) {
  Open(testkit::HuobiMarket::kCoinSwap);
  auto market = hb_->PlaceOrder(Order(symbol_, "11", OrderTypeMarket, OrderSideSell, "2", "0", 10));
  ASSERT_EQ(market.err(), Error());
  auto body = nlohmann::json::parse(ex_->Requests("POST", "/swap-api/v1/swap_order").back().body);
  EXPECT_EQ(body["order_price_type"], "opponent");
  EXPECT_FALSE(body.contains("price"));
  EXPECT_TRUE(monitor_->Saw("order_done 11"));
  ASSERT_TRUE(WaitFor([&] {
    auto h = hb_->LoadHolding("SHORT", symbol_, false);
    return h && h->Amount == D(-2);
  }));
  auto balances = hb_->ListBalance(true);
  ASSERT_EQ(balances.err(), Error());
  EXPECT_TRUE(balances->contains("BTC"));

  auto resting = hb_->PlaceOrder(Order(symbol_, "12", OrderTypeLimitGTC, OrderSideBuy, "1",
                                       "15000", 10, "0", OrderOffsetClose));
  ASSERT_EQ(resting.err(), Error());
  EXPECT_EQ((*resting)->Offset, "CLOSE");
  auto open = hb_->ListOrder(symbol_, true, 10);
  ASSERT_EQ(open.err(), Error());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(ex_->Requests("POST", "/swap-api/v1/swap_openorders").back().body,
            R"({"contract_code":"BTC-USD","page_size":10})");
  auto cancelled = hb_->CancelOrder(symbol_, "12", (*resting)->OrderID);
  ASSERT_EQ(cancelled.err(), Error());
  EXPECT_EQ((*cancelled)->Status, "Canceled");
  EXPECT_TRUE(monitor_->Saw("order_canceled 12"));
  auto history = hb_->ListOrder(symbol_, false, 10);
  ASSERT_EQ(history.err(), Error());
  EXPECT_EQ(history->size(), 2u);
  EXPECT_EQ(ex_->Requests("POST", "/swap-api/v1/swap_hisorders").back().body,
            R"({"contract_code":"BTC-USD","page_size":10,"trade_type":0,"type":1,"status":"0",)"
            R"("create_date":90})");
  auto all = hb_->CancelAllOrderCall();
  ASSERT_EQ(all.err(), Error());
  EXPECT_TRUE(all->empty());
}

TEST_F(SwapWalletTest, CancelAllNamesTheCancelledOrders) {
  Open(testkit::HuobiMarket::kUsdtSwap);
  std::vector<std::string> placed;
  for (const char* id : {"21", "22"}) {
    auto r = hb_->PlaceOrder(Order(symbol_, id, OrderTypeLimitGTC, OrderSideBuy, "1", "15000", 5));
    ASSERT_EQ(r.err(), Error());
    placed.push_back((*r)->OrderID);
  }
  auto all = hb_->CancelAllOrderCall();
  ASSERT_EQ(all.err(), Error());
  std::sort(all->begin(), all->end());
  std::sort(placed.begin(), placed.end());
  EXPECT_EQ(*all, placed);
  EXPECT_TRUE(monitor_->Saw("order_canceled 21"));
  EXPECT_TRUE(monitor_->Saw("order_canceled 22"));
}

TEST_F(SwapWalletTest, LongAndShortPositionsAreTwoHoldingsAndStrangersAreSkipped) {
  Open(testkit::HuobiMarket::kUsdtSwap);
  testkit::LogCapture logs;
  std::string frame = R"({"op":"notify","topic":"positions_cross.btc-usdt","ts":1,"data":[
      {"symbol":"BTC","contract_code":"BTC-USDT","volume":2,"direction":"buy","lever_rate":5,
       "profit_unreal":1.5},
      {"symbol":"BTC","contract_code":"BTC-USDT","volume":1,"direction":"sell","lever_rate":5,
       "profit_unreal":-0.5}]})";
  ex_->PushPrivate(kKey, frame);
  ASSERT_TRUE(monitor_->Saw("holding_updated SHORT.hb-uc.BTCUSDT"));
  auto long_side = hb_->LoadHolding("LONG", symbol_, false);
  auto short_side = hb_->LoadHolding("SHORT", symbol_, false);
  ASSERT_TRUE(long_side && short_side);
  EXPECT_EQ(long_side->Amount.String(), "2");
  EXPECT_EQ(short_side->Amount.String(), "-1");

  // An order the base does not hold: logged and skipped, the stream stays.
  ex_->PushPrivate(kKey, R"({"op":"notify","topic":"orders_cross.btc-usdt","ts":1,)"
                         R"("contract_code":"BTC-USDT","volume":1,"price":1,)"
                         R"("order_price_type":"limit","direction":"buy","offset":"open",)"
                         R"("status":3,"lever_rate":5,"order_id":77,"order_id_str":"77"})");
  ASSERT_TRUE(logs.Wait("HuobiSwap(hb-uc,0,0) receive order fail with order cache is not exist by 77"));
  // A refused authentication reconnects without "conn_ready".
  ex_->AddAccount(kKey, "rotated-secret");
  ex_->PrivateStream().Drop();
  ASSERT_TRUE(ex_->PrivateStream().WaitAccepted(3));
  EXPECT_GE(logs.Count("HuobiSwap(hb-uc,0,0) wallet ws auth fail by"), 1);
  EXPECT_EQ(logs.Count("conn_ready"), 0);
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace exchange::huobi::testing
