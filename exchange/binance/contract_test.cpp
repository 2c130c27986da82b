// The account side of the Binance connector for the contract markets, and
// the wallet calls the spot fake does not serve: contract balances and
// holdings, their account-stream events, account figures, order listings and
// withdrawals, against a plain fake answering in Binance's documented shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "exchange/binance/account_fake.h"
#include "exchange/model/errors.h"
#include "testkit/log_capture.h"

namespace exchange::binance::testing {
namespace {

class BinanceAccountTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& line : logs_.Lines()) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      EXPECT_EQ(line.find("PRIVATETAIL"), std::string::npos) << line;
    }
  }
  // The one captured line containing the text; empty when none or several.
  std::string LineWith(const std::string& text) {
    std::string found;
    for (const auto& line : logs_.Lines()) {
      if (line.find(text) == std::string::npos) continue;
      if (!found.empty()) return "";
      found = line;
    }
    return found;
  }

  testkit::LogCapture logs_;
};

class ContractTest : public BinanceAccountTest, public ::testing::WithParamInterface<Market> {
 protected:
  void SetUp() override {
    h_ = std::make_unique<Harness>(GetParam(), ContractAccount(GetParam(), "100", "80", "0.5"));
    ASSERT_TRUE(h_->Start());
  }
  void TearDown() override {
    h_.reset();
    BinanceAccountTest::TearDown();
  }
  std::string Holding(const char* position) const {
    return std::string(position) + "." + h_->Traded().String();
  }

  std::unique_ptr<Harness> h_;
};

TEST_P(ContractTest, BalancesAndHoldingsFromTheAccountReply) {
  const Market& m = GetParam();
  auto balances = h_->b->ListBalance(true);
  ASSERT_EQ(balances.err(), Error());
  ASSERT_EQ(balances->size(), 1u);
  const Balance& margin = *balances->at(m.asset);
  EXPECT_EQ(margin.Asset, m.asset);
  EXPECT_EQ(margin.Free.String(), "80");
  EXPECT_EQ(margin.Locked.String(), "20");
  EXPECT_EQ(margin.Volume.String(), "100");
  EXPECT_EQ(margin.Raw.value("crossWalletBalance", ""), "100");

  auto holdings = h_->b->ListHolding(true);
  ASSERT_EQ(holdings.err(), Error());
  std::set<std::string> keys;
  for (const auto& [key, holding] : *holdings) keys.insert(key);
  // Dated contracts of the coin-margined account are not held.
  EXPECT_EQ(keys, (std::set<std::string>{Holding("BOTH"), Holding("LONG"), Holding("SHORT")}));
  const auto& both = *holdings->at(Holding("BOTH"));
  EXPECT_EQ(both.Symbol, h_->Traded());
  EXPECT_EQ(both.Position, "BOTH");
  EXPECT_EQ(both.Amount.String(), "0.5");
  EXPECT_EQ(both.AvgPrice.String(), "20000.5");
  EXPECT_EQ(both.Lever, 20);
  EXPECT_EQ(both.Upl.String(), "1.25");
  EXPECT_EQ(both.Raw.value("symbol", ""), m.symbol);
  // The base finds them under its own keys.
  EXPECT_EQ(h_->b->LoadHolding("LONG", h_->Traded(), false), holdings->at(Holding("LONG")));
  EXPECT_EQ(h_->b->LoadBalance(m.asset, false), balances->at(m.asset));

  // Both listings are signed requests with the key header.
  for (const auto& r : h_->Sent("GET", h_->conf.AccountInfo)) {
    EXPECT_EQ(r.Header("X-MBX-APIKEY"), kKey);
    EXPECT_EQ(r.Param("recvWindow"), "10000");
    EXPECT_EQ(r.Param("signature"),
              testkit::HmacSha256Hex(kSecret, testkit::SignedText(r.query, "")));
  }
}

TEST_P(ContractTest, AccountUpdatesRefreshTheNamedBalancesAndHoldings) {
  const Market& m = GetParam();
  h_->fake.Handle("GET", h_->conf.AccountInfo, Answer(ContractAccount(m, "150", "120", "-0.25")));
  size_t before = h_->monitor->Events().size();
  // Unknown assets and positions come first: nothing is told of them.
  Json update = {
      {"e", "ACCOUNT_UPDATE"},
      {"E", 1564745798939},
      {"T", 1564745798938},
      {"a",
       {{"m", "ORDER"},
        {"B", Json::array({{{"a", "XRP"}, {"wb", "1"}, {"cw", "1"}, {"bc", "0"}},
                           {{"a", m.asset}, {"wb", "150"}, {"cw", "150"}, {"bc", "0"}}})},
        {"P", Json::array({{{"s", "NOPEUSDT"}, {"pa", "1"}, {"ps", "SHORT"}},
                           {{"s", m.symbol}, {"pa", "-0.25"}, {"ep", "20000.5"}, {"ps", "BOTH"}},
                           {{"s", m.symbol}, {"pa", "0"}, {"ep", "0"}, {"ps", "LONG"}}})}}}};
  h_->Stream().Push(update.dump());
  const std::vector<std::string> told = {"balance_updated " + m.asset,
                                         "holding_updated " + Holding("BOTH"),
                                         "holding_updated " + Holding("LONG")};
  ASSERT_TRUE(WaitFor([&] { return h_->monitor->Events().size() >= before + told.size(); }));
  auto events = h_->monitor->Events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + before, events.end()), told);
  EXPECT_EQ(h_->b->LoadBalance(m.asset, false)->Volume.String(), "150");
  EXPECT_EQ(h_->b->LoadHolding("BOTH", h_->Traded(), false)->Amount.String(), "-0.25");
  EXPECT_EQ(logs_.Count("INFO Binance(" + m.key + ",0,0) receive swap account response by " +
                        update.dump()),
            1);
  EXPECT_EQ(h_->Stream().Accepted(), 1);
}

TEST_P(ContractTest, FailedListingsAreLoggedMaskedAndReconnectTheStream) {
  const Market& m = GetParam();
  h_->fake.Handle("GET", h_->conf.AccountInfo, Answer(kBadRequest, 400));
  struct Case {
    std::function<Error()> call;
    std::string line;
  } cases[] = {
      {[&] { return h_->b->ListBalance(true).err(); }, "list balance fail with"},
      {[&] { return h_->b->ListHolding(true).err(); }, "list holding fail with"},
  };
  for (const auto& c : cases) {
    logs_.Clear();
    EXPECT_EQ(c.call(), Error::New("status code is 400")) << c.line;
    std::string line = LineWith(c.line);
    EXPECT_TRUE(line.starts_with(
        MaskedHead("ERROR Binance(" + m.key + ",0,0) " + c.line + " status code is 400", "")))
        << line;
    EXPECT_TRUE(line.ends_with("\n response:" + kBadRequest.dump())) << line;
  }

  // An account update that cannot list the account ends the connection;
  // the next one comes with a new listen key.
  size_t keys = h_->Sent("POST", h_->conf.ListenKey).size();
  size_t before = h_->monitor->Events().size();
  h_->Stream().Push(
      Json({{"e", "ACCOUNT_UPDATE"}, {"a", {{"B", Json::array({{{"a", m.asset}, {"wb", "1"}}})}}}})
          .dump());
  ASSERT_TRUE(h_->WaitConnection(2));
  EXPECT_EQ(h_->Sent("POST", h_->conf.ListenKey).size(), keys + 1);
  auto events = h_->monitor->Events();
  for (auto it = events.begin() + before; it != events.end(); ++it) {
    EXPECT_EQ(it->find("balance_updated"), std::string::npos);
  }
}

TEST_P(ContractTest, OrderUpdatesReachTheOrderCacheAndMonitors) {
  const Market& m = GetParam();
  h_->fake.Handle("POST", h_->conf.Order, [m](const testkit::Request& r) {
    std::string client = testkit::Form(r.body).Get("newClientOrderId");
    testkit::Reply reply;
    reply.body = RestOrder(m.symbol, client == "c1" ? 42 : 43, client, "LIMIT", "NEW").dump();
    return reply;
  });
  for (const char* client : {"c1", "c2"}) {
    auto r = std::make_shared<OrderRequest>();
    r->Symbol = h_->Traded();
    r->Type = "LIMIT.GTC";
    r->Side = "Buy";
    r->ClientOrderID = client;
    r->Quantity = Decimal(2);
    r->Price = Decimal(19000);
    auto placed = h_->b->PlaceOrder(r);
    ASSERT_EQ(placed.err(), Error());
    EXPECT_EQ((*placed)->Symbol, h_->Traded());
  }
  struct Step {
    int64_t id;
    std::string client, status, executed, avg, position;
    std::string event, line, cached_status, cum_quote;
  } steps[] = {
      {42, "c1", "NEW", "0", "0", "BOTH", "order_new c1", "receive pending order notify by",
       "Pending", "0"},
      {42, "c1", "PARTIALLY_FILLED", "0.5", "20000.5", "BOTH", "order_partial c1",
       "receive pending part order notify by", "Partial", "10000.25"},
      {42, "c1", "FILLED", "2", "20000.25", "BOTH", "order_done c1",
       "receive done full order notify by", "DoneFull", "40000.5"},
      {43, "c2", "EXPIRED", "0", "0", "LONG", "order_canceled c2",
       "receive canceled order notify by", "Canceled", "0"},
  };
  for (const auto& s : steps) {
    Json event = OrderEvent(m.symbol, s.id, s.client, s.status, s.executed, s.avg, s.position);
    h_->Stream().Push(event.dump());
    ASSERT_TRUE(h_->monitor->Saw(s.event)) << s.status;
    EXPECT_EQ(logs_.Count("INFO Binance(" + m.key + ",0,0) " + s.line + " " + event.dump()), 1);
    auto cached = h_->b->base().LoadOrderCache(s.client, std::to_string(s.id));
    ASSERT_TRUE(cached && cached->Response) << s.status;
    const OrderResponse& r = *cached->Response;
    EXPECT_EQ(r.Status, s.cached_status);
    EXPECT_EQ(r.Symbol, h_->Traded());
    EXPECT_EQ(r.OrderID, std::to_string(s.id));
    EXPECT_EQ(r.Position, s.position);
    EXPECT_EQ(r.Type, "LIMIT.GTC");
    EXPECT_EQ(r.CumQuote.String(), s.cum_quote) << s.status;
    EXPECT_EQ(r.Raw, event["o"]);
  }
  EXPECT_EQ(h_->Stream().Accepted(), 1);
}

TEST_P(ContractTest, BadOrderUpdatesAreLoggedAndSomeReconnect) {
  const Market& m = GetParam();
  h_->fake.Handle("POST", h_->conf.Order, Answer(RestOrder(m.symbol, 42, "c1", "LIMIT", "NEW")));
  auto r = std::make_shared<OrderRequest>();
  r->Symbol = h_->Traded();
  r->Type = "LIMIT.GTC";
  r->Side = "Buy";
  r->ClientOrderID = "c1";
  r->Quantity = Decimal(2);
  r->Price = Decimal(19000);
  ASSERT_EQ(h_->b->PlaceOrder(r).err(), Error());

  Json no_order = {{"e", "ORDER_TRADE_UPDATE"}, {"E", 1568879465651}};
  struct Case {
    Json message;
    std::string line;
    int connections;  // of the stream after the message
  } cases[] = {
      // No order at all: ignored; the next message shows it was handled.
      {no_order, "", 1},
      {OrderEvent(m.symbol, 999, "other", "NEW", "0", "0"),
       "WARN Binance(" + m.key + ",0,0) receive not cache order notify by ", 1},
      {OrderEvent(m.symbol, "42", "c1", "NEW", "0", "0"),
       "receive order notify parse to struct fail with ", 2},
      {OrderEvent(m.symbol, 42, "c1", "NEW_INSURANCE", "0", "0"),
       "WARN Binance(" + m.key + ",0,0) receive unknow order notify by ", 3},
  };
  for (const auto& c : cases) {
    h_->Stream().Push(c.message.dump());
    if (!c.line.empty()) {
      EXPECT_TRUE(logs_.Wait(c.line + (c.line.ends_with("by ") ? c.message.dump() : ""))) << c.line;
    }
    ASSERT_TRUE(h_->WaitConnection(c.connections)) << c.message.dump();
  }
  EXPECT_EQ(logs_.Count("receive order notify parse to struct fail with"), 1);
  EXPECT_EQ(h_->b->base().LoadOrderCache("c1", "42")->Response->Status, "Pending");
  auto events = h_->monitor->Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "order_new other"), 0);
}

TEST_P(ContractTest, ListsOrdersOpenOrAll) {
  const Market& m = GetParam();
  struct Case {
    bool open_only;
    Json reply;
    int status;
    std::vector<std::string> statuses;
    std::string error, line;
  } cases[] = {
      {true,
       Json::array({RestOrder(m.symbol, 1, "a", "LIMIT", "NEW"),
                    RestOrder(m.symbol, 2, "b", "MARKET", "PARTIALLY_FILLED", "1", "20000")}),
       200,
       {"Pending", "Partial"},
       "",
       ""},
      // The first order that does not convert ends the list.
      {false,
       Json::array({RestOrder(m.symbol, 3, "c", "LIMIT", "FILLED", "2", "20000"),
                    RestOrder(m.symbol, 4, "d", "LIMIT", "REJECTED"),
                    RestOrder(m.symbol, 5, "e", "LIMIT", "NEW")}),
       200,
       {"DoneFull"},
       "as response status REJECTED is not supported",
       ""},
      {true, kBadRequest, 400, {}, "status code is 400", "list open order order fail with"},
      {false, kBadRequest, 400, {}, "status code is 400", "list all order order fail with"},
      {false,
       kBadRequest,
       200,
       {},
       "json: orders are not a list: " + kBadRequest.dump(),
       "list all order fail with"},
  };
  for (const auto& c : cases) {
    const std::string& path = c.open_only ? h_->conf.OpenOrders : h_->conf.AllOrders;
    h_->fake.Handle("GET", path, Answer(c.reply, c.status));
    logs_.Clear();
    auto listed = h_->b->ListOrder(h_->Traded(), c.open_only, 10);
    EXPECT_EQ(listed.err().ok() ? "" : listed.err().Message(), c.error) << c.reply.dump();
    std::vector<std::string> statuses;
    for (const auto& order : listed.value()) {
      EXPECT_EQ(order->Symbol, h_->Traded());
      statuses.push_back(order->Status);
    }
    EXPECT_EQ(statuses, c.statuses) << c.reply.dump();
    const testkit::Request sent = h_->Sent("GET", path).back();
    EXPECT_EQ(sent.Param("symbol"), m.symbol);
    EXPECT_FALSE(testkit::Form(sent.query).Has("limit"));
    if (c.line.empty()) continue;
    std::string line = LineWith(c.line);
    EXPECT_TRUE(line.starts_with(MaskedHead(
        "ERROR Binance(" + m.key + ",0,0) " + c.line + " " + c.error, "symbol=" + m.symbol + "&")))
        << line;
    EXPECT_TRUE(line.ends_with("\n response:" + c.reply.dump())) << line;
  }
  EXPECT_EQ(h_->b->ListOrder(Symbol(m.key, "NOPE"), true, 0).err(),
            Error::New("symbol " + m.key + ".NOPE is not found"));
}

// Account figures: the USDT-margined account's own figures; the value of
// the others' balances priced by the bid of their market in the quote asset.
TEST_F(BinanceAccountTest, AccountFiguresPerMarketKind) {
  Json bc_account = ContractAccount(kBC, "0.5", "0.5", "0");
  Json other = bc_account["assets"][0];
  for (const auto& [asset, wallet] : {std::pair{"ETH", "0"}, std::pair{"XRP", "10"}}) {
    other["asset"] = asset;
    other["walletBalance"] = wallet;
    bc_account["assets"].push_back(other);
  }
  auto ticker = [](const std::string& symbol, const std::string& bid) {
    return Json{{"symbol", symbol},
                {"bidPrice", bid},
                {"bidQty", "1"},
                {"askPrice", bid + "1"},
                {"askQty", "1"}};
  };
  auto balance = [](const std::string& asset, const std::string& free, const std::string& locked) {
    return Json{{"asset", asset}, {"free", free}, {"locked", locked}};
  };
  struct Case {
    Market market;
    Json account, tickers;
    std::string expected;
  } cases[] = {
      {kUC, ContractAccount(kUC, "23.72469206", "20", "0"), Json::array(),
       R"({"feeTier":1,"canTrade":true,"canDeposit":true,"canWithdraw":false,"updateTime":0,)"
       R"("totalInitialMargin":"0.00000000","totalMaintMargin":"0.00000000",)"
       R"("totalWalletBalance":"23.72469206","totalUnrealizedProfit":"1.25",)"
       R"("totalMarginBalance":"23.72469206","totalPositionInitialMargin":"0.00000000",)"
       R"("totalOpenOrderInitialMargin":"0.00000000","totalCrossWalletBalance":"23.72469206",)"
       R"("totalCrossUnPnl":"0.00000000","availableBalance":"20","maxWithdrawAmount":"20",)"
       R"("totalValue":"23.72469206"})"},
      // A zero balance is dropped even with a market; one without a market
      // adds nothing; the dated contract's ticker prices nothing.
      {kBC, bc_account,
       Json::array({ticker("BTCUSD_220624", "30000"), ticker("BTCUSD_PERP", "20000.5"),
                    ticker("ETHUSD_PERP", "1500")}),
       R"({"ba-bc.BTCUSD":{"value":"10000.25"},"totalValue":"10000.25"})"},
      {kSpot,
       SpotAccount(Json::array({balance("BTC", "0.01", "0"), balance("ETH", "0", "0"),
                                balance("LTC", "1", "0"), balance("USDT", "100", "5")})),
       Json::array({ticker("BTCUSDT", "20000"), ticker("ETHUSDT", "1500")}),
       R"({"ba-sp.BTCUSDT":{"value":"200"},"totalValue":"305"})"},
  };
  for (const auto& c : cases) {
    Harness h(c.market, c.account);
    h.fake.Handle("GET", h.conf.Ticker, Answer(c.tickers));
    ASSERT_TRUE(h.Start()) << c.market.key;
    auto info = h.b->LoadAccountInfo();
    ASSERT_EQ(info.err(), Error()) << c.market.key;
    EXPECT_EQ(nlohmann::json::parse(info->String()), nlohmann::json::parse(c.expected))
        << info->String();

    h.fake.Handle("GET", h.conf.AccountInfo, Answer(kBadRequest, 400));
    EXPECT_EQ(h.b->LoadAccountInfo().err(), Error::New("status code is 400")) << c.market.key;
  }
  BinanceConf unknown = BinanceUCConf;
  unknown.Exchange = "ba-xx";
  EXPECT_TRUE(
      NewBinance(exchange::Owner{}, unknown)->LoadAccountInfoCall().err().Is(ErrNotSupported));
}

TEST_F(BinanceAccountTest, WithdrawsWithTheGivenNetworkAndTagOnly) {
  Harness h(kSpot, SpotAccount(Json::array()));
  const std::string path = h.conf.Withdraw;
  const Json applied = {{"id", "7213fea8e94b4a5593d507237e5a555b"}};
  h.fake.Handle("POST", path, Answer(applied));
  ASSERT_TRUE(h.Start());
  const std::string password = "withdraw-PASSWORD", code = "CODE-654321";
  struct Case {
    std::string asset, amount, method, tag;
    std::string form;  // the sent form up to recvWindow
  } cases[] = {
      {"USDT", "12.50", "TRX", "", "address=TAddr&amount=12.5&coin=USDT&network=TRX&"},
      {"XRP", "20", "", "12345", "address=TAddr&addressTag=12345&amount=20&coin=XRP&"},
  };
  for (const auto& c : cases) {
    auto done = h.b->Withdraw(c.asset, Decimal::MustParse(c.amount), c.method, password, code,
                              "TAddr", c.tag);
    ASSERT_EQ(done.err(), Error()) << c.asset;
    EXPECT_EQ(done->TxID, "7213fea8e94b4a5593d507237e5a555b");
    EXPECT_EQ(done->Raw.GetString("id"), done->TxID);
    const testkit::Request sent = h.Sent("POST", path).back();
    EXPECT_TRUE(sent.body.starts_with(c.form + "recvWindow=10000&signature=")) << sent.body;
    EXPECT_EQ(sent.Header("X-MBX-APIKEY"), kKey);
  }

  struct Failure {
    testkit::HttpHandler reply;
    std::string error, response;
  } failures[] = {
      {Answer(kBadRequest, 400), "status code is 400", kBadRequest.dump()},
      {testkit::Text("<html>busy</html>"), "json: cannot decode reply <html>busy</html>",
       "<html>busy</html>"},
  };
  for (const auto& f : failures) {
    h.fake.Handle("POST", path, f.reply);
    logs_.Clear();
    auto done = h.b->Withdraw("USDT", Decimal(5), "", password, code, "TAddr", "");
    EXPECT_EQ(done.err(), Error::New(f.error));
    std::string line = LineWith("withdraw fail with");
    EXPECT_TRUE(line.starts_with("ERROR Binance(ba-sp,0,0) withdraw fail with " + f.error +
                                 "\n header:{\"X-MBX-APIKEY\":\"******\"}\n " +
                                 "body:address=TAddr&amount=5&coin=USDT&recvWindow=10000&" +
                                 "signature=******&timestamp="))
        << line;
    EXPECT_TRUE(line.ends_with("\n response:" + f.response)) << line;
  }
  for (const auto& r : h.fake.Requests()) {
    EXPECT_EQ(r.body.find(password), std::string::npos);
    EXPECT_EQ(r.body.find(code), std::string::npos);
  }
  for (const auto& line : logs_.Lines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Contracts, ContractTest, ::testing::Values(kUC, kBC),
                         [](const auto& info) { return info.param.key == "ba-uc" ? "UC" : "BC"; });

}  // namespace
}  // namespace exchange::binance::testing
