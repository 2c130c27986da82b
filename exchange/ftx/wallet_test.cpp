// Tests of the FTX connector's account side against the fake FTX: balances,
// holdings, orders, withdrawals, transfers and the private stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "exchange/codec/hmac.h"
#include "exchange/ftx/ftx.h"
#include "exchange/model/errors.h"
#include "testkit/ftx/fake.h"
#include "testkit/log_capture.h"
#include "testkit/recorders.h"

namespace exchange {
void PrintTo(const Error& err, std::ostream* os);
}  // namespace exchange

namespace exchange::ftx {
namespace {

using namespace std::chrono_literals;
using testkit::WaitFor;

Decimal D(std::string_view text) { return Decimal::MustParse(text); }

const Symbol kSpot("fx-sp", "BTCUSD");
const Symbol kPerp("fx-bc", "BTCUSD");
constexpr const char* kKey = "ftx-key";
constexpr const char* kSecret = "ftx-secret-value";

class FTXWalletTest : public ::testing::Test {
 protected:
  explicit FTXWalletTest(testkit::FTXMarket market = testkit::FTXMarket::kSpot)
      : ex_(Options(market)) {}

  static testkit::FakeFTX::Options Options(testkit::FTXMarket market) {
    testkit::FakeFTX::Options options;
    options.market = market;
    return options;
  }

  void SetUp() override {
    ex_.AddSpot("BTC", "USD", D("20000"));
    ex_.AddPerp("BTC", D("20000"));
    ex_.AddAccount(kKey, kSecret);
    FTXConf conf = ex_.market() == testkit::FTXMarket::kSpot ? FTXSPConf : FTXBCConf;
    conf.BaseURL = ex_.BaseURL();
    conf.MarketWs = ex_.StreamURL();
    conf.NotifyWs = ex_.StreamURL();
    c_ = NewFTX(exchange::Owner{0, 0, conf.Exchange}, conf);
    c_->PingDelay = 100ms;
    c_->StreamTimeout = 2s;
    c_->ReconnectDelay = 50ms;
    c_->SubsDelay = 5ms;
    c_->LoginTimeout = 500ms;
  }

  Error Start(const std::string& key = kKey, const std::string& secret = kSecret) {
    c_->AddWalletMonitor(events_);
    return c_->Start(*ValueMap::Parse(R"({"wallet":{"enabled":1,"apikey":")" + key +
                                      R"(","apisec":")" + secret + R"("}})"));
  }
  void StartWallet() {
    ASSERT_EQ(Start(), Error());
    ASSERT_TRUE(events_->Saw("conn_ready"));
    ASSERT_TRUE(ex_.WaitPrivateSubscribed(kKey, "orders"));
    ASSERT_TRUE(ex_.WaitPrivateSubscribed(kKey, "fills"));
  }
  OrderRequestPtr Order(const Symbol& symbol, std::string client_id, std::string type,
                        std::string price, std::string qty, std::string side = "Buy") {
    auto r = std::make_shared<OrderRequest>();
    r->Symbol = symbol;
    r->Type = std::move(type);
    r->ClientOrderID = std::move(client_id);
    r->Side = std::move(side);
    r->Price = D(price);
    r->Quantity = D(qty);
    return r;
  }
  Json LastBody(const std::string& path) {
    return Json::parse(ex_.Requests("POST", path).back().body);
  }

  testkit::FakeFTX ex_;
  std::shared_ptr<FTX> c_;
  std::shared_ptr<testkit::WalletRecorder> events_ = std::make_shared<testkit::WalletRecorder>();
};

class FTXPerpWalletTest : public FTXWalletTest {
 protected:
  FTXPerpWalletTest() : FTXWalletTest(testkit::FTXMarket::kPerp) {}
};

TEST_F(FTXWalletTest, BalancesHoldingsAndAccount) {
  ex_.engine().SetBalance(kKey, "USDT", D("5"), D("3"));
  ex_.engine().SetBalance(kKey, "USD", D("1000"));
  StartWallet();
  auto balances = c_->ListBalance(true);
  ASSERT_EQ(balances.err(), Error());
  const Balance& usdt = *balances->at("USDT");
  EXPECT_EQ(usdt.Free, D("5"));
  EXPECT_EQ(usdt.Volume, D("8"));
  EXPECT_TRUE(usdt.Locked.IsZero());
  auto holdings = c_->ListHolding(true);
  ASSERT_EQ(holdings.err(), Error());
  EXPECT_EQ(holdings->at("BOTH.fx-sp.USDTUSDT")->Amount, D("5"));
  auto info = c_->LoadAccountInfo();
  ASSERT_EQ(info.err(), Error());
  EXPECT_EQ(info->GetDecimal("totalValue"), D("1008"));
  EXPECT_EQ(info->GetString("username"), "ftx-key@ftx.test");
  // Every call is signed over timestamp, method and path.
  testkit::Request sent = ex_.Requests("GET", "/api/wallet/balances").back();
  EXPECT_EQ(sent.Header("FTX-KEY"), kKey);
  EXPECT_EQ(sent.Header("FTX-SIGN"),
            HmacSha256Hex(kSecret, sent.Header("FTX-TS") + "GET/api/wallet/balances"));
}

TEST_F(FTXWalletTest, WalletStartNeedsKnownKeys) {
  EXPECT_EQ(c_->Start(*ValueMap::Parse(R"({"wallet":{"enabled":1,"apikey":"k"}})")),
            Error::New("apikey/apisec is required"));
  testkit::LogCapture logs;
  EXPECT_EQ(Start("other", "x"), Error::New("status code is 401"));
  EXPECT_EQ(c_->base().WalletClient(), nullptr);
  ASSERT_TRUE(logs.Wait("FTX(fx-sp,0,0) list balance fail with status code is 401"));
  for (const std::string& line : logs.Lines()) {
    if (line.find("FTX-SIGN") == std::string::npos) continue;
    EXPECT_NE(line.find(R"("FTX-SIGN":"******")"), std::string::npos) << line;
  }
}

TEST_F(FTXWalletTest, OrdersPlaceQueryListAndCancel) {
  ex_.engine().SetBalance(kKey, "USD", D("100000"));
  ex_.SetBook("BTC/USD", {{D("19"), D("1")}}, {{D("20"), D("10")}});
  StartWallet();
  testkit::LogCapture logs;
  // A market buy of an amount to spend: 100 at an ask of 20 is a size of 5.
  auto market = Order(kSpot, "c-2", "MARKET", "0", "0");
  std::const_pointer_cast<OrderRequest>(market)->Invest = D("100");
  auto bought = c_->PlaceOrder(market);
  ASSERT_EQ(bought.err(), Error());
  Json body = LastBody("/api/orders");
  EXPECT_EQ(body["size"], "5");
  EXPECT_TRUE(body["price"].is_null());
  EXPECT_EQ(body["type"], "market");
  EXPECT_EQ((*bought)->Status, "DoneFull");
  EXPECT_EQ((*bought)->ExecutedQty, D("5"));

  ex_.SetBook("BTC/USD", {{D("19990"), D("1")}}, {{D("20010"), D("10")}});
  auto placed = c_->PlaceOrder(Order(kSpot, "c-1", "LIMIT.GTX", "19000.50", "0.5"));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_EQ((*placed)->Type, "LIMIT.GTX");
  EXPECT_EQ((*placed)->ClientOrderID, "c-1");
  EXPECT_EQ((*placed)->Offset, "OPEN");
  testkit::Request post = ex_.Requests("POST", "/api/orders").back();
  EXPECT_EQ(post.body,
            R"({"market":"BTC/USD","clientId":"c-1","type":"limit","side":"buy",)"
            R"("reduceOnly":false,"ioc":false,"postOnly":true,"size":"0.5","price":"19000.5"})");
  EXPECT_EQ(post.Header("FTX-SIGN"),
            HmacSha256Hex(kSecret, post.Header("FTX-TS") + "POST/api/orders" + post.body));
  const std::string signature = post.Header("FTX-SIGN");
  ASSERT_TRUE(logs.Wait("FTX(fx-sp,0,0) place order success with"));
  ASSERT_TRUE(events_->Saw("order_new c-1"));

  auto open = c_->ListOrder(kSpot, true, 10);
  ASSERT_EQ(open.err(), Error());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front()->ClientOrderID, "c-1");
  EXPECT_EQ(ex_.Requests("GET", "/api/orders").back().target, "/api/orders?market=BTC/USD");
  auto all = c_->ListOrder(Symbol(), false, 10);
  ASSERT_EQ(all.err(), Error());
  EXPECT_EQ(all->size(), 2u);

  const std::string id = (*placed)->OrderID;
  auto canceled = c_->CancelOrder(kSpot, "c-1", id);
  ASSERT_EQ(canceled.err(), Error());
  EXPECT_EQ((*canceled)->Status, "Canceled");
  ASSERT_TRUE(logs.Wait("FTX(fx-sp,0,0) cancel order success with"));
  // FTX's "Order already closed" answers the order's state.
  auto again = c_->CancelOrder(kSpot, "c-1", id);
  ASSERT_EQ(again.err(), Error());
  EXPECT_EQ((*again)->Status, "Canceled");
  EXPECT_EQ(logs.Count("FTX(fx-sp,0,0) cancel order fail with"), 0);

  auto missing = c_->QueryOrder(kSpot, "", "999999", true);
  EXPECT_EQ(missing.err(), Error::New("status code is 404"));
  EXPECT_EQ(c_->QueryOrder(kSpot, "", "", true).err(), Error::New("orderID is empty"));
  EXPECT_EQ(c_->PlaceOrder(Order(kSpot, "c-3", "LIMIT.FOK", "1", "1")).err(),
            Error::New("place type LIMIT.FOK is not supported"));
  auto poor = c_->PlaceOrder(Order(kSpot, "c-4", "LIMIT.GTC", "19000", "100"));
  EXPECT_EQ(poor.err(), Error::New("status code is 400"));
  EXPECT_TRUE(logs.Wait("Not enough balances"));
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(signature), std::string::npos) << line;
  }
}

TEST_F(FTXWalletTest, PartialFillIsToldAsPartialThenDone) {
  ex_.engine().SetBalance(kKey, "USD", D("100000"));
  StartWallet();
  auto placed = c_->PlaceOrder(Order(kSpot, "p-1", "LIMIT.GTC", "19000", "1"));
  ASSERT_EQ(placed.err(), Error());
  ASSERT_TRUE(events_->Saw("order_new p-1"));
  const int64_t id = *testkit::FakeFTX::EngineOrderId((*placed)->OrderID);
  // FTX calls a partly filled resting order "open" with a filled size.
  ASSERT_TRUE(ex_.engine().Fill(id, D("0.4")));
  ASSERT_TRUE(events_->Saw("order_partial p-1"));
  auto partial = c_->QueryOrder(kSpot, "p-1", (*placed)->OrderID, true);
  ASSERT_EQ(partial.err(), Error());
  EXPECT_EQ((*partial)->Status, "Partial");
  EXPECT_EQ((*partial)->ExecutedQty, D("0.4"));
  EXPECT_EQ((*partial)->CumQuote, D("7600"));
  ASSERT_TRUE(events_->Saw("balance_updated BTC"));  // from the fill's balance refresh
  ASSERT_TRUE(ex_.engine().Fill(id, D("0.6")));
  ASSERT_TRUE(events_->Saw("order_done p-1"));
}

// A placement whose answer is lost is looked for by its client order id:
// one FTX took is answered as placed, one it never saw as no such order.
TEST_F(FTXWalletTest, LostPlacementAnswerIsResolvedByClientId) {
  ex_.engine().SetBalance(kKey, "USD", D("100000"));
  StartWallet();
  c_->base().ResolvePause = 10ms;
  testkit::Reply dropped;
  dropped.drop = true;
  ex_.venue().failures().LoseAnswerNext("POST", "/api/orders", dropped);
  auto placed = c_->PlaceOrder(Order(kSpot, "lost-1", "LIMIT.GTC", "19000", "1"));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->ClientOrderID, "lost-1");
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_FALSE((*placed)->OrderID.empty());
  EXPECT_EQ(ex_.Requests("GET", "/api/orders/by_client_id/lost-1").size(), 1u);

  ex_.FailNext("POST", "/api/orders", 503, "Service unavailable");
  auto never = c_->PlaceOrder(Order(kSpot, "lost-2", "LIMIT.GTC", "19000", "1"));
  ASSERT_FALSE(never.ok());
  EXPECT_NE(never.err().Message().find("the exchange has no such order"), std::string::npos)
      << never.err().Message();
  EXPECT_EQ(c_->QueryOrder(kSpot, "lost-2", "", true).err().Is(ErrNotFound), true);
}

TEST(FTXOrder, ConversionOfStatusesAndTypes) {
  auto c = NewFTX(exchange::Owner{}, FTXBCConf);
  struct Case {
    std::string json;
    std::string type, status, error;
  } cases[] = {
      {R"({"type":"limit","status":"new","size":1,"filledSize":0})", "LIMIT.GTC", "Pending", ""},
      {R"({"type":"limit","ioc":true,"status":"open","size":1,"filledSize":0})", "LIMIT.IOC",
       "Pending", ""},
      {R"({"type":"limit","postOnly":true,"status":"open","size":1,"filledSize":0.5})",
       "LIMIT.GTX", "Partial", ""},
      {R"({"type":"market","status":"closed","size":1,"filledSize":1})", "MARKET", "DoneFull", ""},
      {R"({"type":"limit","status":"closed","size":1,"filledSize":0.5})", "LIMIT.GTC", "DonePart",
       ""},
      {R"({"type":"limit","status":"closed","size":1,"filledSize":0})", "LIMIT.GTC", "Canceled",
       ""},
      {R"({"type":"limit","status":"filled","size":1,"filledSize":1})", "LIMIT.GTC", "DoneFull",
       ""},
      {R"({"type":"stop","status":"open"})", "", "", "as reponse type stop is not supported"},
      {R"({"type":"limit","status":"triggered"})", "LIMIT.GTC", "",
       "as response status triggered is not supported"},
  };
  for (const auto& k : cases) {
    Json order = Json::parse(k.json);
    order["market"] = "BTC-PERP";
    order["side"] = "sell";
    order["id"] = 42;
    order["reduceOnly"] = true;
    auto r = c->AsResponse(order, order);
    EXPECT_EQ(r.err().ok() ? "" : r.err().Message(), k.error) << k.json;
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->Type, k.type) << k.json;
    EXPECT_EQ((*r)->Status, k.status) << k.json;
    EXPECT_EQ((*r)->Symbol, kPerp);
    EXPECT_EQ((*r)->OrderID, "42");
    EXPECT_EQ((*r)->Offset, "CLOSE");
    EXPECT_EQ((*r)->Side, "Sell");
    EXPECT_EQ((*r)->Position, "BOTH");
  }
}

TEST_F(FTXPerpWalletTest, PositionsReduceOnlyAndFills) {
  ex_.engine().SetBalance(kKey, "USD", D("10000"));
  ex_.SetBook("BTC-PERP", {{D("19990"), D("5")}}, {{D("20010"), D("5")}});
  StartWallet();
  auto bought = c_->PlaceOrder(Order(kPerp, "f-1", "MARKET", "0", "0.25"));
  ASSERT_EQ(bought.err(), Error());
  EXPECT_EQ((*bought)->Status, "DoneFull");
  ASSERT_TRUE(events_->Saw("holding_updated BOTH.fx-bc.BTCUSD"));
  auto holdings = c_->ListHolding(true);
  ASSERT_EQ(holdings.err(), Error());
  const Holding& h = *holdings->at("BOTH.fx-bc.BTCUSD");
  EXPECT_EQ(h.Amount, D("0.25"));
  EXPECT_EQ(h.AvgPrice, D("20010"));
  EXPECT_EQ(h.Lever, 20);
  // Closing sends reduceOnly, and the order read back is a CLOSE.
  auto closing = Order(kPerp, "f-2", "LIMIT.GTC", "21000", "0.25", "Sell");
  std::const_pointer_cast<OrderRequest>(closing)->Offset = "CLOSE";
  auto placed = c_->PlaceOrder(closing);
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ(LastBody("/api/orders")["reduceOnly"], true);
  EXPECT_EQ((*placed)->Offset, "CLOSE");
  EXPECT_EQ(LastBody("/api/orders")["market"], "BTC-PERP");
}

TEST_F(FTXWalletTest, WithdrawalsAndTransfersAreExact) {
  ex_.engine().SetBalance(kKey, "USDT", D("100"));
  ex_.AddDeposit(kKey, "usdt", "20.2");
  ex_.AddDeposit(kKey, "BTC", "0.12345678901234567891", "unconfirmed");
  StartWallet();
  testkit::LogCapture logs;
  auto withdrawn = c_->Withdraw("USDT", D("10.1"), "", "", "", "0xabc", "memo");
  ASSERT_EQ(withdrawn.err(), Error());
  EXPECT_EQ(withdrawn->TxID, "");
  EXPECT_EQ(withdrawn->Raw.GetString("status"), "requested");
  EXPECT_EQ(ex_.Requests("POST", "/api/wallet/withdrawals").back().body,
            R"({"coin":"USDT","size":"10.1","address":"0xabc"})");
  ASSERT_TRUE(logs.Wait("FTX(fx-sp,0,0) withdraw success with"));
  auto secret = c_->Withdraw("USDT", D("1"), "trx", "pass-word-1", "123456", "0xdef", "");
  ASSERT_EQ(secret.err(), Error());
  Json body = LastBody("/api/wallet/withdrawals");
  EXPECT_EQ(body["method"], "trx");
  EXPECT_EQ(body["password"], "pass-word-1");
  // The failure line shows the body too, with the same values masked.
  ex_.FailNext("POST", "/api/wallet/withdrawals", 400, "Invalid withdrawal password");
  EXPECT_EQ(c_->Withdraw("USDT", D("1"), "trx", "pass-word-1", "123456", "0xdef", "").err(),
            Error::New("status code is 400"));
  ASSERT_TRUE(logs.Wait("FTX(fx-sp,0,0) withdraw fail with status code is 400"));
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find("pass-word-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("123456"), std::string::npos) << line;
  }

  auto deposits = c_->ListTransfer("deposit", Time(), Time());
  ASSERT_EQ(deposits.err(), Error());
  ASSERT_EQ(deposits->size(), 2u);
  EXPECT_EQ(deposits->at(0)->Amount.String(), "20.2");
  EXPECT_EQ(deposits->at(0)->Asset, "USDT");
  EXPECT_EQ(deposits->at(0)->Status, "done");
  EXPECT_EQ(deposits->at(0)->Side, "deposit");
  EXPECT_EQ(deposits->at(1)->Amount.String(), "0.12345678901234567891");
  EXPECT_EQ(deposits->at(1)->Status, "pending");
  EXPECT_EQ(ex_.Requests("GET", "/api/wallet/deposits").back().target, "/api/wallet/deposits");
  auto withdrawals = c_->ListTransfer("withdraw", FromUnixMilli(1690000000000),
                                      FromUnixMilli(1700000100999));
  ASSERT_EQ(withdrawals.err(), Error());
  ASSERT_EQ(withdrawals->size(), 2u);
  EXPECT_EQ(withdrawals->at(0)->Amount, D("10.1"));
  EXPECT_EQ(withdrawals->at(0)->Address, "0xabc");
  EXPECT_EQ(withdrawals->at(0)->Status, "pending");
  EXPECT_EQ(ex_.Requests("GET", "/api/wallet/withdrawals").back().target,
            "/api/wallet/withdrawals?end_time=1700000100&start_time=1690000000");
}

TEST_F(FTXWalletTest, RefusedLoginIsRetriedAndNeverReady) {
  testkit::LogCapture logs;
  ex_.RefuseLogins(true);
  ASSERT_EQ(Start(), Error());
  ASSERT_TRUE(logs.Wait("FTX(fx-sp,0,0) wallet login fail with Invalid login credentials", 2));
  EXPECT_FALSE(events_->Saw("conn_ready", 0ms));
  ex_.RefuseLogins(false);
  ASSERT_TRUE(events_->Saw("conn_ready"));
  ASSERT_TRUE(ex_.WaitPrivateSubscribed(kKey, "orders"));
  for (const std::string& frame : ex_.Stream().Received()) {
    Json command = Json::parse(frame);
    if (command.value("op", "") != "login") continue;
    const Json& args = command["args"];
    EXPECT_EQ(args["key"], kKey);
    EXPECT_TRUE(args["time"].is_number_integer());
    EXPECT_EQ(args["sign"], HmacSha256Hex(kSecret, std::to_string(args["time"].get<int64_t>()) +
                                                       "websocket_login"));
  }
}

TEST_F(FTXWalletTest, UnansweredSubscriptionsEndTheConnectionWithoutReady) {
  testkit::LogCapture logs;
  ex_.AnswerSubscriptions(false);
  ASSERT_EQ(Start(), Error());
  ASSERT_TRUE(logs.Wait("call OnConnected fail with login is not answered in"));
  EXPECT_FALSE(events_->Saw("conn_ready", 0ms));
  ex_.AnswerSubscriptions(true);
  ASSERT_TRUE(events_->Saw("conn_ready"));
}

TEST_F(FTXWalletTest, PrivateStreamSkipsWhatItCannotUseAndRepairsAfterReconnect) {
  ex_.engine().SetBalance(kKey, "USD", D("100000"));
  StartWallet();
  auto placed = c_->PlaceOrder(Order(kSpot, "r-1", "LIMIT.GTC", "19000", "1"));
  ASSERT_EQ(placed.err(), Error());
  ASSERT_TRUE(events_->Saw("order_new r-1"));
  testkit::LogCapture logs;
  // An order of a perpetual (another key's market), one placed elsewhere,
  // pongs and errors: skipped, the connection stays.
  ex_.Push(R"({"channel":"orders","type":"update","data":{"id":1,"market":"ETH-PERP"}})");
  ex_.Push(R"({"channel":"fills","type":"update","data":{"id":1,"market":"ETH-PERP"}})");
  ex_.Push(R"({"type":"pong"})");
  ex_.Push(R"({"type":"error","code":400,"msg":"Not subscribed"})");
  ex_.engine().Place({.account = kKey,
                      .symbol = "BTC/USD",
                      .side = testkit::sim::Side::kBuy,
                      .type = "LIMIT",
                      .time_in_force = "GTC",
                      .price = D("18000"),
                      .qty = D("1"),
                      .quote_qty = Decimal(),
                      .client_id = ""});
  ASSERT_TRUE(logs.Wait("FTX(fx-sp,0,0) recive order fail with symbol fx-sp.ETHUSD is not found"));
  ASSERT_TRUE(logs.Wait("FTX(fx-sp,0,0) recive fils fail with symbol fx-sp.ETHUSD is not found"));
  ASSERT_TRUE(logs.Wait("FTX(fx-sp,0,0) recive order fail with order cache is not exist"));
  EXPECT_EQ(ex_.Stream().Accepted(), 1);

  // The stream goes down and the fill comes while no login is accepted; the
  // next connection is ready again and its repair tells the fill.
  ex_.RefuseLogins(true);
  ex_.DropStreams();
  ASSERT_TRUE(events_->Saw("conn_closed"));
  ASSERT_TRUE(logs.Wait("wallet login fail with Invalid login credentials"));
  ASSERT_TRUE(ex_.engine().Fill(*testkit::FakeFTX::EngineOrderId((*placed)->OrderID), D("1")));
  EXPECT_FALSE(events_->Saw("order_done r-1", 0ms));
  ex_.RefuseLogins(false);
  ASSERT_TRUE(WaitFor([&] {
    auto told = events_->Events();
    return std::count(told.begin(), told.end(), "conn_ready") == 2;
  }));
  EXPECT_TRUE(events_->Saw("order_done r-1"));
}

}  // namespace
}  // namespace exchange::ftx
