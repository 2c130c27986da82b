// The account side of the Gate connector against the fake Gate: the strict
// checks of signed calls and private subscriptions, balances, holdings,
// the account value, every order operation and the private stream's events.
#include <gtest/gtest.h>

#include "exchange/gate/test_util.h"
#include "exchange/model/errors.h"
#include "testkit/log_capture.h"

namespace exchange::gate::testing {
namespace {

using testkit::GateMarket;
using testkit::WaitFor;
using D = Decimal;

constexpr const char* kKey = "6a1f0c-gate-key";
constexpr const char* kSecret = "S3CRET-9b2e71";
constexpr const char* kUser = "10001";

std::string WalletOptions(const std::string& key = kKey, const std::string& secret = kSecret,
                          const std::string& user = kUser) {
  return R"({"wallet":{"enabled":1,"apikey":")" + key + R"(","apisec":")" + secret +
         R"(","userid":")" + user + R"("}})";
}

OrderRequestPtr Order(const Symbol& symbol, const std::string& id, std::string_view type,
                      std::string_view side, const std::string& qty, const std::string& price,
                      int64_t lever = 0, const std::string& invest = "0") {
  auto r = std::make_shared<OrderRequest>();
  r->Symbol = symbol;
  r->ClientOrderID = id;
  r->Type = std::string(type);
  r->Side = std::string(side);
  r->Quantity = D::MustParse(qty);
  r->Price = D::MustParse(price);
  r->Invest = D::MustParse(invest);
  r->Lever = lever;
  return r;
}

nlohmann::json LastBody(testkit::FakeGate& ex, const std::string& path) {
  return nlohmann::json::parse(ex.Requests("POST", path).back().body);
}

TEST(GateWallet, RefusedCredentialsFailCallsAndTheStreamWithGatesLabels) {
  testkit::FakeGate ex;
  ex.AddMarket("BTC", "USDT", D(20000));
  ex.AddAccount(kKey, kSecret);
  struct Case {
    std::string key, secret;
    bool stale;
    std::string label;
  } cases[] = {{kKey, "wrong-secret", false, "INVALID_SIGNATURE"},
               {"unknown-key", kSecret, false, "INVALID_KEY"},
               {kKey, kSecret, true, "REQUEST_EXPIRED"}};
  for (const Case& c : cases) {
    testkit::LogCapture logs;
    auto gate = Connect(GateSPConf, ex);
    if (c.stale) gate->Now = [] { return std::chrono::system_clock::now() - 2min; };
    auto monitor = std::make_shared<testkit::WalletRecorder>();
    gate->AddWalletMonitor(monitor);
    ASSERT_EQ(gate->Start(Options(WalletOptions(c.key, c.secret))), Error());
    auto balances = gate->ListBalance(true);
    EXPECT_EQ(balances.err().Message().find("status code is 401"), 0u) << c.label;
    EXPECT_EQ(logs.Count("Gate(ga-sp,0,0) list balance fail with status code is 401\n"
                         " header:{\"KEY\":\"******\",\"SIGN\":\"******\",\"Timestamp\":"),
              1)
        << c.label;
    EXPECT_EQ(logs.Count("\n request:/api/v4/spot/accounts\n response:{\"label\":\"" + c.label), 1);
    // The private subscriptions are refused too: no "conn_ready".
    ASSERT_TRUE(logs.Wait("call OnConnected fail with subscribe spot.balances fail with"));
    EXPECT_FALSE(monitor->Saw("conn_ready", 100ms));
    for (const std::string& line : logs.Lines()) {
      EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
    }
  }
  struct Missing {
    const GateConf* conf;
    std::string options, err;
  } missing[] = {{&GateSPConf, R"({"wallet":{"enabled":1,"apikey":"k"}})", "apikey/apisec is required"},
                 {&GateUCConf, R"({"wallet":{"enabled":1,"apikey":"k","apisec":"s"}})",
                  "userid is required"}};
  for (const Missing& m : missing) {
    testkit::FakeGate::Options options;
    options.market = m.conf == &GateSPConf ? GateMarket::kSpot : GateMarket::kUsdt;
    testkit::FakeGate fake(options);
    auto gate = Connect(*m.conf, fake);
    EXPECT_EQ(gate->Start(Options(m.options)), Error::New(m.err));
    EXPECT_EQ(fake.Stream().stream().Accepted(), 0);
  }
}

TEST(GateWallet, UpdatesBeforeTheSubscriptionAnswersAreHandledOnce) {
  testkit::FakeGate ex;
  ex.AddMarket("BTC", "USDT", D(20000));
  ex.AddAccount(kKey, kSecret);
  ex.AnswerCommands(false);
  testkit::LogCapture logs;
  auto gate = Connect(GateSPConf, ex);
  gate->StreamTimeout = 30s;  // the answers stay away for the whole test
  ASSERT_EQ(gate->Start(Options(WalletOptions())), Error());
  ASSERT_TRUE(ex.WaitPrivateSubscribed(kKey, "spot.balances"));
  auto balance = [](const std::string& asset) {
    return R"({"time":1,"channel":"spot.balances","event":"update","result":[{"currency":")" +
           asset + R"(","available":"1","freeze":"0","total":"1"}]})";
  };
  ex.PushPrivate(kKey, balance("MARKA"));
  ex.PushPrivate(kKey, balance("MARKB"));
  // Frames are handled in order on one thread: once the second is logged,
  // the first has been handled as often as it will be.
  ASSERT_TRUE(logs.Wait("receive wallet message " + balance("MARKB")));
  int handled = 0;
  for (const std::string& line : logs.Lines()) {
    handled += line.find("receive wallet message") != std::string::npos &&
               line.find("MARKA") != std::string::npos;
  }
  EXPECT_EQ(handled, 1);
}

class WalletTest : public ::testing::Test {
 protected:
  void Open(GateMarket market) {
    testkit::FakeGate::Options options;
    options.market = market;
    ex_ = std::make_unique<testkit::FakeGate>(options);
    const bool btc = market == GateMarket::kBtc;
    name_ = ex_->AddMarket("BTC", btc ? "USD" : "USDT", D(20000));
    ex_->engine().SetBook(name_, {{D(19999), D(5)}}, {{D(20001), D(5)}});
    ex_->AddAccount(kKey, kSecret, kUser);
    const bool spot = market == GateMarket::kSpot;
    ex_->engine().SetBalance(kKey, btc ? "BTC" : "USDT", D(btc ? 10 : spot ? 1000 : 100000));
    gate_ = Connect(ConfOf(market), *ex_);
    symbol_ = Symbol(gate_->Conf.Exchange, btc ? "BTCUSD" : "BTCUSDT");
    monitor_ = std::make_shared<testkit::WalletRecorder>();
    gate_->AddWalletMonitor(monitor_);
    ASSERT_EQ(gate_->Start(Options(WalletOptions())), Error());
    ASSERT_TRUE(monitor_->Saw("conn_ready"));
  }
  bool Saw(const std::string& event) { return monitor_->Saw(event); }
  std::string Orders() { return ex_->Prefix() + "/orders"; }

  std::unique_ptr<testkit::FakeGate> ex_;
  std::string name_;
  std::shared_ptr<Gate> gate_;
  Symbol symbol_;
  std::shared_ptr<testkit::WalletRecorder> monitor_;
};

TEST_F(WalletTest, SpotLimitOrderIsNamedForGateFillsAndIsToldOnTheStream) {
  Open(GateMarket::kSpot);
  ASSERT_TRUE(ex_->WaitPrivateSubscribed(kKey, "spot.orders"));
  auto request = Order(symbol_, "abc", OrderTypeLimitGTC, OrderSideBuy, "0.01", "19000");
  auto placed = gate_->PlaceOrder(request);
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->ClientOrderID, "t-abc");
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_EQ((*placed)->Type, "LIMIT.GTC");
  EXPECT_EQ(ex_->Requests("POST", Orders()).back().body,
            R"({"currency_pair":"BTC_USDT","text":"t-abc","reduce_only":false,"type":"limit",)"
            R"("time_in_force":"gtc","amount":"0.01","price":"19000","side":"buy"})");
  EXPECT_TRUE(Saw("order_new t-abc"));
  auto id = ex_->EngineOrderId((*placed)->OrderID);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ex_->engine().Fill(*id, D::MustParse("0.004")));
  EXPECT_TRUE(Saw("order_partial t-abc"));
  ASSERT_TRUE(ex_->engine().Fill(*id, D::MustParse("0.006")));
  EXPECT_TRUE(Saw("order_done t-abc"));
  EXPECT_TRUE(Saw("balance_updated BTC"));
  auto queried = gate_->QueryOrder(symbol_, "t-abc", (*placed)->OrderID, true);
  ASSERT_EQ(queried.err(), Error());
  EXPECT_EQ((*queried)->Status, "DoneFull");
  // The base quantity filled, and the quote amount it cost.
  EXPECT_EQ((*queried)->ExecutedQty.String(), "0.01");
  EXPECT_EQ((*queried)->CumQuote.String(), "190");

  auto balances = gate_->ListBalance(true);
  ASSERT_EQ(balances.err(), Error());
  EXPECT_EQ(balances->at("USDT")->Volume.String(), "810");
  EXPECT_EQ(balances->at("BTC")->Free.String(), "0.01");
  auto holdings = gate_->ListHolding(true);
  ASSERT_EQ(holdings.err(), Error());
  ASSERT_EQ(holdings->size(), 1u);
  EXPECT_EQ(holdings->at("BOTH.ga-sp.BTCUSDT")->Amount.String(), "0.01");
  EXPECT_EQ(holdings->at("BOTH.ga-sp.BTCUSDT")->Lever, 1);
}

TEST_F(WalletTest, MarketOrdersArePricedFromTheBookAndRounded) {
  Open(GateMarket::kSpot);
  ex_->engine().SetBook(name_, {{D(24), D(100)}}, {{D(25), D(100)}});
  auto placed =
      gate_->PlaceOrder(Order(symbol_, "m1", OrderTypeMarket, OrderSideBuy, "0", "0", 0, "100"));
  ASSERT_EQ(placed.err(), Error());
  auto body = LastBody(*ex_, Orders());
  EXPECT_EQ(body["amount"], "4");
  EXPECT_EQ(body["price"], "25");
  EXPECT_EQ(body["time_in_force"], "ioc");
  EXPECT_EQ(body["type"], "limit");
  // A limit price and amount beyond the pair's steps (0.01 and 0.00001) are
  // put on them, towards the safe side.
  ASSERT_EQ(gate_->PlaceOrder(Order(symbol_, "r1", OrderTypeLimitGTC, OrderSideBuy, "0.1234567",
                                    "23.999", 0))
                .err(),
            Error());
  body = LastBody(*ex_, Orders());
  EXPECT_EQ(body["amount"], "0.12345");
  EXPECT_EQ(body["price"], "23.99");
  ex_->engine().SetBook(name_, {}, {});
  EXPECT_EQ(gate_->PlaceOrder(Order(symbol_, "m2", OrderTypeMarket, OrderSideSell, "1", "0")).err(),
            Error::New("not market price"));
}

TEST_F(WalletTest, CancelQueryAndListOrders) {
  Open(GateMarket::kSpot);
  auto placed =
      gate_->PlaceOrder(Order(symbol_, "c3", OrderTypeLimitGTC, OrderSideBuy, "0.01", "19000"));
  ASSERT_EQ(placed.err(), Error());
  const std::string id = (*placed)->OrderID;
  auto open = gate_->ListOrder(symbol_, true, 10);
  ASSERT_EQ(open.err(), Error());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(ex_->Requests("GET", Orders()).back().query,
            "currency_pair=BTC_USDT&limit=10&status=open");
  auto cancelled = gate_->CancelOrder(symbol_, "t-c3", id);
  ASSERT_EQ(cancelled.err(), Error());
  EXPECT_EQ((*cancelled)->Status, "Canceled");
  EXPECT_EQ(ex_->Requests("DELETE", Orders() + "/" + id).back().query, "currency_pair=BTC_USDT");
  EXPECT_TRUE(Saw("order_canceled t-c3"));
  auto finished = gate_->ListOrder(symbol_, false, 0);
  ASSERT_EQ(finished.err(), Error());
  EXPECT_EQ(finished->size(), 1u);
  EXPECT_EQ(gate_->CancelOrder(symbol_, "t-c3", "").err(), Error::New("orderID is empty"));
  auto missing = gate_->QueryOrder(symbol_, "", "999", true);
  EXPECT_TRUE(missing.err().Is(ErrNotFound)) << missing.err().Message();
  EXPECT_EQ(gate_->QueryOrder(Symbol("ga-sp", "XYZUSDT"), "", "1", true).err(),
            Error::New("symbol ga-sp.XYZUSDT is not found"));
}

TEST_F(WalletTest, APlacementWhoseAnswerIsLostIsFoundAndItsStreamUpdateIsKept) {
  Open(GateMarket::kSpot);
  ASSERT_TRUE(ex_->WaitPrivateSubscribed(kKey, "spot.orders"));
  testkit::Reply lost;
  lost.drop = true;
  ex_->venue().failures().LoseAnswerNext("POST", Orders(), lost);
  auto placed =
      gate_->PlaceOrder(Order(symbol_, "lost1", OrderTypeLimitGTC, OrderSideBuy, "0.01", "19000"));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_EQ(ex_->Requests("POST", Orders()).size(), 1u);
  // Found by the client id Gate holds, and the order's stream update, which
  // came before any answer, reached the worker under that id.
  EXPECT_EQ(ex_->Requests("GET", Orders() + "/t-lost1").size() >= 1, true);
  EXPECT_TRUE(Saw("order_new t-lost1"));
  ASSERT_TRUE(ex_->engine().Fill(*ex_->EngineOrderId((*placed)->OrderID), D::MustParse("0.01")));
  EXPECT_TRUE(Saw("order_done t-lost1"));
}

TEST_F(WalletTest, AReconnectedStreamIsReadyAgainAndRepairsAMissedFill) {
  Open(GateMarket::kSpot);
  ASSERT_TRUE(ex_->WaitPrivateSubscribed(kKey, "spot.orders"));
  auto placed =
      gate_->PlaceOrder(Order(symbol_, "gap1", OrderTypeLimitGTC, OrderSideBuy, "0.01", "19000"));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_TRUE(Saw("order_new t-gap1"));
  // The fill happens while the stream is down or coming back: the order is
  // read again before the second "conn_ready", or its push arrives after it.
  ex_->Stream().stream().Drop();
  ASSERT_TRUE(ex_->engine().Fill(*ex_->EngineOrderId((*placed)->OrderID), D::MustParse("0.01")));
  EXPECT_TRUE(Saw("order_done t-gap1"));
  ASSERT_TRUE(WaitFor([&] {
    auto events = monitor_->Events();
    return std::count(events.begin(), events.end(), "conn_ready") == 2;
  }));
  ASSERT_TRUE(ex_->WaitPrivateSubscribed(kKey, "spot.orders"));
  ASSERT_TRUE(ex_->WaitPrivateSubscribed(kKey, "spot.balances"));
}

TEST_F(WalletTest, SpotAccountValueCountsOtherAssetsAtTheBid) {
  Open(GateMarket::kSpot);
  size_t books = ex_->Requests("GET", "/api/v4/spot/order_book").size();
  auto info = gate_->LoadAccountInfo();
  ASSERT_EQ(info.err(), Error());
  EXPECT_EQ(info->GetString("totalValue"), "1000");
  EXPECT_EQ(ex_->Requests("GET", "/api/v4/spot/order_book").size(), books);  // only USDT held
  ex_->engine().SetBalance(kKey, "BTC", D::MustParse("0.5"));
  info = gate_->LoadAccountInfo();
  ASSERT_EQ(info.err(), Error());
  EXPECT_EQ(D::MustParse(info->GetString("totalValue")), D::MustParse("10999.5"));
  EXPECT_EQ(D::MustParse(info->GetString("ga-sp.BTCUSDT/value")), D::MustParse("9999.5"));
}

TEST_F(WalletTest, FuturesOrdersSetLeverageOnceAndSizeWholeContracts) {
  Open(GateMarket::kUsdt);
  ASSERT_TRUE(ex_->WaitPrivateSubscribed(kKey, "futures.orders"));
  for (const char* id : {"f1", "f2"}) {
    auto placed =
        gate_->PlaceOrder(Order(symbol_, id, OrderTypeLimitGTC, OrderSideSell, "3.9", "21000", 10));
    ASSERT_EQ(placed.err(), Error()) << id;
    EXPECT_EQ((*placed)->Side, "Sell");
    EXPECT_EQ((*placed)->Quantity.String(), "3");
  }
  auto levers = ex_->Requests("POST", "/api/v4/futures/usdt/positions/BTC_USDT/leverage");
  ASSERT_EQ(levers.size(), 1u);
  EXPECT_EQ(levers[0].query, "leverage=0&cross_leverage_limit=10");
  auto body = LastBody(*ex_, Orders());
  EXPECT_EQ(body["size"], -3);
  EXPECT_EQ(body["tif"], "gtc");
  EXPECT_EQ(body["text"], "t-f2");
  EXPECT_EQ(gate_->PlaceOrder(Order(symbol_, "f3", OrderTypeLimitFOK, OrderSideBuy, "1", "19000"))
                .err()
                .Message(),
            "place type LIMIT.FOK is not supported");

  // A buy that fills on the book: position, balance and order events.
  auto bought =
      gate_->PlaceOrder(Order(symbol_, "f4", OrderTypeLimitGTC, OrderSideBuy, "2", "20001", 10));
  ASSERT_EQ(bought.err(), Error());
  EXPECT_TRUE(Saw("order_done t-f4"));
  EXPECT_TRUE(Saw("holding_updated BOTH.ga-uc.BTCUSDT"));
  EXPECT_TRUE(Saw("balance_updated USDT"));
  auto holdings = gate_->ListHolding(true);
  ASSERT_EQ(holdings.err(), Error());
  const Holding& h = *holdings->at("BOTH.ga-uc.BTCUSDT");
  EXPECT_EQ(h.Amount.String(), "2");
  EXPECT_EQ(h.AvgPrice.String(), "20001");
  EXPECT_EQ(h.Lever, 10);
  auto balances = gate_->ListBalance(true);
  ASSERT_EQ(balances.err(), Error());
  const Balance& usdt = *balances->at("USDT");
  EXPECT_EQ(usdt.Volume, usdt.Free + usdt.Locked);
  auto info = gate_->LoadAccountInfo();
  ASSERT_EQ(info.err(), Error());
  EXPECT_EQ(info->GetString("totalValue"), usdt.Volume.String());
  // The open sell is found and cancelled by its id.
  auto open = gate_->QueryOrder(symbol_, "t-f1", "", true);
  ASSERT_EQ(open.err(), Error());
  auto cancelled = gate_->CancelOrder(symbol_, "t-f1", (*open)->OrderID);
  ASSERT_EQ(cancelled.err(), Error());
  EXPECT_EQ((*cancelled)->Status, "Canceled");
  EXPECT_TRUE(Saw("order_canceled t-f1"));
}

TEST_F(WalletTest, BtcSettledCloseSellIsReduceOnlyWithANegativeSize) {
  Open(GateMarket::kBtc);
  ASSERT_TRUE(ex_->WaitPrivateSubscribed(kKey, "futures.orders"));
  auto request = std::make_shared<OrderRequest>(
      *Order(symbol_, "b1", OrderTypeLimitGTC, OrderSideSell, "7", "21000.043", 5));
  request->Offset = std::string(OrderOffsetClose);
  auto placed = gate_->PlaceOrder(request);
  ASSERT_EQ(placed.err(), Error());
  auto body = LastBody(*ex_, "/api/v4/futures/btc/orders");
  EXPECT_EQ(body["contract"], "BTC_USD");
  EXPECT_EQ(body["size"], -7);
  EXPECT_EQ(body["reduce_only"], true);
  EXPECT_EQ(body["price"], "21000.05");  // a sell's price goes up to the step
  EXPECT_EQ((*placed)->Side, "Sell");
  EXPECT_EQ((*placed)->Quantity.String(), "7");
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_TRUE(Saw("order_new t-b1"));
  EXPECT_EQ(ex_->Requests("POST", "/api/v4/futures/btc/positions/BTC_USD/leverage").size(), 1u);
  auto cancelled = gate_->CancelOrder(symbol_, "t-b1", (*placed)->OrderID);
  ASSERT_EQ(cancelled.err(), Error());
  EXPECT_EQ((*cancelled)->Status, "Canceled");
  EXPECT_TRUE(Saw("order_canceled t-b1"));
}

TEST_F(WalletTest, FuturesBalancePushesRefreshAndAnnounceTheMarketsAssets) {
  Open(GateMarket::kBtc);
  ASSERT_TRUE(ex_->WaitPrivateSubscribed(kKey, "futures.balances"));
  size_t accounts = ex_->Requests("GET", "/api/v4/futures/btc/accounts").size();
  ex_->PushPrivate(kKey, R"({"channel":"futures.balances","event":"update","time":1,"result":[)"
                         R"({"balance":9.998739899488,"change":-0.000002074115,)"
                         R"("text":"BTC_USD:12345","time":1547199246,"type":"fee","user":"10001"}]})");
  ASSERT_TRUE(ex_->venue().WaitRequests("GET", "/api/v4/futures/btc/accounts", accounts + 1));
  EXPECT_TRUE(Saw("balance_updated BTC"));
}

TEST(GateOrders, RecordsConvertAsGateMeansThem) {
  auto uc = Connect(GateUCConf, "http://127.0.0.1:1", "");
  struct SwapCase {
    const char* record;
    std::string status, side, executed, err;
  } swaps[] = {
      {R"({"id":1,"contract":"BTC_USDT","size":-10,"left":-4,"tif":"gtc","status":"open"})",
       "Partial", "Sell", "6", ""},
      {R"({"id":2,"contract":"BTC_USDT","size":5,"left":5,"tif":"poc","status":"open"})",
       "Pending", "Buy", "0", ""},
      {R"({"id":3,"contract":"BTC_USDT","size":5,"left":0,"tif":"ioc","status":"finished",)"
       R"("finish_as":"filled","fill_price":"100"})",
       "DoneFull", "Buy", "5", ""},
      {R"({"id":4,"contract":"BTC_USDT","size":5,"left":2,"tif":"gtc","status":"finished",)"
       R"("finish_as":"cancelled"})",
       "Canceled", "Buy", "3", ""},
      // Finished without a full fill: an expired IOC, a partly filled one.
      {R"({"id":7,"contract":"BTC_USDT","size":-5,"left":-5,"tif":"ioc","status":"finished",)"
       R"("finish_as":"ioc"})",
       "Canceled", "Sell", "0", ""},
      {R"({"id":8,"contract":"BTC_USDT","size":5,"left":1,"tif":"ioc","status":"finished",)"
       R"("finish_as":"ioc","fill_price":"100"})",
       "DonePart", "Buy", "4", ""},
      {R"({"id":5,"contract":"BTC_USDT","size":5,"left":5,"tif":"fok","status":"open"})", "",
       "Buy", "0", "as reponse type fok is not supported"},
      {R"({"id":6,"contract":"BTC_USDT","size":5,"left":5,"tif":"gtc","status":"new"})", "", "Buy",
       "0", "as response status new is not supported"},
  };
  for (const SwapCase& c : swaps) {
    auto r = uc->AsSwapResponse(Json::parse(c.record));
    EXPECT_EQ(r.ok() ? "" : r.err().Message(), c.err) << c.record;
    ASSERT_TRUE(r.value()) << c.record;
    EXPECT_EQ(r.value()->Status, c.status) << c.record;
    EXPECT_EQ(r.value()->Side, c.side) << c.record;
    EXPECT_EQ(r.value()->ExecutedQty.String(), c.executed) << c.record;
  }
  auto sp = Connect(GateSPConf, "http://127.0.0.1:1", "");
  auto cancelled = sp->AsSpotResponse(Json::parse(
      R"({"id":"9","text":"t-x","currency_pair":"BTC_USDT","status":"cancelled","side":"buy",)"
      R"("amount":"1","price":"100","time_in_force":"gtc","left":"0.6","filled_total":"40"})"));
  ASSERT_EQ(cancelled.err(), Error());
  EXPECT_EQ((*cancelled)->Status, "Canceled");
  EXPECT_EQ((*cancelled)->ExecutedQty.String(), "0.4");
  EXPECT_EQ((*cancelled)->AvgPrice, D(100));
  EXPECT_EQ((*cancelled)->Symbol, Symbol("ga-sp", "BTCUSDT"));
}

TEST(GateOrders, PositionsKeepTheirModeAndSide) {
  struct Case {
    const char* mode;
    int size;
    std::string position;
  } cases[] = {{"single", -2, "BOTH"}, {"dual_long", 0, "LONG"}, {"dual_short", -2, "SHORT"}};
  testkit::FakeServer fake;
  Json list = Json::array();
  for (const Case& c : cases) {
    list.push_back({{"contract", std::string("BTC_USDT")}, {"size", c.size}, {"mode", c.mode},
                    {"leverage", "5"}, {"entry_price", "100"}});
  }
  // Each holding is keyed by its position, so the three stay apart.
  fake.Handle("GET", "/api/v4/futures/usdt/positions", testkit::Json(list));
  auto uc = Connect(GateUCConf, fake.Url(), "");
  auto holdings = uc->ListHoldingCall();
  ASSERT_EQ(holdings.err(), Error());
  for (const Case& c : cases) {
    auto it = holdings->find(c.position + ".ga-uc.BTCUSDT");
    ASSERT_NE(it, holdings->end()) << c.mode;
    EXPECT_EQ(it->second->Amount, D(c.size)) << c.mode;
    EXPECT_EQ(it->second->Lever, 5);
  }
}

}  // namespace
}  // namespace exchange::gate::testing
