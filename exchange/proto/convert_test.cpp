// Conversions between protocol messages and model records.
#include "exchange/proto/convert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace exchange::proto {
namespace {

Decimal D(const char* text) { return Decimal::MustParse(text); }

TEST(ConvertTest, DecimalTexts) {
  struct Case {
    const char* in;
    const char* out;  // written back; empty when the text must fail
    const char* error;
  } cases[] = {
      {"1.2300", "1.23", ""},
      {"0", "0", ""},
      {"0.000", "0", ""},
      {"-0.5", "-0.5", ""},
      {"12e2", "1200", ""},
      {"1.5e2", "150", ""},
      {"1e-3", "0.001", ""},
      {"123456789012345678901234567890.123456789", "123456789012345678901234567890.123456789", ""},
      {"1.2.3", "", "can't convert 1.2.3 to decimal: too many .s"},
      {"abc", "", "can't convert abc to decimal"},
      {"", "", "can't convert  to decimal"},
      {"1e", "", "can't convert 1e to decimal: exponent is not numeric"},
      {"1e99999999999", "", "can't convert 1e99999999999 to decimal: fractional part too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = DecimalFromText(c.in);
    if (*c.error) {
      EXPECT_EQ(d.err().Message(), c.error);
    } else {
      ASSERT_TRUE(d.ok()) << d.err().Message();
      EXPECT_EQ(DecimalText(*d), c.out);
    }
  }
}

TEST(ConvertTest, SymbolTexts) {
  struct Case {
    const char* in;
    const char* ex;
    const char* name;
  } cases[] = {
      {"ok-sp.BTC.USDT", "ok-sp", "BTC.USDT"},
      {"BTCUSDT", "", "BTCUSDT"},
      {"", "", ""},
      {"ba-sp.", "ba-sp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Symbol s = SymbolFromText(c.in);
    EXPECT_EQ(s.Ex, c.ex);
    EXPECT_EQ(s.Name, c.name);
    EXPECT_EQ(s.String(), c.in);
  }
}

TEST(ConvertTest, IntervalTexts) {
  EXPECT_EQ(*IntervalFromText("1hour"), Duration1Hour);
  EXPECT_EQ(*IntervalFromText("90s"), Duration(std::chrono::seconds(90)));
  EXPECT_EQ(*IntervalFromText("0"), Duration());
  EXPECT_FALSE(IntervalFromText("").ok());
  EXPECT_FALSE(IntervalFromText("1x").ok());
  EXPECT_EQ(Duration(std::chrono::minutes(15)).String(), "15min");
}

TEST(ConvertTest, MarketRecordsToMessages) {
  Ticker t{{"ba-sp", "BTCUSDT"},        D("1.500"), D("2"), D("3.25"), D("0"), D("-0.5"),
           FromUnixMilli(1700000000123)};
  pb::Ticker tm;
  ToProto(t, &tm);
  EXPECT_EQ(tm.symbol(), "ba-sp.BTCUSDT");
  EXPECT_EQ(tm.bidprice(), "1.5");
  EXPECT_EQ(tm.askqty(), "0");
  EXPECT_EQ(tm.closeprice(), "-0.5");
  EXPECT_EQ(tm.createtime(), 1700000000123);

  // No data at all: the empty symbol and zero time.
  pb::Ticker empty;
  ToProto(Ticker{}, &empty);
  EXPECT_EQ(empty.symbol(), "");
  EXPECT_EQ(empty.createtime(), 0);

  KLine k;
  k.Symbol = {"ok-uc", "BTCUSDT"};
  k.Interval = Duration5MIN;
  k.Count = 7;
  k.Open = D("10.10");
  k.StartTime = Time(std::chrono::nanoseconds(1999999999));  // truncated to ms
  k.UpdateTime = FromUnixMilli(5);
  pb::KLine km;
  ToProto(k, &km);
  EXPECT_EQ(km.interval(), "5min");
  EXPECT_EQ(km.count(), 7);
  EXPECT_EQ(km.open(), "10.1");
  EXPECT_EQ(km.average(), "0");
  EXPECT_EQ(km.starttime(), 1999);

  Depth d;
  d.Symbol = {"ba-sp", "ETHUSDT"};
  d.Bids = {{D("10"), D("1"), D("7"), D("8")}, {D("9")}, {D("8.50"), D("2")}};
  d.Asks = {{D("11"), D("3")}};
  pb::Depth dm;
  ToProto(d, &dm);
  ASSERT_EQ(dm.bids_size(), 2);  // the one-value level is skipped
  EXPECT_EQ(dm.bids(0).price(), "10");
  EXPECT_EQ(dm.bids(0).amount(), "1");
  EXPECT_EQ(dm.bids(1).price(), "8.5");
  ASSERT_EQ(dm.asks_size(), 1);
  EXPECT_EQ(dm.asks(0).amount(), "3");

  SymbolInfoImpl info;
  info.Ex_ = "ba-uc";
  info.Base_ = "BTC";
  info.Quote_ = "USDT";
  info.ContractSize_ = D("0.0010");
  pb::SymbolInfo im;
  ToProto(info, &im);
  EXPECT_EQ(im.symbol(), "ba-uc.BTCUSDT");
  EXPECT_EQ(im.contractsize(), "0.001");
}

TEST(ConvertTest, AccountRecordsToMessages) {
  OrderResponse o;
  o.Symbol = {"ok-uc", "BTCUSDT"};
  o.Type = "LIMIT.GTC";
  o.Lever = (int64_t{1} << 32) + 5;  // truncated to 32 bits
  o.Quantity = D("2.000");
  o.Status = "Pending";
  pb::OrderResponse om;
  ToProto(o, &om);
  EXPECT_EQ(om.raw(), "null");
  EXPECT_EQ(om.lever(), 5);
  EXPECT_EQ(om.quantity(), "2");
  EXPECT_EQ(om.symbol(), "ok-uc.BTCUSDT");

  Balance b{"BTC", D("1"), D("0.5"), D("1.5"), Json{{"a", "1"}}};
  pb::Balance bm;
  ToProto(b, &bm);
  EXPECT_EQ(bm.raw(), R"({"a":"1"})");
  EXPECT_EQ(bm.volume(), "1.5");

  Holding h;
  h.Symbol = {"ok-uc", "ETHUSDT"};
  h.Position = "LONG";
  h.Lever = 20;
  h.Raw = Json(std::string("\xff"));  // not UTF-8: the encoder's error text
  pb::Holding hm;
  ToProto(h, &hm);
  EXPECT_EQ(hm.lever(), 20);
  EXPECT_NE(hm.raw().find("UTF-8"), std::string::npos) << hm.raw();

  Withdrawal w{"0xabc", ValueMap(Json{{"id", 1}})};
  pb::Tx tx;
  ToProto(w, &tx);
  EXPECT_EQ(tx.txid(), "0xabc");
  EXPECT_EQ(tx.raw(), R"({"id":1})");

  pb::AccountInfo am;
  ToProto(AccountInfo(Json{{"uid", "7"}}), &am);
  EXPECT_EQ(am.info(), R"({"uid":"7"})");
}

TEST(ConvertTest, Times) {
  EXPECT_EQ(TimeMillis(MillisTime(0)), 0);
  EXPECT_EQ(TimeMillis(MillisTime(1700000000123)), 1700000000123);
  EXPECT_EQ(TimeMillis(MillisTime(-1500)), -1500);
  // Out of the clock's range: the ends, not an overflow.
  EXPECT_EQ(MillisTime(INT64_MAX), Time::max());
  EXPECT_EQ(MillisTime(INT64_MIN), Time::min());
}

pb::OrderRequest GoodOrder() {
  pb::OrderRequest r;
  r.set_symbol("ba-sp.BTCUSDT");
  r.set_type("LIMIT.GTC");
  r.set_clientorderid("c1");
  r.set_side("Buy");
  r.set_offset("OPEN");
  r.set_lever(3);
  r.set_invest("0");
  r.set_quantity("1.5e1");
  r.set_price("100.10");
  return r;
}

TEST(ConvertTest, OrderRequestFromMessage) {
  auto order = FromProto(GoodOrder());
  ASSERT_TRUE(order.ok()) << order.err().Message();
  EXPECT_EQ(order->Symbol, Symbol("ba-sp", "BTCUSDT"));
  EXPECT_EQ(order->ClientOrderID, "c1");
  EXPECT_EQ(order->Lever, 3);
  EXPECT_EQ(order->Quantity, D("15"));
  EXPECT_EQ(order->Price, D("100.1"));
  EXPECT_TRUE(order->LimitFee.IsZero());
  EXPECT_TRUE(order->Options.Empty());

  pb::OrderRequest r = GoodOrder();
  r.clear_clientorderid();
  r.set_options(R"({"reduceOnly": true})");
  order = FromProto(r);
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(order->ClientOrderID.size(), 15u);  // a new order id
  EXPECT_TRUE(order->Options.GetBool("reduceOnly"));

  r.set_options("{}");
  order = FromProto(r);
  ASSERT_TRUE(order.ok());
  EXPECT_TRUE(order->Options.Empty());
}

TEST(ConvertTest, OrderRequestFailures) {
  struct Case {
    const char* name;
    void (*edit)(pb::OrderRequest&);
    const char* prefix;
  } cases[] = {
      {"empty price", [](pb::OrderRequest& r) { r.clear_price(); },
       "parse price fail with can't convert  to decimal"},
      {"empty quantity", [](pb::OrderRequest& r) { r.clear_quantity(); },
       "parse quantity fail with can't convert  to decimal"},
      // The first bad decimal ends the conversion.
      {"bad invest and price",
       [](pb::OrderRequest& r) {
         r.set_invest("x");
         r.set_price("y");
       },
       "parse invest fail with can't convert x to decimal"},
      {"array options", [](pb::OrderRequest& r) { r.set_options("[1]"); },
       "parse options fail with "},
      {"bad options", [](pb::OrderRequest& r) { r.set_options("{"); }, "parse options fail with "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::OrderRequest r = GoodOrder();
    c.edit(r);
    auto order = FromProto(r);
    ASSERT_FALSE(order.ok());
    EXPECT_EQ(order.err().Message().rfind(c.prefix, 0), 0u) << order.err().Message();
  }
}

TEST(ConvertTest, RequestJSONMasksSecrets) {
  pb::NewWalletArg w;
  w.set_type("ba-sp");
  w.set_apikey("key1");
  w.set_apisec("SECRET1");
  w.set_apipass("PASS1");
  w.set_prikey("PRIV1");
  std::string json = RequestJSON(w);
  EXPECT_NE(json.find(R"("apikey":"key1")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("apisec":"******")"), std::string::npos) << json;
  for (const char* secret : {"SECRET1", "PASS1", "PRIV1"})
    EXPECT_EQ(json.find(secret), std::string::npos) << json;
  EXPECT_EQ(w.apisec(), "SECRET1");  // the request itself is untouched

  pb::WithdrawArg wd;
  wd.mutable_wallet()->set_objectid("wallet_1");
  wd.set_password("PW2");
  wd.set_code("CODE2");
  json = RequestJSON(wd);
  EXPECT_NE(json.find(R"("objectID":"wallet_1")"), std::string::npos) << json;
  EXPECT_EQ(json.find("PW2"), std::string::npos) << json;
  EXPECT_EQ(json.find("CODE2"), std::string::npos) << json;
}

}  // namespace
}  // namespace exchange::proto
