// Tests of the wallet half of the base: the order cache with its stream
// updates and purge, balances and holdings, the clean-up orders, the wallet
// monitors and "not supported" without wallet hooks.
#include <gtest/gtest.h>

#include <algorithm>

#include "exchange/base/base.h"
#include "exchange/base/base_fakes_test.h"
#include "exchange/base/stream_kit.h"
#include "exchange/base/symbol.h"
#include "exchange/model/errors.h"
#include "exchange/net/http.h"
#include "testkit/log_capture.h"
#include "testkit/server.h"

namespace exchange::base {
namespace {

using namespace std::chrono_literals;
using testing::FakeWallet;
using testing::WalletRecorder;

const Symbol kBTC{"ok-sp", "BTCUSDT"};

std::string Text(const Error& err) { return err.ok() ? "" : err.Message(); }

OrderRequestPtr Request(const std::string& client_id) {
  auto r = std::make_shared<OrderRequest>();
  r->Symbol = kBTC;
  r->ClientOrderID = client_id;
  return r;
}

OrderResponsePtr Update(const std::string& client_id, const std::string& order_id,
                        const std::string& status) {
  auto r = std::make_shared<OrderResponse>();
  r->Symbol = kBTC;
  r->ClientOrderID = client_id;
  r->OrderID = order_id;
  r->Status = status;
  return r;
}

struct WalletFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Base> base = NewBase(Owner{0, 0, "ok-sp"}, clock);
  FakeWallet hooks;
  std::shared_ptr<WalletRecorder> monitor = std::make_shared<WalletRecorder>();

  void SetUp() override {
    base->SetupWallet(&hooks, nullptr);
    base->AddWalletMonitor(monitor);
  }
};

TEST_F(WalletFixture, PlaceOrderFilesBothIdsAndStreamUpdatesReachMonitors) {
  EXPECT_EQ(Text(base->PlaceOrder(Request("")).err()), "clientOrderID is required");
  auto placed = base->PlaceOrder(Request("A"));
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ((*placed)->OrderID, "42");
  ASSERT_TRUE(base->LoadOrderCache("A", "").has_value());
  auto by_id = base->LoadOrderCache("", "42");
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->Response, *placed);

  auto filled = Update("A", "42", "DoneFull");
  ASSERT_TRUE(base->ReceiveOrder("order_done", filled).ok());
  EXPECT_EQ(base->LoadOrderCache("A", "")->Response, filled);
  EXPECT_EQ(*base->QueryOrder(kBTC, "A", "42", false), filled);
  EXPECT_EQ(monitor->Events(), std::vector<std::string>{"order_done A 42"});

  // Without sync only the order id counts; with sync the exchange answers.
  EXPECT_EQ(Text(base->QueryOrder(kBTC, "A", "", false).err()), "order cache is not exists by ");
  EXPECT_EQ(hooks.queries, 0);
  EXPECT_TRUE(base->QueryOrder(kBTC, "A", "", true).ok());
  EXPECT_EQ(hooks.queries, 1);
}

TEST_F(WalletFixture, FailedPlacementAndForeignOrders) {
  hooks.place = [](const OrderRequestPtr&) { return Result<OrderResponsePtr>(ErrTemp); };
  EXPECT_TRUE(base->PlaceOrder(Request("B")).err().Is(ErrTemp));
  EXPECT_FALSE(base->LoadOrderCache("B", "").has_value());
  EXPECT_EQ(Text(base->ReceiveOrder("order_new", Update("B", "43", "Pending"))),
            "order cache is not exist by 43");
  EXPECT_EQ(Text(base->ReceiveOrder("order_new", Update("", "99", "Pending"))),
            "order cache is not exist by 99");
  EXPECT_TRUE(monitor->Events().empty());
}

// A placement or cancel the exchange may have executed is resolved by a
// query before the caller hears of it.
TEST_F(WalletFixture, UnknownOutcomesAreResolvedByQueryingTheOrder) {
  base->ResolvePause = std::chrono::milliseconds(1);
  const Error unknown = Error::Wrap(ErrOutcomeUnknown, "status code is 502");
  hooks.place = [&](const OrderRequestPtr&) { return Result<OrderResponsePtr>(unknown); };
  const Error absent = Error::Wrap(ErrNotFound, "Order does not exist.");
  struct Case {
    const char* name;
    std::function<Result<OrderResponsePtr>()> answer;
    bool placed;   // the caller gets the order
    bool unknown;  // the caller is told the outcome is still unknown
    bool filed;    // the order stays in the cache for late stream events
  };
  const Case cases[] = {
      {"found", [&] { return Result<OrderResponsePtr>(Update("D", "45", "Pending")); }, true, false,
       true},
      {"absent", [&] { return Result<OrderResponsePtr>(absent); }, false, false, true},
      {"query fails", [&] { return Result<OrderResponsePtr>(ErrTemp); }, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks.queries = 0;
    std::string asked;
    hooks.query = [&](const std::string& client_id, const std::string&) {
      asked = client_id;
      return c.answer();
    };
    auto placed = base->PlaceOrder(Request("D"));
    EXPECT_EQ(placed.ok(), c.placed) << Text(placed.err());
    EXPECT_EQ(asked, "D");
    if (!c.placed) {
      EXPECT_EQ(placed.err().Is(ErrOutcomeUnknown), c.unknown);
      EXPECT_NE(Text(placed.err()).find("status code is 502"), std::string::npos);
      EXPECT_EQ(hooks.queries, base->ResolveAttempts);
    }
    EXPECT_EQ(base->LoadOrderCache("D", "").has_value(), c.filed);
  }
  // The still unknown order's fill reaches the worker.
  ASSERT_TRUE(base->ReceiveOrder("order_done", Update("D", "46", "DoneFull")).ok());
  EXPECT_EQ(monitor->Events().back(), "order_done D 46");

  hooks.cancel = [&](const std::string&) { return Result<OrderResponsePtr>(unknown); };
  hooks.query = [&](const std::string&, const std::string& order_id) {
    return Result<OrderResponsePtr>(Update("D", order_id, "Canceled"));
  };
  auto canceled = base->CancelOrder(kBTC, "D", "46");
  ASSERT_TRUE(canceled.ok()) << Text(canceled.err());
  EXPECT_EQ((*canceled)->Status, "Canceled");
}

TEST_F(WalletFixture, StreamUpdateOvertakesPlacement) {
  auto filled = Update("C", "44", "DoneFull");
  hooks.place = [&](const OrderRequestPtr&) {
    // The account stream reports the fill before the REST answer returns.
    EXPECT_TRUE(base->ReceiveOrder("order_done", filled).ok());
    return Result<OrderResponsePtr>(OrderResponsePtr(Update("C", "44", "Pending")));
  };
  auto placed = base->PlaceOrder(Request("C"));
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_EQ(*base->QueryOrder(kBTC, "C", "44", false), filled);
  EXPECT_EQ(monitor->Events(), std::vector<std::string>{"order_done C 44"});
}

// A resting order's fill must find its record however long it rested: only
// orders that can change no more expire.
TEST_F(WalletFixture, OnlyFinishedOrdersArePurgedAfterKeepTime) {
  hooks.place = [](const OrderRequestPtr& r) {
    const std::string id = r->ClientOrderID == "done"      ? "42"
                           : r->ClientOrderID == "resting" ? "50"
                                                           : "51";
    return Result<OrderResponsePtr>(OrderResponsePtr(Update(r->ClientOrderID, id, "")));
  };
  for (const char* client : {"done", "resting", "young"}) {
    ASSERT_TRUE(base->PlaceOrder(Request(client)).ok()) << client;
  }
  ASSERT_TRUE(base->ReceiveOrder("order_done", Update("done", "42", "DoneFull")).ok());
  ASSERT_TRUE(base->ReceiveOrder("order_new", Update("resting", "50", "Pending")).ok());
  clock->Advance(5h);
  ASSERT_TRUE(base->ReceiveOrder("order_new", Update("young", "51", "Pending")).ok());
  clock->Advance(1h + 1min);
  ASSERT_TRUE(base->ReceiveOrder("order_partial", Update("young", "51", "Partial")).ok());
  EXPECT_FALSE(base->LoadOrderCache("done", "42").has_value());
  EXPECT_TRUE(base->LoadOrderCache("resting", "50").has_value());
  EXPECT_EQ(Text(base->ReceiveOrder("order_done", Update("done", "42", "DoneFull"))),
            "order cache is not exist by 42");
  clock->Advance(72h);
  ASSERT_TRUE(base->ReceiveOrder("order_done", Update("resting", "50", "DoneFull")).ok());
  EXPECT_EQ(monitor->Events().back(), "order_done resting 50");
}

// A stream event and a repair read of one state, or a late event of an
// earlier state, reach the monitors once or not at all.
TEST_F(WalletFixture, EachOrderStateIsToldOnce) {
  ASSERT_TRUE(base->PlaceOrder(Request("A")).ok());  // order id 42
  struct Step {
    const char* status;
    const char* filled;
    bool told;
  } steps[] = {
      {"Pending", "0", true},    {"Pending", "0", false},   {"Partial", "0.4", true},
      {"Pending", "0", false},   {"Partial", "0.4", false}, {"Partial", "0.3", false},
      {"Partial", "0.7", true},  {"DoneFull", "1", true},   {"DoneFull", "1", false},
      {"Partial", "0.7", false}, {"Canceled", "1", false},
  };
  for (const Step& s : steps) {
    auto update = std::const_pointer_cast<OrderResponse>(Update("A", "42", s.status));
    update->ExecutedQty = Decimal::MustParse(s.filled);
    size_t before = monitor->Events().size();
    ASSERT_TRUE(base->ReceiveOrder(std::string(OrderEventOf(s.status)), update).ok());
    EXPECT_EQ(monitor->Events().size(), before + (s.told ? 1 : 0)) << s.status << " " << s.filled;
  }
  EXPECT_EQ(base->LoadOrderCache("A", "42")->Response->Status, "DoneFull");
}

// What the exchange did while the account stream was down reaches the
// monitors through the repair, once; a second repair of the same state
// tells nothing.
TEST_F(WalletFixture, RepairTellsWhatChangedWhileTheStreamWasDown) {
  base->ResolvePause = 1ms;
  auto balance = [](const char* asset, const char* free) {
    auto b = std::make_shared<Balance>();
    b->Asset = asset;
    b->Free = b->Volume = Decimal::MustParse(free);
    return BalancePtr(b);
  };
  auto holding = [](const char* amount, const char* upl) {
    auto h = std::make_shared<Holding>();
    h->Symbol = kBTC;
    h->Position = "BOTH";
    h->Amount = Decimal::MustParse(amount);
    h->Upl = Decimal::MustParse(upl);
    return HoldingPtr(h);
  };
  base->ReceiveBalance(balance("USDT", "100"));
  base->ReceiveBalance(balance("ETH", "2"));
  base->ReceiveHolding(holding("1", "5"));
  hooks.place = [](const OrderRequestPtr& r) -> Result<OrderResponsePtr> {
    if (r->ClientOrderID == "lost") return Error::Wrap(ErrOutcomeUnknown, "status code is 502");
    return OrderResponsePtr(Update(r->ClientOrderID, r->ClientOrderID == "open" ? "1" : "2", ""));
  };
  hooks.query = [](const std::string&, const std::string&) {
    return Result<OrderResponsePtr>(ErrTemp);
  };
  for (const char* client : {"open", "filled", "lost"}) (void)base->PlaceOrder(Request(client));
  ASSERT_TRUE(base->ReceiveOrder("order_new", Update("open", "1", "Pending")).ok());
  ASSERT_TRUE(base->ReceiveOrder("order_new", Update("filled", "2", "Pending")).ok());

  // The exchange now: USDT spent, BTC bought, the holding's profit moved,
  // "open" still open, "filled" filled, "lost" placed after all.
  hooks.balances = BalanceMap{{"USDT", balance("USDT", "80")},
                              {"ETH", balance("ETH", "2")},
                              {"BTC", balance("BTC", "0.001")}};
  hooks.holdings = HoldingMap{{"BOTH.ok-sp.BTCUSDT", holding("1", "7")}};
  hooks.open_orders = std::vector<OrderResponsePtr>{Update("open", "1", "Pending")};
  std::vector<std::string> asked;
  hooks.query = [&](const std::string& client_id, const std::string& order_id) {
    asked.push_back(client_id + "/" + order_id);
    auto r = std::const_pointer_cast<OrderResponse>(
        Update(client_id, client_id == "filled" ? "2" : "3",
               client_id == "filled" ? "DoneFull" : "Pending"));
    if (client_id == "filled") r->ExecutedQty = Decimal(1);
    return Result<OrderResponsePtr>(OrderResponsePtr(r));
  };
  {
    std::lock_guard<std::mutex> guard(monitor->lock);
    monitor->events.clear();
  }
  base->RepairWallet();
  auto told = monitor->Events();
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"balance_updated BTC", "balance_updated USDT",
                                            "order_done filled 2", "order_new lost 3"}));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"filled/2", "lost/"}));
  EXPECT_EQ(base->LoadOrderCache("lost", "3")->Response->OrderID, "3");

  {
    std::lock_guard<std::mutex> guard(monitor->lock);
    monitor->events.clear();
  }
  base->RepairWallet();
  EXPECT_TRUE(monitor->Events().empty());
}

// An account stream tells "conn_ready" after every connection (after the
// repair, which every connection but the first runs) and "conn_closed" when
// a ready connection ends.
TEST_F(WalletFixture, AccountStreamTellsReadyAndClosedAndRepairsAfterReconnects) {
  testkit::FakeServer ex;
  auto& ws = ex.Ws("/ws");
  StreamKit kit(*base, "Fake");
  auto keeper =
      NewStreamKeeper<JsonEventValue>({.url = ex.WsUrl("/ws"), .owner_type = "acct"},
                                      [](std::string_view, JsonEventValue&) { return Error(); });
  keeper->ConnDelay = 10ms;
  kit.WatchAccount(*keeper);
  auto usdt = std::make_shared<Balance>();
  usdt->Asset = "USDT";
  usdt->Free = Decimal(1);
  hooks.balances = BalanceMap{{"USDT", usdt}};
  base->SetupWallet(&hooks, keeper);
  ASSERT_TRUE(testkit::WaitFor([&] { return monitor->Events().size() == 1; }));
  EXPECT_EQ(hooks.balance_lists, 0);  // the wallet start reads the account itself

  // The client may be ready before the server has filed the connection it
  // accepted; a drop before that would cut nothing.
  ASSERT_TRUE(ws.WaitOpen(1));
  ws.Drop();
  ASSERT_TRUE(testkit::WaitFor([&] { return monitor->Events().size() == 4; }));
  base->StopWallet();
  EXPECT_EQ(monitor->Events(),
            (std::vector<std::string>{"conn_ready acct,0,0", "conn_closed acct,0,0",
                                      "balance_updated USDT", "conn_ready acct,0,0",
                                      "conn_closed acct,0,0"}));
  EXPECT_EQ(hooks.balance_lists, 1);
}

TEST_F(WalletFixture, ClearOrderCancelsOpenOrdersUntilFirstFailure) {
  hooks.open_orders = std::vector<OrderResponsePtr>{Update("a", "1", ""), Update("b", "2", ""),
                                                    Update("c", "3", "")};
  std::vector<std::string> canceled;
  hooks.cancel = [&](const std::string& id) -> Result<OrderResponsePtr> {
    canceled.push_back(id);
    if (id == "2") return Error::New("cancel refused");
    return OrderResponsePtr();
  };
  EXPECT_EQ(Text(base->ClearOrder(kBTC)), "cancel refused");
  EXPECT_EQ(canceled, (std::vector<std::string>{"1", "2"}));
}

TEST_F(WalletFixture, BalancesAndHoldingsCacheAndSync) {
  auto usdt = std::make_shared<Balance>();
  usdt->Asset = "USDT";
  usdt->Free = Decimal(5);
  hooks.balances = BalanceMap{{"USDT", usdt}};
  EXPECT_EQ(base->ListBalance(false)->size(), 1u);  // always asks the exchange
  EXPECT_EQ(hooks.balance_lists, 1);
  EXPECT_EQ(base->LoadBalance("USDT", false), usdt);
  EXPECT_EQ(hooks.balance_lists, 1);
  EXPECT_EQ(base->LoadBalance("USDT", true), usdt);
  EXPECT_EQ(hooks.balance_lists, 2);

  auto streamed = std::make_shared<Balance>();
  streamed->Asset = "BTC";
  base->ReceiveBalance(streamed);
  EXPECT_EQ(base->LoadBalance("BTC", false), streamed);

  auto holding = std::make_shared<Holding>();
  holding->Symbol = kBTC;
  holding->Position = "LONG";
  base->ReceiveHolding(holding);
  EXPECT_EQ(base->LoadHolding("LONG", kBTC, false), holding);
  EXPECT_EQ(monitor->Events(), (std::vector<std::string>{"balance_updated BTC",
                                                         "holding_updated LONG ok-sp.BTCUSDT"}));

  testkit::LogCapture logs;
  hooks.balances = ErrTemp;
  hooks.holdings = ErrTemp;
  EXPECT_EQ(base->LoadBalance("ETH", false), nullptr);
  EXPECT_EQ(base->LoadHolding("SHORT", kBTC, true), nullptr);
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"WARN Base(ok-sp,0,0) list balance fail with temp error",
                                      "WARN Base(ok-sp,0,0) list holding fail with temp error"}));
}

// Rounds quantities down to 0.001 and accepts orders worth at least 10 USDT.
struct SpotInfo : SymbolInfoImpl {
  Decimal RoundBaseFloor(const Decimal& v) const override { return v.RoundFloor(3); }
  bool CanPlace(const Decimal& invest, const Decimal&, const Decimal&) const override {
    return invest >= Decimal(10);
  }
};

BalancePtr Free(const std::string& asset, const char* free) {
  auto b = std::make_shared<Balance>();
  b->Asset = asset;
  b->Free = Decimal::MustParse(free);
  return b;
}

TEST_F(WalletFixture, ClearBalanceSellsWhatCanBeSold) {
  // The wallet type is "ok-sp": markets of other exchanges do not count.
  for (const char* name : {"AAAUSDT", "BBBUSDT", "CCCUSDT"}) {
    auto info = std::make_shared<SpotInfo>();
    base->CacheSymbol({{Symbol("ok-sp", name).String(), info}});
  }
  base->SetupTicker(nullptr, nullptr);
  hooks.balances = BalanceMap{
      {"AAA", Free("AAA", "2.0009")},  // sold: 2.000
      {"BBB", Free("BBB", "0.0004")},  // rounds to zero
      {"CCC", Free("CCC", "1")},       // no ticker: invest 0, refused
      {"DDD", Free("DDD", "9")},       // no market
      {"USDT", Free("USDT", "100")},
  };
  EXPECT_TRUE(base->ClearBalance({}).ok());
  // Without a ticker nothing is worth enough; with one AAA is sold.
  EXPECT_TRUE(hooks.Placed().empty());

  testing::FakeMarket market;
  market.list_tickers = [](std::span<const Symbol> symbols) {
    TickerMap out;
    for (const auto& s : symbols) out[s.String()] = testing::MakeTicker(s, 20);
    return out;
  };
  base->SetupTicker(&market, nullptr);
  testkit::LogCapture logs;
  const std::string only_aaa_and_ddd[] = {"AAA", "DDD"};
  EXPECT_TRUE(base->ClearBalance(only_aaa_and_ddd).ok());
  auto placed = hooks.Placed();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0]->Symbol, Symbol("ok-sp", "AAAUSDT"));
  EXPECT_EQ(placed[0]->Type, "MARKET");
  EXPECT_EQ(placed[0]->Side, "Sell");
  EXPECT_EQ(placed[0]->Quantity, Decimal::MustParse("2"));
  EXPECT_EQ(placed[0]->ClientOrderID.size(), 15u);
  EXPECT_EQ(logs.Count("INFO Base(ok-sp,0,0) clear balance success with {\"asset\""), 1);

  hooks.place = [](const OrderRequestPtr&) { return Result<OrderResponsePtr>(ErrTemp); };
  EXPECT_TRUE(base->ClearBalance({}).ok());  // single failures are only logged
  EXPECT_EQ(logs.Count("WARN Base(ok-sp,0,0) clear balance fail with temp error, balance is {"),
            2);  // AAA and CCC, now that both have a ticker
  hooks.balances = ErrTemp;
  EXPECT_TRUE(base->ClearBalance({}).Is(ErrTemp));
}

HoldingPtr Position(const std::string& name, const char* position, const char* amount) {
  auto h = std::make_shared<Holding>();
  h->Symbol = Symbol("ok-uc", name);
  h->Position = position;
  h->Amount = Decimal::MustParse(amount);
  h->Lever = 5;
  return h;
}

TEST_F(WalletFixture, ClearHoldingClosesPositions) {
  std::map<std::string, HoldingPtr> holdings;
  for (const auto& h : {Position("AUSDT", "LONG", "2"), Position("BUSDT", "BOTH", "-3"),
                        Position("CUSDT", "SHORT", "0"), Position("DUSDT", "SHORT", "4"),
                        Position("EUSDT", "BOTH", "1.5")}) {
    holdings[UniqueHoldingKey(h->Position, h->Symbol)] = h;
  }
  hooks.holdings = holdings;
  const Symbol some[] = {Symbol("ok-uc", "AUSDT"), Symbol("ok-uc", "BUSDT"),
                         Symbol("ok-uc", "CUSDT")};
  ASSERT_TRUE(base->ClearHolding(some).ok());
  auto placed = hooks.Placed();
  ASSERT_EQ(placed.size(), 2u);
  std::map<std::string, std::string> orders;
  for (const auto& o : placed) {
    EXPECT_EQ(o->Type, "MARKET");
    EXPECT_EQ(o->Offset, "CLOSE");
    EXPECT_EQ(o->Lever, 5);
    orders[o->Symbol.Name] = o->Side + " " + o->Quantity.String();
  }
  EXPECT_EQ(orders, (std::map<std::string, std::string>{{"AUSDT", "Sell 2"}, {"BUSDT", "Buy 3"}}));

  // Every holding; the last placement's failure is the result.
  int n = 0;
  hooks.place = [&](const OrderRequestPtr&) -> Result<OrderResponsePtr> {
    return ++n == 4 ? Result<OrderResponsePtr>(ErrTemp) : OrderResponsePtr();
  };
  EXPECT_TRUE(base->ClearHolding({}).Is(ErrTemp));
  EXPECT_EQ(n, 4);
}

TEST_F(WalletFixture, ConnectionEventsAndMonitorRemoval) {
  testkit::LogCapture logs;
  base->AddWalletMonitor(monitor);  // again: still one registration
  base->ConnReady();
  base->RemoveWalletMonitor(monitor);
  base->ConnClosed();
  EXPECT_EQ(monitor->Events(), std::vector<std::string>{"conn_ready "});
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"INFO Base(ok-sp,0,0) wallet ws is ready",
                                                    "INFO Base(ok-sp,0,0) wallet ws is closed"}));
}

TEST(WalletBase, NotSupportedWithoutWalletHooks) {
  auto base = NewBase(Owner{0, 0, "ok-sp"});
  FakeWallet hooks;
  base->SetupWallet(&hooks, nullptr);
  base->StopWallet();
  const std::pair<const char*, Error> ops[] = {
      {"LoadAccountInfo", base->LoadAccountInfo().err()},
      {"ListBalance", base->ListBalance(true).err()},
      {"ListHolding", base->ListHolding(true).err()},
      {"ClearBalance", base->ClearBalance({})},
      {"ClearHolding", base->ClearHolding({})},
      {"PlaceOrder", base->PlaceOrder(Request("A")).err()},
      {"CancelOrder", base->CancelOrder(kBTC, "A", "1").err()},
      {"QueryOrder", base->QueryOrder(kBTC, "A", "1", false).err()},
      {"ListOrder", base->ListOrder(kBTC, true, 0).err()},
      {"ClearOrder", base->ClearOrder(kBTC)},
      {"Withdraw", base->Withdraw("BTC", Decimal(1), "", "", "", "", "").err()},
      {"ListTransfer", base->ListTransfer("in", Time(), Time()).err()},
  };
  for (const auto& [name, err] : ops) {
    EXPECT_TRUE(err.Is(ErrNotSupported)) << name << ": " << err.Message();
  }
  EXPECT_EQ(base->Info().Type, "");
  EXPECT_EQ(base->LoadBalance("BTC", false), nullptr);
}

}  // namespace
}  // namespace exchange::base
