// The account side of the Binance connector for the contract markets, and
// the wallet calls the spot connector tests leave out: contract balances and
// holdings, their account-stream events, account figures, order listings and
// withdrawals, against the fake Binance's futures and spot flavours.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <set>

#include "exchange/binance/test_util.h"
#include "exchange/model/errors.h"
#include "exchange/net/http.h"
#include "testkit/binance/fake.h"
#include "testkit/log_capture.h"

namespace exchange::binance::testing {
namespace {

using testkit::WaitFor;

inline constexpr const char* kKey = "apikey-0123456789-PRIVATETAIL";
inline constexpr const char* kSecret = "secret-of-the-account";

Decimal D(std::string_view text) { return Decimal::MustParse(text); }

// One market kind as the tests name it, with the account it starts with.
struct Market {
  std::string key;  // exchange key
  testkit::BinanceMarket kind;
  std::string symbol;     // the exchange's name of the traded market
  std::string unified;    // its name in the system
  std::string quote;      // quote asset of the market
  std::string asset;      // margin asset of the account
  std::string quarterly;  // a dated contract, when the kind lists one
  // The margin wallet, the position (contracts at an entry price) and the
  // last price it is marked at: a losing position, so that the figures of
  // profit, margin and availability all differ.
  std::string wallet, amount, entry, mark;
  // Orders of the tests: quantity, limit price, and the first partial fill.
  std::string qty, price, part;
  // What the account then shows: available margin, and the position's
  // profit at the mark.
  std::string free, upl;
};

void PrintTo(const Market& m, std::ostream* os) { *os << m.key; }

const Market kSpot{"ba-sp",   testkit::BinanceMarket::kSpot,
                   "BTCUSDT", "BTCUSDT",
                   "USDT",    "USDT",
                   "",        "0",
                   "0",       "0",
                   "20000",   "0.01",
                   "19000",   "0.005",
                   "",        ""};
const Market kUC{"ba-uc",   testkit::BinanceMarket::kUsdMargined,
                 "BTCUSDT", "BTCUSDT",
                 "USDT",    "USDT",
                 "",        "1000",
                 "0.5",     "20010",
                 "20000",   "0.02",
                 "20000",   "0.005",
                 "495",     "-5"};
const Market kBC{"ba-bc",
                 testkit::BinanceMarket::kCoinMargined,
                 "BTCUSD_PERP",
                 "BTCUSD",
                 "USD",
                 "BTC",
                 "BTCUSD_220624",
                 "1",
                 "50",
                 "25000",
                 "20000",
                 "2",
                 "20000",
                 "1",
                 "0.93175",
                 "-0.05"};
// The coin-margined account: 1 BTC less the losses at the mark of both
// positions (0.05 and 0.005) and their initial margins at 20x (0.0125 and
// 0.00075).

const BinanceConf& ConfOf(const std::string& key) {
  if (key == "ba-uc") return BinanceUCConf;
  if (key == "ba-bc") return BinanceBCConf;
  return BinanceSpotConf;
}

testkit::FakeBinance::Options FakeOptions(testkit::BinanceMarket kind) {
  testkit::FakeBinance::Options options;
  options.market = kind;
  return options;
}

const Json kBadRequest = {{"code", -1121}, {"msg", "Invalid symbol."}};

// A connector of one market kind whose wallet is started against the fake
// Binance of that kind, with the market's symbols listed and marked.
struct Harness {
  explicit Harness(const Market& m) : market(m), conf(ConfOf(m.key)), fake(FakeOptions(m.kind)) {
    // Coin-margined contracts are whole.
    bool coin = m.kind == testkit::BinanceMarket::kCoinMargined;
    auto listing = [&](const std::string& symbol, const std::string& base) {
      testkit::sim::SymbolListing l{.symbol = symbol, .base = base, .quote = m.quote};
      if (coin) l.step_size = l.min_qty = Decimal(1);
      return l;
    };
    fake.AddSymbol(listing(m.symbol, "BTC"), D(m.mark));
    if (!m.quarterly.empty()) fake.AddSymbol(listing(m.quarterly, "BTC"), D(m.mark));
    fake.Trade(m.symbol, D(m.mark), Decimal(1));
    fake.AddAccount(kKey, kSecret);
    b = Connect(conf, fake.BaseURL(), fake.MarketWs(), fake.NotifyWs());
    b->AddWalletMonitor(monitor);
  }
  ~Harness() { EXPECT_TRUE(b->Stop(ValueMap()).ok()); }

  // The account's wallet and positions, as the market kind starts them
  // (the dated contract's position is never a holding of the system).
  void Seed() {
    fake.SetBalance(kKey, market.asset, D(market.wallet));
    fake.SetPosition(kKey, market.symbol, D(market.amount), D(market.entry));
    if (!market.quarterly.empty()) fake.SetPosition(kKey, market.quarterly, Decimal(3), D("30000"));
  }

  ::testing::AssertionResult Start() {
    Json wallet = {{"wallet", {{"enabled", 1}, {"apikey", kKey}, {"apisec", kSecret}}}};
    if (Error err = b->Start(Options(wallet.dump()))) {
      return ::testing::AssertionFailure() << err.Message();
    }
    if (!WaitFor([&] { return !fake.ListenKey(kKey).empty(); }) || !Stream().WaitOpen(1)) {
      return ::testing::AssertionFailure() << "no account stream";
    }
    // The server sees the connection before the connector has told its
    // monitors; tests count events from here on.
    if (!WaitFor([&] {
          auto events = monitor->Events();
          return std::find(events.begin(), events.end(), "conn_ready") != events.end();
        })) {
      return ::testing::AssertionFailure() << "no conn_ready";
    }
    return ::testing::AssertionSuccess();
  }
  // Every connection of the account stream asks for a key; an account keeps
  // its key while it lives, so the stream's path stays the same.
  testkit::WsEndpoint& Stream() { return fake.UserStream(fake.ListenKey(kKey)); }
  // Waits until the account stream runs on its n-th connection alone.
  bool WaitConnection(int n) {
    return WaitFor([&] { return Stream().Accepted() == n && Stream().Open() == 1; });
  }
  std::vector<testkit::Request> Sent(const std::string& method, const std::string& path) {
    return fake.Requests(method, path);
  }
  Symbol Traded() const { return Symbol(market.key, market.unified); }
  // The last order update the fake pushed for this client id and status.
  nlohmann::json OrderUpdate(const std::string& client, const std::string& status) {
    nlohmann::json found;
    WaitFor([&] {
      for (const auto& e : fake.UserEvents(kKey)) {
        if (e.value("e", "") == "ORDER_TRADE_UPDATE" && e["o"].value("c", "") == client &&
            e["o"].value("X", "") == status) {
          found = e;
        }
      }
      return !found.is_null();
    });
    return found;
  }
  Result<OrderResponsePtr> Place(const std::string& client, const std::string& type,
                                 const std::string& price) {
    auto r = std::make_shared<OrderRequest>();
    r->Symbol = Traded();
    r->Type = type;
    r->Side = "Buy";
    r->ClientOrderID = client;
    r->Quantity = D(market.qty);
    r->Price = D(price);
    return b->PlaceOrder(r);
  }
  // The next call of the path answers this body as it is.
  void Answer(const std::string& method, const std::string& path, const std::string& body,
              int status = 200) {
    testkit::Reply reply;
    reply.status = status;
    reply.body = body;
    fake.venue().failures().FailNext(method, path, reply);
  }

  Market market;
  const BinanceConf& conf;
  testkit::FakeBinance fake;
  std::shared_ptr<Binance> b;
  std::shared_ptr<WalletRecorder> monitor = std::make_shared<WalletRecorder>();
};

// The head of an error line of a signed request, up to its timestamp: the
// key and the signature masked. `params` sort between signature and timestamp.
std::string MaskedHead(const std::string& what, const std::string& params) {
  return what +
         "\n header:{\"X-MBX-APIKEY\":\"******\"}\n body:" + "recvWindow=10000&signature=******&" +
         params + "timestamp=";
}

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
    h_ = std::make_unique<Harness>(GetParam());
    h_->Seed();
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
  EXPECT_EQ(margin.Free, D(m.free));
  EXPECT_EQ(margin.Locked, D(m.wallet) - D(m.free));
  EXPECT_EQ(margin.Volume, D(m.wallet));
  EXPECT_EQ(D(margin.Raw.value("crossWalletBalance", "")), D(m.wallet));

  auto holdings = h_->b->ListHolding(true);
  ASSERT_EQ(holdings.err(), Error());
  std::set<std::string> keys;
  for (const auto& [key, holding] : *holdings) keys.insert(key);
  // Dated contracts of the coin-margined account are not held.
  EXPECT_EQ(keys, (std::set<std::string>{Holding("BOTH")}));
  const auto& both = *holdings->at(Holding("BOTH"));
  EXPECT_EQ(both.Symbol, h_->Traded());
  EXPECT_EQ(both.Position, "BOTH");
  EXPECT_EQ(both.Amount, D(m.amount));
  EXPECT_EQ(both.AvgPrice, D(m.entry));
  EXPECT_EQ(both.Lever, 20);
  EXPECT_EQ(both.Upl, D(m.upl));
  EXPECT_EQ(both.Raw.value("symbol", ""), m.symbol);
  // The base finds them under its own keys.
  EXPECT_EQ(h_->b->LoadHolding("BOTH", h_->Traded(), false), holdings->at(Holding("BOTH")));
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
  // The exchange's own updates: a deposit names the margin asset, a changed
  // position names it and the position.
  size_t before = h_->monitor->Events().size();
  h_->fake.SetBalance(kKey, m.asset, D("150"));
  h_->fake.SetPosition(kKey, m.symbol, D("-0.25"), D(m.entry));
  std::vector<std::string> told = {"balance_updated " + m.asset, "balance_updated " + m.asset,
                                   "holding_updated " + Holding("BOTH")};
  ASSERT_TRUE(WaitFor([&] { return h_->monitor->Events().size() >= before + told.size(); }));
  auto events = h_->monitor->Events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + before, events.end()), told);
  EXPECT_EQ(h_->b->LoadBalance(m.asset, false)->Volume, D("150"));
  EXPECT_EQ(h_->b->LoadHolding("BOTH", h_->Traded(), false)->Amount, D("-0.25"));
  nlohmann::json adjusted = h_->fake.UserEvents(kKey).back();
  EXPECT_EQ(adjusted["a"]["m"], "ADJUSTMENT");
  EXPECT_EQ(logs_.Count("INFO Binance(" + m.key + ",0,0) receive swap account response by " +
                        adjusted.dump()),
            1);

  // Unknown assets and positions come first: nothing is told of them.
  before = h_->monitor->Events().size();
  Json update = {
      {"e", "ACCOUNT_UPDATE"},
      {"E", 1564745798939},
      {"T", 1564745798938},
      {"a",
       {{"m", "ORDER"},
        {"B", Json::array({{{"a", "XRP"}, {"wb", "1"}, {"cw", "1"}, {"bc", "0"}},
                           {{"a", m.asset}, {"wb", "150"}, {"cw", "150"}, {"bc", "0"}}})},
        {"P", Json::array({{{"s", "NOPEUSDT"}, {"pa", "1"}, {"ps", "SHORT"}},
                           {{"s", m.symbol}, {"pa", "-0.25"}, {"ep", m.entry}, {"ps", "BOTH"}},
                           {{"s", m.symbol}, {"pa", "0"}, {"ep", "0"}, {"ps", "LONG"}}})}}}};
  h_->Stream().Push(update.dump());
  told = {"balance_updated " + m.asset, "holding_updated " + Holding("BOTH")};
  ASSERT_TRUE(WaitFor([&] { return h_->monitor->Events().size() >= before + told.size(); }));
  events = h_->monitor->Events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + before, events.end()), told);
  EXPECT_EQ(logs_.Count("INFO Binance(" + m.key + ",0,0) receive swap account response by " +
                        update.dump()),
            1);
  EXPECT_EQ(h_->Stream().Accepted(), 1);
}

TEST_P(ContractTest, FailedListingsAreLoggedMaskedAndKeepTheStream) {
  const Market& m = GetParam();
  struct Case {
    std::function<Error()> call;
    std::string line;
  } cases[] = {
      {[&] { return h_->b->ListBalance(true).err(); }, "list balance fail with"},
      {[&] { return h_->b->ListHolding(true).err(); }, "list holding fail with"},
  };
  for (const auto& c : cases) {
    h_->fake.FailNext("GET", h_->conf.AccountInfo, 400, -1121, "Invalid symbol.");
    logs_.Clear();
    EXPECT_EQ(c.call(), Error::New("status code is 400")) << c.line;
    std::string line = LineWith(c.line);
    EXPECT_TRUE(line.starts_with(
        MaskedHead("ERROR Binance(" + m.key + ",0,0) " + c.line + " status code is 400", "")))
        << line;
    EXPECT_TRUE(line.ends_with("\n response:" + kBadRequest.dump())) << line;
  }

  // An account update that cannot list the account is logged and skipped:
  // the stream stays up, and the next update tells the change.
  size_t before = h_->monitor->Events().size();
  h_->fake.FailNext("GET", h_->conf.AccountInfo, 400, -1121, "Invalid symbol.");
  h_->fake.SetBalance(kKey, m.asset, D("1"));
  ASSERT_TRUE(logs_.Wait("WARN Binance(" + m.key +
                         ",0,0) receive swap account update fail with status code is 400"));
  auto events = h_->monitor->Events();
  for (auto it = events.begin() + before; it != events.end(); ++it) {
    EXPECT_EQ(it->find("balance_updated"), std::string::npos);
  }
  h_->fake.SetBalance(kKey, m.asset, D("2"));
  EXPECT_TRUE(WaitFor([&] {
    auto now = h_->monitor->Events();
    return std::count(now.begin() + before, now.end(), "balance_updated " + m.asset) > 0;
  }));
  EXPECT_EQ(h_->Stream().Accepted(), 1);
}

TEST_P(ContractTest, OrderUpdatesReachTheOrderCacheAndMonitors) {
  const Market& m = GetParam();
  auto c1 = h_->Place("c1", "LIMIT.GTC", m.price);
  ASSERT_EQ(c1.err(), Error());
  EXPECT_EQ((*c1)->Symbol, h_->Traded());
  auto c2 = h_->Place("c2", "LIMIT.GTC", m.price);
  ASSERT_EQ(c2.err(), Error());
  int64_t id1 = std::stoll((*c1)->OrderID), id2 = std::stoll((*c2)->OrderID);
  Decimal part = D(m.part), rest = D(m.qty) - D(m.part);
  struct Step {
    std::function<void()> act;  // what the exchange does
    std::string client, status, event, line, cached_status;
  } steps[] = {
      {[] {}, "c1", "NEW", "order_new c1", "receive pending order notify by", "Pending"},
      {[&] { h_->fake.engine().Fill(id1, part, D(m.price) - Decimal(10)); }, "c1",
       "PARTIALLY_FILLED", "order_partial c1", "receive pending part order notify by", "Partial"},
      {[&] { h_->fake.engine().Fill(id1, rest, D(m.price) - Decimal(20)); }, "c1", "FILLED",
       "order_done c1", "receive done full order notify by", "DoneFull"},
      {[&] { h_->fake.Cancel(id2); }, "c2", "CANCELED", "order_canceled c2",
       "receive canceled order notify by", "Canceled"},
  };
  for (const auto& s : steps) {
    s.act();
    ASSERT_TRUE(h_->monitor->Saw(s.event)) << s.status;
    nlohmann::json event = h_->OrderUpdate(s.client, s.status);
    ASSERT_FALSE(event.is_null()) << s.status;
    EXPECT_EQ(logs_.Count("INFO Binance(" + m.key + ",0,0) " + s.line + " " + event.dump()), 1);
    const nlohmann::json& o = event["o"];
    auto cached = h_->b->base().LoadOrderCache(s.client, o["i"].dump());
    ASSERT_TRUE(cached && cached->Response) << s.status;
    const OrderResponse& r = *cached->Response;
    EXPECT_EQ(r.Status, s.cached_status);
    EXPECT_EQ(r.Symbol, h_->Traded());
    EXPECT_EQ(r.OrderID, o["i"].dump());
    EXPECT_EQ(r.Position, "BOTH");
    EXPECT_EQ(r.Type, "LIMIT.GTC");
    if (s.cached_status == "Partial" || s.cached_status == "DoneFull") {
      EXPECT_EQ(r.ExecutedQty, D(o["z"].get<std::string>())) << s.status;
      EXPECT_EQ(r.AvgPrice, D(o["ap"].get<std::string>())) << s.status;
      // Contracts count their quote as quantity × average price.
      EXPECT_EQ(r.CumQuote, r.ExecutedQty * r.AvgPrice) << s.status;
    }
    EXPECT_EQ(nlohmann::json::parse(r.Raw.Text()), o);
  }
  // The fills moved the position; the exchange told that too.
  EXPECT_TRUE(h_->monitor->Saw("holding_updated " + Holding("BOTH")));
  EXPECT_EQ(h_->Stream().Accepted(), 1);
}

// None of them is a reason to reconnect: the stream's next events would be
// lost in the gap.
TEST_P(ContractTest, BadOrderUpdatesAreLoggedAndSkipped) {
  const Market& m = GetParam();
  auto placed = h_->Place("c1", "LIMIT.GTC", m.price);
  ASSERT_EQ(placed.err(), Error());
  const std::string id = (*placed)->OrderID;
  ASSERT_TRUE(h_->monitor->Saw("order_new c1"));
  // Variations of the exchange's own update of the order.
  Json update = Json::parse(h_->OrderUpdate("c1", "NEW").dump());
  auto changed = [&](const char* member, const Json& value) {
    Json out = update;
    out["o"][member] = value;
    return out;
  };
  Json no_order = {{"e", "ORDER_TRADE_UPDATE"}, {"E", 1568879465651}};
  Json other = changed("i", 999);
  other["o"]["c"] = "other";
  struct Case {
    Json message;
    std::string line;
    int connections;  // of the stream after the message
  } cases[] = {
      // No order at all: ignored; the next message shows it was handled.
      {no_order, "", 1},
      {other, "WARN Binance(" + m.key + ",0,0) receive not cache order notify by ", 1},
      {changed("i", id), "receive order notify parse to struct fail with ", 1},
      {changed("X", "NEW_INSURANCE"),
       "WARN Binance(" + m.key + ",0,0) receive unknow order notify by ", 1},
  };
  for (const auto& c : cases) {
    h_->Stream().Push(c.message.dump());
    if (!c.line.empty()) {
      EXPECT_TRUE(logs_.Wait(c.line + (c.line.ends_with("by ") ? c.message.dump() : ""))) << c.line;
    }
    ASSERT_TRUE(h_->WaitConnection(c.connections)) << c.message.dump();
  }
  EXPECT_EQ(logs_.Count("receive order notify parse to struct fail with"), 1);
  EXPECT_EQ(h_->b->base().LoadOrderCache("c1", id)->Response->Status, "Pending");
  EXPECT_EQ(h_->Stream().Accepted(), 1);
  auto events = h_->monitor->Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "order_new other"), 0);
}

TEST_P(ContractTest, ListsOrdersOpenOrAll) {
  const Market& m = GetParam();
  // Three orders on the exchange: working, partly filled and filled.
  std::vector<int64_t> ids;
  for (const char* client : {"a", "b", "c"}) {
    auto placed = h_->Place(client, "LIMIT.GTC", m.price);
    ASSERT_EQ(placed.err(), Error()) << client;
    ids.push_back(std::stoll((*placed)->OrderID));
  }
  ASSERT_TRUE(h_->fake.Fill(ids[1], D(m.part)));
  ASSERT_TRUE(h_->fake.Fill(ids[2], D(m.qty)));
  struct Case {
    bool open_only;
    std::function<void(const std::string& path)> answer;  // none: the exchange's own
    std::vector<std::string> statuses;
    std::string error, line, response;
  } cases[] = {
      {true, nullptr, {"Pending", "Partial"}, "", "", ""},
      {false, nullptr, {"Pending", "Partial", "DoneFull"}, "", "", ""},
      // The first order that does not convert ends the list.
      {false,
       [&](const std::string& path) {
         auto listed = h_->b->ListOrder(h_->Traded(), false, 10);  // the exchange's own list
         ASSERT_EQ(listed.err(), Error());
         Json orders = Json::array();
         for (const auto& order : listed.value()) orders.push_back(order->Raw.Parse());
         orders[1]["status"] = "REJECTED";
         h_->Answer("GET", path, orders.dump());
       },
       {"Pending"},
       "as response status REJECTED is not supported",
       "",
       ""},
      {true,
       [&](const std::string& path) {
         h_->fake.FailNext("GET", path, 400, -1121, "Invalid symbol.");
       },
       {},
       "status code is 400",
       "list open order order fail with",
       kBadRequest.dump()},
      {false,
       [&](const std::string& path) {
         h_->fake.FailNext("GET", path, 400, -1121, "Invalid symbol.");
       },
       {},
       "status code is 400",
       "list all order order fail with",
       kBadRequest.dump()},
      {false,
       [&](const std::string& path) { h_->Answer("GET", path, kBadRequest.dump()); },
       {},
       "json: orders are not a list: " + kBadRequest.dump(),
       "list all order fail with",
       kBadRequest.dump()},
  };
  for (const auto& c : cases) {
    const std::string& path = c.open_only ? h_->conf.OpenOrders : h_->conf.AllOrders;
    if (c.answer) c.answer(path);
    logs_.Clear();
    auto listed = h_->b->ListOrder(h_->Traded(), c.open_only, 10);
    EXPECT_EQ(listed.err().ok() ? "" : listed.err().Message(), c.error) << c.line;
    std::vector<std::string> statuses;
    for (const auto& order : listed.value()) {
      EXPECT_EQ(order->Symbol, h_->Traded());
      statuses.push_back(order->Status);
    }
    EXPECT_EQ(statuses, c.statuses) << c.error;
    const testkit::Request sent = h_->Sent("GET", path).back();
    EXPECT_EQ(sent.Param("symbol"), m.symbol);
    EXPECT_FALSE(testkit::Form(sent.query).Has("limit"));
    if (c.line.empty()) continue;
    std::string line = LineWith(c.line);
    EXPECT_TRUE(line.starts_with(MaskedHead(
        "ERROR Binance(" + m.key + ",0,0) " + c.line + " " + c.error, "symbol=" + m.symbol + "&")))
        << line;
    EXPECT_TRUE(line.ends_with("\n response:" + c.response)) << line;
  }
  EXPECT_EQ(h_->b->ListOrder(Symbol(m.key, "NOPE"), true, 0).err(),
            Error::New("symbol " + m.key + ".NOPE is not found"));
}

// Account figures: the USDT-margined account's own figures; the value of
// the others' balances priced by the bid of their market in the quote asset.
TEST_F(BinanceAccountTest, AccountFiguresPerMarketKind) {
  struct Case {
    Market market;
    std::function<void(testkit::FakeBinance&)> seed;
    std::string expected;
  } cases[] = {
      {kUC, [](testkit::FakeBinance& ex) { ex.SetBalance(kKey, "USDT", D("23.72469206")); },
       R"({"feeTier":0,"canTrade":true,"canDeposit":true,"canWithdraw":true,)"
       R"("updateTime":1658800000000,"totalInitialMargin":"0.00000000",)"
       R"("totalMaintMargin":"0.00000000","totalWalletBalance":"23.72469206",)"
       R"("totalUnrealizedProfit":"0.00000000","totalMarginBalance":"23.72469206",)"
       R"("totalPositionInitialMargin":"0.00000000","totalOpenOrderInitialMargin":"0.00000000",)"
       R"("totalCrossWalletBalance":"23.72469206","totalCrossUnPnl":"0.00000000",)"
       R"("availableBalance":"23.72469206","maxWithdrawAmount":"23.72469206",)"
       R"("totalValue":"23.72469206"})"},
      // A zero balance is dropped even with a market; one without a market
      // adds nothing; the dated contract's ticker prices nothing.
      {kBC,
       [](testkit::FakeBinance& ex) {
         ex.AddSymbol({.symbol = "ETHUSD_PERP", .base = "ETH", .quote = "USD"}, D("1500"));
         ex.SetQuote("BTCUSD_220624", D("30000"), D("1"), D("30001"), D("1"));
         ex.SetQuote("BTCUSD_PERP", D("20000.5"), D("1"), D("20001"), D("1"));
         ex.SetQuote("ETHUSD_PERP", D("1500"), D("1"), D("1501"), D("1"));
         ex.SetBalance(kKey, "BTC", D("0.5"));
         ex.SetBalance(kKey, "ETH", D("0"));
         ex.SetBalance(kKey, "XRP", D("10"));
       },
       R"({"ba-bc.BTCUSD":{"value":"10000.25"},"totalValue":"10000.25"})"},
      {kSpot,
       [](testkit::FakeBinance& ex) {
         ex.AddSymbol({.symbol = "ETHUSDT", .base = "ETH", .quote = "USDT"}, D("1500"));
         ex.SetQuote("BTCUSDT", D("20000"), D("1"), D("20001"), D("1"));
         ex.SetQuote("ETHUSDT", D("1500"), D("1"), D("1501"), D("1"));
         ex.SetBalance(kKey, "BTC", D("0.01"));
         ex.SetBalance(kKey, "ETH", D("0"));
         ex.SetBalance(kKey, "LTC", D("1"));
         ex.SetBalance(kKey, "USDT", D("100"), D("5"));
       },
       R"({"ba-sp.BTCUSDT":{"value":"200"},"totalValue":"305"})"},
  };
  for (const auto& c : cases) {
    Harness h(c.market);
    c.seed(h.fake);
    ASSERT_TRUE(h.Start()) << c.market.key;
    auto info = h.b->LoadAccountInfo();
    ASSERT_EQ(info.err(), Error()) << c.market.key;
    EXPECT_EQ(nlohmann::json::parse(info->String()), nlohmann::json::parse(c.expected))
        << info->String();

    h.fake.FailNext("GET", h.conf.AccountInfo, 400, -1121, "Invalid symbol.");
    EXPECT_EQ(h.b->LoadAccountInfo().err(), Error::New("status code is 400")) << c.market.key;
  }
  BinanceConf unknown = BinanceUCConf;
  unknown.Exchange = "ba-xx";
  EXPECT_TRUE(
      NewBinance(exchange::Owner{}, unknown)->LoadAccountInfoCall().err().Is(ErrNotSupported));
}

TEST_F(BinanceAccountTest, WithdrawsWithTheGivenNetworkAndTagOnly) {
  Harness h(kSpot);
  h.fake.SetBalance(kKey, "USDT", D("100"));
  h.fake.SetBalance(kKey, "XRP", D("50"));
  const std::string path = h.conf.Withdraw;
  ASSERT_TRUE(h.Start());
  const std::string password = "withdraw-PASSWORD", code = "CODE-654321";
  struct Case {
    std::string asset, amount, method, tag;
    std::string form;  // the sent form up to recvWindow
    std::string left;  // on the exchange afterwards
  } cases[] = {
      {"USDT", "12.50", "TRX", "", "address=TAddr&amount=12.5&coin=USDT&network=TRX&", "87.5"},
      {"XRP", "20", "", "12345", "address=TAddr&addressTag=12345&amount=20&coin=XRP&", "30"},
  };
  for (const auto& c : cases) {
    auto done = h.b->Withdraw(c.asset, Decimal::MustParse(c.amount), c.method, password, code,
                              "TAddr", c.tag);
    ASSERT_EQ(done.err(), Error()) << c.asset;
    EXPECT_EQ(done->TxID, "withdraw1658800000000");
    EXPECT_EQ(done->Raw.GetString("id"), done->TxID);
    EXPECT_EQ(h.fake.engine().Balances(kKey).at(c.asset).free, D(c.left));
    const testkit::Request sent = h.Sent("POST", path).back();
    EXPECT_TRUE(sent.body.starts_with(c.form + "recvWindow=10000&signature=")) << sent.body;
    EXPECT_EQ(sent.Header("X-MBX-APIKEY"), kKey);
  }

  struct Failure {
    std::function<void()> answer;
    std::string error, response;
  } failures[] = {
      {[&] { h.fake.FailNext("POST", path, 400, -1121, "Invalid symbol."); }, "status code is 400",
       kBadRequest.dump()},
      {[&] { h.Answer("POST", path, "<html>busy</html>"); },
       "json: cannot decode reply <html>busy</html>", "<html>busy</html>"},
  };
  for (const auto& f : failures) {
    f.answer();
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

  // The exchange executes a withdrawal and the kept-alive connection drops
  // before its answer: it is never sent again, and the caller is told the
  // outcome is unknown, not that it failed.
  for (bool drop : {true, false}) {
    testkit::Reply lost;
    lost.drop = drop;
    if (!drop) {
      lost.status = 502;
      lost.body = "Bad Gateway";
    }
    size_t posts = h.Sent("POST", path).size();
    Decimal before = h.fake.engine().Balances(kKey).at("USDT").free;
    h.fake.venue().failures().LoseAnswerNext("POST", path, lost);
    auto done = h.b->Withdraw("USDT", Decimal(5), "", password, code, "TAddr", "");
    ASSERT_FALSE(done.ok()) << drop;
    EXPECT_TRUE(done.err().Is(ErrOutcomeUnknown)) << done.err().Message();
    EXPECT_EQ(h.Sent("POST", path).size(), posts + 1);
    EXPECT_EQ(h.fake.engine().Balances(kKey).at("USDT").free, before - Decimal(5));
  }
  for (const auto& r : h.fake.Requests()) {
    EXPECT_EQ(r.body.find(password), std::string::npos);
    EXPECT_EQ(r.body.find(code), std::string::npos);
  }
  for (const auto& line : logs_.Lines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
}

// A wallet whose start fails leaves nothing running: no account stream, no
// listen-key renewals; the next start begins afresh and succeeds.
TEST_F(BinanceAccountTest, AFailedWalletStartIsRolledBack) {
  Harness h(kSpot);
  h.fake.SetBalance(kKey, "USDT", D("100"));
  testkit::Reply unavailable;
  unavailable.status = 503;
  unavailable.body = "busy";
  struct Case {
    const char* what;
    std::function<void()> fail;
  } cases[] = {
      {"server time",
       [&] { h.fake.venue().failures().FailNext("GET", h.conf.Time, unavailable, 5); }},
      {"balances",
       [&] { h.fake.FailNext("GET", h.conf.AccountInfo, 400, -1022, "Signature is not valid."); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.fail();
    Json wallet = {{"wallet", {{"enabled", 1}, {"apikey", kKey}, {"apisec", kSecret}}}};
    ASSERT_FALSE(h.b->Start(Options(wallet.dump())).ok());
    // Whatever connection the start opened is closed again.
    const std::string key = h.fake.ListenKey(kKey);
    if (!key.empty()) {
      EXPECT_TRUE(WaitFor([&] { return h.fake.UserStream(key).Open() == 0; }));
    }
  }
  // A keeper left over from a failed start would show as a second connection.
  ASSERT_TRUE(h.Start());
  EXPECT_TRUE(h.WaitConnection(h.Stream().Accepted()));
  ASSERT_TRUE(h.b->LoadBalance("USDT", false));
  EXPECT_EQ(h.b->LoadBalance("USDT", false)->Free, D("100"));
}

INSTANTIATE_TEST_SUITE_P(Contracts, ContractTest, ::testing::Values(kUC, kBC),
                         [](const auto& info) { return info.param.key == "ba-uc" ? "UC" : "BC"; });

}  // namespace
}  // namespace exchange::binance::testing
