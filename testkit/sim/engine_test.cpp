// Matching, reservations, refusals and candles of the simulated exchange.
#include "testkit/sim/engine.h"

#include <gtest/gtest.h>

namespace testkit::sim {
namespace {

Decimal D(std::string_view text) { return Decimal::MustParse(text); }

struct Recorder : Listener {
  void OrderChanged(const Order& order, std::string_view execution, const Decimal&,
                    const Decimal& qty) override {
    events.push_back(std::string(execution) + ":" + order.status +
                     (qty.IsZero() ? "" : ":" + qty.String()));
  }
  void BalancesChanged(const std::string&, const std::map<std::string, Balance>&) override {}
  void BalanceDelta(const std::string&, const std::string&, const Decimal&) override {}
  void MarketChanged(const Market&) override { ++market_changes; }

  std::vector<std::string> events;
  int market_changes = 0;
};

// One exchange with a two-level book around 20000 and an account "a".
struct Exchange {
  Exchange() : engine(clock) {
    engine.SetListener(&recorder);
    engine.AddSymbol({.symbol = "BTCUSDT", .base = "BTC", .quote = "USDT"}, D("20000"));
    engine.SetBalance("a", "USDT", D("100000"));
    engine.SetBalance("a", "BTC", D("5"));
    engine.SetBook("BTCUSDT", {{D("19999"), D("1")}, {D("19998"), D("2")}},
                   {{D("20001"), D("0.5")}, {D("20002"), D("1")}});
    recorder.events.clear();
  }

  OrderRequest Req(Side side, std::string type, std::string tif, std::string price, std::string qty,
                   std::string quote_qty = "0") {
    return {"a",    "BTCUSDT",    side, std::move(type), std::move(tif), D(price),
            D(qty), D(quote_qty), ""};
  }

  ManualClock clock;
  Recorder recorder;
  Engine engine;
};

class EngineTest : public ::testing::Test, public Exchange {};

TEST_F(EngineTest, OrdersTakeTheBookAndRestOrExpire) {
  struct Case {
    const char* name;
    OrderRequest request;
    const char* status;
    const char* executed;
    const char* cum_quote;
    std::vector<std::string> events;
  };
  std::vector<Case> cases = {
      {"market buy walks two levels",
       Req(Side::kBuy, "MARKET", "", "0", "1"),
       "FILLED",
       "1",
       "20001.5",
       {"NEW:NEW", "TRADE:PARTIALLY_FILLED:0.5", "TRADE:FILLED:0.5"}},
      {"market buy by quote amount rounds down to the lot step",
       Req(Side::kBuy, "MARKET", "", "0", "0", "5000.5"),
       "FILLED",
       "0.25001",
       "5000.45001",
       {"NEW:NEW", "TRADE:FILLED:0.25001"}},
      {"market sell beyond the book expires the rest",
       Req(Side::kSell, "MARKET", "", "0", "3.5"),
       "EXPIRED",
       "3",
       "59995",
       {"NEW:NEW", "TRADE:PARTIALLY_FILLED:1", "TRADE:PARTIALLY_FILLED:2", "EXPIRED:EXPIRED"}},
      {"crossing GTC limit takes then rests",
       Req(Side::kBuy, "LIMIT", "GTC", "20001.5", "1"),
       "PARTIALLY_FILLED",
       "0.5",
       "10000.5",
       {"NEW:NEW", "TRADE:PARTIALLY_FILLED:0.5"}},
      {"IOC limit expires its rest",
       Req(Side::kBuy, "LIMIT", "IOC", "20001", "1"),
       "EXPIRED",
       "0.5",
       "10000.5",
       {"NEW:NEW", "TRADE:PARTIALLY_FILLED:0.5", "EXPIRED:EXPIRED"}},
      {"FOK limit without enough depth fills nothing",
       Req(Side::kBuy, "LIMIT", "FOK", "20001", "1"),
       "EXPIRED",
       "0",
       "0",
       {"NEW:NEW", "EXPIRED:EXPIRED"}},
      {"passive limit rests",
       Req(Side::kSell, "LIMIT", "GTC", "20010", "0.5"),
       "NEW",
       "0",
       "0",
       {"NEW:NEW"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange fresh;
    OrderResult r = fresh.engine.Place(c.request);
    ASSERT_FALSE(r.error) << r.error->msg;
    EXPECT_EQ(r.order.status, c.status);
    EXPECT_EQ(r.order.executed_qty, D(c.executed));
    EXPECT_EQ(r.order.cum_quote_qty, D(c.cum_quote));
    EXPECT_EQ(fresh.recorder.events, c.events);
  }
}

TEST_F(EngineTest, RestingBuyLocksQuoteAndFillsAtItsPriceWhenTheBookCrosses) {
  OrderResult r = engine.Place(Req(Side::kBuy, "LIMIT", "GTC", "19990", "0.1"));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(engine.Balances("a")["USDT"].locked, D("1999"));

  engine.SetBook("BTCUSDT", {{D("19980"), D("1")}}, {{D("19985"), D("0.04")}});
  EXPECT_EQ(engine.Find(r.order.id)->status, "PARTIALLY_FILLED");
  engine.SetBook("BTCUSDT", {{D("19980"), D("1")}}, {{D("19989"), D("1")}});

  Order done = *engine.Find(r.order.id);
  EXPECT_EQ(done.status, "FILLED");
  EXPECT_EQ(done.cum_quote_qty, D("1999"));
  auto balances = engine.Balances("a");
  EXPECT_EQ(balances["USDT"].free, D("98001"));
  EXPECT_EQ(balances["USDT"].locked, D("0"));
  EXPECT_EQ(balances["BTC"].free, D("5.1"));
}

TEST_F(EngineTest, CancelReleasesTheRestAndUnknownOrdersAreRefused) {
  OrderResult r = engine.Place(Req(Side::kSell, "LIMIT", "GTC", "20100", "2"));
  ASSERT_TRUE(engine.Fill(r.order.id, D("0.5")));
  EXPECT_EQ(engine.Balances("a")["BTC"].locked, D("1.5"));

  OrderResult canceled = engine.Cancel("a", "BTCUSDT", r.order.id, "");
  ASSERT_FALSE(canceled.error);
  EXPECT_EQ(canceled.order.status, "CANCELED");
  auto balances = engine.Balances("a");
  EXPECT_EQ(balances["BTC"].free, D("4.5"));
  EXPECT_EQ(balances["BTC"].locked, D("0"));
  EXPECT_EQ(balances["USDT"].free, D("110050"));

  EXPECT_EQ(engine.Cancel("a", "BTCUSDT", r.order.id, "").error.value().code, -2011);
  EXPECT_EQ(engine.Query("a", "BTCUSDT", 999, "").error.value().code, -2013);
  EXPECT_EQ(engine.Query("b", "BTCUSDT", r.order.id, "").error.value().code, -2013);
  EXPECT_EQ(engine.Query("a", "BTCUSDT", 0, r.order.client_id).order.id, r.order.id);
}

TEST_F(EngineTest, RefusalsCarryBinanceCodes) {
  struct Case {
    OrderRequest request;
    int code;
    const char* msg;
  };
  OrderRequest unknown = Req(Side::kBuy, "LIMIT", "GTC", "1", "1");
  unknown.symbol = "NOPE";
  std::vector<Case> cases = {
      {unknown, -1121, "Invalid symbol."},
      {Req(Side::kBuy, "LIMIT", "GTC", "20000.005", "1"), -1013, "Filter failure: PRICE_FILTER"},
      {Req(Side::kBuy, "LIMIT", "GTC", "0.001", "1"), -1013, "Filter failure: PRICE_FILTER"},
      {Req(Side::kBuy, "LIMIT", "GTC", "20000", "0.000001"), -1013, "Filter failure: LOT_SIZE"},
      {Req(Side::kBuy, "LIMIT", "GTC", "20000", "10"), -2010,
       "Account has insufficient balance for requested action."},
      {Req(Side::kSell, "MARKET", "", "0", "6"), -2010,
       "Account has insufficient balance for requested action."},
      {Req(Side::kBuy, "LIMIT", "", "20000", "1"), -1102,
       "Mandatory parameter 'timeInForce' was not sent, was empty/null, or malformed."},
      {Req(Side::kBuy, "LIMIT", "GTX", "20000", "1"), -1115, "Invalid timeInForce."},
      {Req(Side::kBuy, "MARKET", "", "0", "1", "100"), -1106,
       "Parameter 'quoteOrderQty' sent when not required."},
      {Req(Side::kBuy, "STOP_LOSS", "", "0", "1"), -1116, "Invalid orderType."},
  };
  for (const Case& c : cases) {
    OrderResult r = engine.Place(c.request);
    ASSERT_TRUE(r.error) << c.msg;
    EXPECT_EQ(r.error->code, c.code);
    EXPECT_EQ(r.error->msg, c.msg);
  }
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(engine.Balances("a")["USDT"].locked, D("0"));
}

TEST_F(EngineTest, CandlesFollowTheClockAndAggregate) {
  const int64_t minute = 1658800020000;  // a whole minute
  clock.Set(minute + 20000);
  engine.RecordTrade("BTCUSDT", D("100"), D("1"));
  clock.Set(minute + 50000);
  engine.RecordTrade("BTCUSDT", D("90"), D("2"));
  clock.Set(minute + 90000);
  engine.RecordTrade("BTCUSDT", D("120"), D("1"));

  auto market = engine.Snapshot("BTCUSDT");
  ASSERT_EQ(market->candles.size(), 2u);
  EXPECT_EQ(market->candles[0].open_time, minute);
  EXPECT_EQ(market->candles[0].low, D("90"));
  EXPECT_EQ(market->candles[0].close, D("90"));

  auto five = Aggregate(market->candles, 300000, 10);
  ASSERT_EQ(five.size(), 1u);
  EXPECT_EQ(five[0].open_time, 1658799900000);
  EXPECT_EQ(five[0].open, D("100"));
  EXPECT_EQ(five[0].high, D("120"));
  EXPECT_EQ(five[0].close, D("120"));
  EXPECT_EQ(five[0].volume, D("4"));
  EXPECT_EQ(five[0].quote_volume, D("400"));
  EXPECT_EQ(five[0].trades, 3);
  EXPECT_EQ(market->last, D("120"));
}

}  // namespace
}  // namespace testkit::sim

namespace testkit::sim {
namespace {

// Contract accounts: each fill moves the position, and only realised profit
// and released margin move the margin balance.
TEST(ContractEngineTest, FillsMovePositionsAndSettleProfit) {
  struct Fill {
    Side side;
    const char* price;
    const char* qty;
    const char* amount;    // position after
    const char* entry;     // entry price after
    const char* realized;  // of this fill
    const char* wallet;    // margin asset free + locked after
  };
  struct Case {
    const char* name;
    SymbolListing listing;
    const char* wallet;
    std::vector<Fill> fills;
  } cases[] = {
      {"USDT-margined: open, add, reduce, turn over",
       {.symbol = "BTCUSDT",
        .base = "BTC",
        .quote = "USDT",
        .contract = true,
        .margin_asset = "USDT"},
       "1000",
       {{Side::kBuy, "20000", "0.5", "0.5", "20000", "0", "1000"},
        {Side::kBuy, "21000", "0.5", "1", "20500", "0", "1000"},
        {Side::kSell, "21500", "0.4", "0.6", "20500", "400", "1400"},
        {Side::kSell, "20000", "1", "-0.4", "20000", "-300", "1100"}}},
      {"coin-margined: profit in the base asset",
       {.symbol = "BTCUSD_PERP",
        .base = "BTC",
        .quote = "USD",
        .contract = true,
        .inverse = true,
        .contract_size = Decimal(100),
        .margin_asset = "BTC"},
       "1",
       {{Side::kBuy, "20000", "10", "10", "20000", "0", "1"},
        {Side::kSell, "25000", "10", "0", "0", "0.01", "1.01"}}},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    Engine engine(clock);
    engine.AddSymbol(c.listing, D("20000"));
    engine.SetBalance("a", c.listing.margin_asset, D(c.wallet));
    for (const Fill& f : c.fills) {
      OrderRequest r{"a",        c.listing.symbol, f.side, "LIMIT", "GTC",
                     D(f.price), D(f.qty),         D("0"), ""};
      OrderResult placed = engine.Place(r);
      ASSERT_FALSE(placed.error) << c.name << ": " << placed.error->msg;
      ASSERT_TRUE(engine.Fill(placed.order.id, D(f.qty))) << c.name;
      std::vector<Position> positions = engine.Positions("a");
      ASSERT_EQ(positions.size(), 1u) << c.name;
      EXPECT_EQ(positions[0].amount, D(f.amount)) << c.name << " " << f.price;
      EXPECT_EQ(positions[0].entry_price, D(f.entry)) << c.name << " " << f.price;
      EXPECT_EQ(engine.Find(placed.order.id)->realized_profit, D(f.realized)) << c.name;
      Balance b = engine.Balances("a").at(c.listing.margin_asset);
      EXPECT_EQ(b.locked, Decimal()) << c.name << " " << f.price;
      EXPECT_EQ(b.free, D(f.wallet)) << c.name << " " << f.price;
      // No base asset moves on a contract market.
      EXPECT_EQ(engine.Balances("a").count(
                    c.listing.base == c.listing.margin_asset ? c.listing.quote : c.listing.base),
                0u)
          << c.name;
    }
  }
}

TEST(ContractEngineTest, MarginIsReservedAndFiguresFollowTheMark) {
  ManualClock clock;
  Engine engine(clock);
  engine.AddSymbol({.symbol = "BTCUSDT",
                    .base = "BTC",
                    .quote = "USDT",
                    .contract = true,
                    .margin_asset = "USDT"},
                   D("20000"));
  engine.SetBalance("a", "USDT", D("1000"));
  ASSERT_FALSE(engine.SetLeverage("a", "BTCUSDT", 10));
  EXPECT_EQ(engine.SetLeverage("a", "BTCUSDT", 126)->code, -4028);
  EXPECT_EQ(engine.SetLeverage("a", "ETHUSDT", 5)->code, -1121);

  // 0.5 × 20000 / 10 is reserved while the order works; more than the
  // balance is refused.
  OrderRequest big{"a", "BTCUSDT", Side::kBuy, "LIMIT", "GTC", D("20000"), D("1"), D("0"), ""};
  EXPECT_EQ(engine.Place(big).error->code, -2019);
  OrderRequest r{"a", "BTCUSDT", Side::kBuy, "LIMIT", "GTC", D("20000"), D("0.5"), D("0"), ""};
  OrderResult placed = engine.Place(r);
  ASSERT_FALSE(placed.error);
  Balance b = engine.Balances("a").at("USDT");
  EXPECT_EQ(b.free, D("0"));
  EXPECT_EQ(b.locked, D("1000"));
  ASSERT_TRUE(engine.Fill(placed.order.id, D("0.2")));
  EXPECT_EQ(engine.Balances("a").at("USDT").locked, D("600"));
  ASSERT_TRUE(engine.CancelById(placed.order.id));
  EXPECT_EQ(engine.Balances("a").at("USDT").free, D("1000"));

  engine.RecordTrade("BTCUSDT", D("20500"), D("1"));
  Position p = engine.Positions("a").at(0);
  EXPECT_EQ(p.amount, D("0.2"));
  EXPECT_EQ(p.leverage, 10);
  EXPECT_EQ(p.mark_price, D("20500"));
  EXPECT_EQ(p.unrealized_profit, D("100"));
  EXPECT_EQ(p.notional, D("4100"));
  EXPECT_EQ(p.initial_margin, D("410"));
  EXPECT_EQ(p.margin_asset, "USDT");

  // A set position is as given; one that only reduces needs no margin.
  engine.SetPosition("a", "BTCUSDT", D("-3"), D("21000"));
  OrderRequest reduce{"a", "BTCUSDT", Side::kBuy, "LIMIT", "GTC", D("20000"), D("3"), D("0"), ""};
  ASSERT_FALSE(engine.Place(reduce).error);
  EXPECT_EQ(engine.Positions("a").at(0).unrealized_profit, D("1500"));
}

}  // namespace
}  // namespace testkit::sim
