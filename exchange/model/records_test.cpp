/*
 * Checks the JSON text of the record types by comparing whole strings, so a changed field order,
 * name or number format fails a test. RoundTrip carries most of the cases: it writes a record,
 * reads that text into a default-constructed one and writes again. The other two tests look at
 * times outside the storable range and at what a read does with null, empty, unknown or malformed
 * input. Inside a test the records are reused from step to step, so a later expected text depends
 * on the assignments made before it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "exchange/model/account_records.h"
#include "exchange/model/market_records.h"

namespace exchange {
namespace {

Decimal D(std::string_view s) { return Decimal::MustParse(s); }

// Writes a record, checks the text, reads it back into a fresh record and
// checks that writing that gives the same text.
template <class T>
void RoundTrip(const T& record, const std::string& want) {
  // The comparison is between texts and not between records, so T needs no equality operator. A
  // value the text does not carry goes unnoticed here, because both writes lose it in the same
  // way.
  std::string text = ToJSON(record);
  EXPECT_EQ(text, want);
  T back;
  Error err = FromJSON(text, back);
  // ASSERT leaves only this helper, not the test that called it, so the round trips after a failed
  // one still run.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ToJSON(back), want);
}

TEST(RecordsTest, RoundTripsInFieldOrder) {
  Ticker t;
  t.Symbol = {"ba-sp", "BTCUSDT"};
  // The trailing zeros are dropped on writing: 27123.45000000 comes out as "27123.45".
  t.BidPrice = D("27123.45000000");
  t.BidQty = D("0.001");
  // These 23 digits are more than a double can hold, so the value survives only if it is kept as a
  // decimal and written as a quoted text.
  t.AskPrice = D("12345678901234567890.123");
  t.CreateTime = FromUnixMilli(1700000000123);
  RoundTrip(t, R"({"symbol":"ba-sp.BTCUSDT","bid_price":"27123.45","bid_qty":"0.001",)"
               R"("ask_price":"12345678901234567890.123","ask_qty":"0","close_price":"0",)"
               R"("create_time":1700000000123})");

  KLine k;
  k.Symbol = {"ok-uc", "BTC"};
  k.Interval = Duration1MIN;
  k.Count = 7;
  k.Open = D("1.5");
  // The time conversion itself keeps -5000, as the saturation test shows, yet the expected
  // start_time is 0. A time before 1970 is therefore lost in the written record.
  k.StartTime = FromUnixMilli(-5000);  // before 1970
  RoundTrip(k, R"({"symbol":"ok-uc.BTC","interval":"1min","amount":"0","count":7,"open":"1.5",)"
               R"("close":"0","low":"0","high":"0","volume":"0","average":"0","start_time":0,)"
               R"("update_time":0})");

  // A name with characters the writer escapes reads back the same.
  t.Symbol = {"ba-sp", "B\\C\"USDT"};
  t.AskPrice = D("1");
  RoundTrip(t, R"({"symbol":"ba-sp.B\\C\"USDT","bid_price":"27123.45","bid_qty":"0.001",)"
               R"("ask_price":"1","ask_qty":"0","close_price":"0","create_time":1700000000123})");

  Depth d;
  d.Symbol = {"ga-sp", "ETH_USDT"};
  // Levels may differ in length: the first bid has two numbers, the second four, and each is
  // written with exactly the ones it has. The asks, never set, become [] and not null.
  d.Bids = {{D("1"), D("2")}, {D("0.5"), D("3"), D("4"), D("5")}};
  RoundTrip(d, R"({"symbol":"ga-sp.ETH_USDT","bids":[["1","2"],["0.5","3","4","5"]],"asks":[]})");

  SymbolInfoImpl info;
  info.Ex_ = "ba-sp";
  info.Base_ = "BTC";
  info.Quote_ = "USDT";
  info.ContractSize_ = D("100");
  RoundTrip(info, R"({"ex":"ba-sp","base":"BTC","quote":"USDT","contract_size":"100"})");
  // The symbol is put together from the parts, "BTC" + "USDT" under "ba-sp", and does not appear
  // in the JSON text.
  EXPECT_EQ(info.Symbol(), Symbol("ba-sp", "BTCUSDT"));

  // The initialiser order is user, owner, type, while String() gives the reverse: type, owner,
  // user.
  Owner o{1, 2, "ba-sp"};
  RoundTrip(o, R"({"user_id":1,"owner_id":2,"owner_type":"ba-sp"})");
  EXPECT_EQ(o.String(), "ba-sp,2,1");

  Balance b;
  b.Asset = "BTC";
  b.Free = D("1.25");
  // "z" stands before "a" on purpose: the raw document must keep the key order it arrived in, not
  // a sorted one.
  b.Raw = Json::parse(R"({"z":1,"a":[true,null]})");
  RoundTrip(b, R"({"asset":"BTC","free":"1.25","locked":"0","volume":"0",)"
               R"("raw":{"z":1,"a":[true,null]}})");

  // The holding takes its market from the asset plus "USDT". Its raw field is the complete JSON of
  // the balance, so the balance's own raw ends up one level deeper.
  Holding h = b.AsHolding("ba-sp");
  EXPECT_EQ(h.Symbol, Symbol("ba-sp", "BTCUSDT"));
  EXPECT_EQ(h.Position, "BOTH");
  RoundTrip(h, R"({"symbol":"ba-sp.BTCUSDT","amount":"1.25","position":"BOTH",)"
               R"("avg_price":"0","lever":0,"deposit":"0","upl":"0","raw":{"asset":"BTC",)"
               R"("free":"1.25","locked":"0","volume":"0","raw":{"z":1,"a":[true,null]}}})");

  Transfer tr;
  tr.ID = "t1";
  tr.Amount = D("3");
  RoundTrip(tr, R"({"id":"t1","side":"","asset":"","amount":"3","fee":"0","address":"",)"
                R"("status":"","raw":null})");

  OrderRequest req;
  req.Symbol = {"ba-uc", "BTCUSDT"};
  req.Type = std::string(OrderTypeLimitGTC);
  req.Lever = 10;
  req.Price = D("0.1");
  req.Options.Set("reduce_only", true);
  RoundTrip(req, R"({"symbol":"ba-uc.BTCUSDT","type":"LIMIT.GTC","client_order_id":"",)"
                 R"("side":"","offset":"","lever":10,"invest":"0","quantity":"0",)"
                 R"("price":"0.1","limit_fee":"0","options":{"reduce_only":true}})");

  // The symbol stays unset and is written as ".". Reading that splits it into two empty parts,
  // which gives the empty symbol again.
  OrderResponse resp;
  resp.Status = std::string(OrderStatusDoneFull);
  resp.CumQuote = D("-0.5");
  RoundTrip(resp, R"({"symbol":".","type":"","client_order_id":"","side":"","position":"",)"
                  R"("offset":"","lever":0,"quantity":"0","price":"0","order_id":"",)"
                  R"("executed_qty":"0","avg_price":"0","cum_quote":"-0.5","status":"DoneFull",)"
                  R"("raw":null})");
  // The raw reply is kept as compact text; text that is not UTF-8 survives
  // with U+FFFD in its place instead of failing every later write.
  resp.Raw = Json::parse(R"({"a": [1, "x"],  "b": {"c": null}})");
  EXPECT_EQ(resp.Raw.Text(), R"({"a":[1,"x"],"b":{"c":null}})");
  RoundTrip(resp, R"({"symbol":".","type":"","client_order_id":"","side":"","position":"",)"
                  R"("offset":"","lever":0,"quantity":"0","price":"0","order_id":"",)"
                  R"("executed_qty":"0","avg_price":"0","cum_quote":"-0.5","status":"DoneFull",)"
                  R"("raw":{"a":[1,"x"],"b":{"c":null}}})");
  // The byte 0xFF cannot occur in UTF-8. It is replaced by the three bytes EF BF BD, and the outer
  // quotes are there because Text() gives JSON text, not the bare string.
  resp.Raw = Json(std::string("bad \xff byte"));
  EXPECT_EQ(resp.Raw.Text(), "\"bad \xEF\xBF\xBD byte\"");

  RoundTrip(Setting{D("0.001"), D("0.002")}, R"({"buy_fee":"0.001","sell_fee":"0.002"})");
  RoundTrip(WalletInfo{"spot"}, R"({"type":"spot"})");
}

// Exchanges may send any number of milliseconds; a Time holds about the
// years 1678 to 2262, and a time beyond them is the nearest one it holds.
TEST(RecordsTest, TimesBeyondRangeSaturate) {
  // 9223372036854775807 ns divided by 1,000,000 is 9223372036854.77, cut to 9223372036854. The
  // lower limit is expected as exactly -kLatest, so the way back to milliseconds must truncate
  // toward zero; rounding down would give one less.
  constexpr int64_t kLatest = 9223372036854;  // INT64_MAX nanoseconds in milliseconds
  const std::pair<int64_t, int64_t> cases[] = {
      {1700000000123, 1700000000123},
      {-5000, -5000},
      {170000000000000, kLatest},  // a k-line start of the year 7357
      {INT64_MAX, kLatest},
      {INT64_MIN, -kLatest},
  };
  // The third case shows why the limit is needed: 170000000000000 ms is 1.7e20 ns, far above the
  // 9.2e18 an int64_t can count.
  for (const auto& [ms, want] : cases) EXPECT_EQ(UnixMilli(FromUnixMilli(ms)), want) << ms;

  // INT64_MAX is still a valid JSON integer, so the read succeeds and stores the limit instead of
  // reporting an error.
  KLine k;
  ASSERT_FALSE(FromJSON(R"({"start_time": 9223372036854775807})", k));
  EXPECT_EQ(UnixMilli(k.StartTime), kLatest);
}

TEST(RecordsTest, ReadingRules) {
  Ticker t;
  // Both fields start with values other than the default, so the checks below can tell "left
  // alone" from "reset to zero".
  t.BidPrice = D("5");
  t.CreateTime = FromUnixMilli(42);
  // Numbers are read from their text; null and "" leave values; unknown keys
  // are skipped; absent keys stay.
  ASSERT_FALSE(FromJSON(R"({"ask_price": 0.1, "ask_qty": 12345678901234567890.123,
      "bid_price": "", "create_time": null, "extra": {"x": [1]}, "close_price": null})",
                        t));
  EXPECT_EQ(t.AskPrice.String(), "0.1");
  // Passing through a double would have rounded the digits after about the seventeenth.
  EXPECT_EQ(t.AskQty.String(), "12345678901234567890.123");
  EXPECT_EQ(t.BidPrice.String(), "5");
  EXPECT_EQ(UnixMilli(t.CreateTime), 42);

  struct Bad {
    std::string text, message;
  };
  // The messages quote their input differently: the decimal error shows the bare x, while the
  // symbol and time errors show the JSON text with its quotes.
  const Bad cases[] = {
      {R"({"bid_price": "x"})", "can't convert x to decimal"},
      {R"({"symbol": "BTC"})", "invalid symbol \"BTC\""},
      {R"({"create_time": 1.5})", "json: cannot read create_time from 1.5"},
      {R"({"create_time": "1"})", "json: cannot read create_time from \"1\""},
  };
  for (const auto& c : cases) {
    // The copy is taken anew in each pass, so a failure is reported for the case that changed the
    // record.
    Ticker before = t;
    Error err = FromJSON(c.text, t);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(ToJSON(t), ToJSON(before)) << "a failed read must leave the record";
  }
  // The first text is valid JSON but not an object, the second is cut off; both must come back as
  // errors.
  EXPECT_TRUE(FromJSON("[1]", t));
  EXPECT_TRUE(FromJSON("{", t));

  // An array is refused here, whereas the ValueMap constructor would turn it into an empty map. An
  // empty object is accepted.
  OrderRequest req;
  EXPECT_TRUE(FromJSON(R"({"options": [1]})", req));
  ASSERT_FALSE(FromJSON(R"({"options": {}})", req));
  EXPECT_TRUE(req.Options.Empty());

  KLine k;
  // Unit names are case-sensitive: "1hour" is an interval, "1Hour" is not.
  EXPECT_TRUE(FromJSON(R"({"interval": "1Hour"})", k));
  // A document parsed elsewhere reads through the same rules.
  Json doc = Json::parse(R"({"symbol": "ba-sp.X", "interval": "5min", "count": 3})");
  // get builds a new KLine, so this replaces k as a whole instead of updating the fields named in
  // the document.
  k = doc.get<KLine>();
  EXPECT_EQ(k.Interval, Duration5MIN);
  EXPECT_EQ(k.Count, 3);
}

}  // namespace
}  // namespace exchange
