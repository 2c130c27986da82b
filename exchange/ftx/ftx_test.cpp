// Tests of the FTX connector's market side: signing, names, times, the order
// book and its checksum, and the market data against the fake FTX.
#include "exchange/ftx/ftx.h"

#include <gtest/gtest.h>

#include <functional>

#include "exchange/codec/hmac.h"
#include "exchange/ftx/book.h"
#include "exchange/ftx/messages.h"
#include "exchange/ftx/sign.h"
#include "exchange/model/errors.h"
#include "testkit/ftx/fake.h"
#include "testkit/log_capture.h"
#include "testkit/recorders.h"

namespace exchange {
// Errors print as their message in failures.
void PrintTo(const Error& err, std::ostream* os) { *os << err.Message(); }
}  // namespace exchange

namespace exchange::ftx {
namespace {

using namespace std::chrono_literals;
using testkit::WaitFor;

Decimal D(std::string_view text) { return Decimal::MustParse(text); }

const Symbol kBTCUSD("fx-sp", "BTCUSD");
const Symbol kPerp("fx-bc", "BTCUSD");

// A connector of this key at the fake's addresses, with short delays.
std::shared_ptr<FTX> Connect(const testkit::FakeFTX& ex, const FTXConf& record) {
  FTXConf conf = record;
  conf.BaseURL = ex.BaseURL();
  conf.MarketWs = ex.StreamURL();
  conf.NotifyWs = ex.StreamURL();
  auto c = NewFTX(exchange::Owner{0, 0, conf.Exchange}, conf);
  c->PingDelay = 100ms;
  c->StreamTimeout = 2s;
  c->ReconnectDelay = 50ms;
  c->SubsDelay = 5ms;
  c->LoginTimeout = 500ms;
  return c;
}

// FTX's published examples, checked again with openssl:
//   printf '%s' '1588591511721GET/api/markets' |
//     openssl dgst -sha256 -hmac 'T4lPid48QtjNxjLUFOcUZghD7CUJ7sTVsfuvQZF2'
//   printf '%s' '1588591856950POST/api/orders{"market": "BTC-PERP", "side": "buy",
//     "price": 8500, "size": 1, "type": "limit", "reduceOnly": false, "ioc": false,
//     "postOnly": false, "clientId": null}' | openssl dgst -sha256 -hmac '<same secret>'
//   printf '%s' '1557246346499websocket_login' |
//     openssl dgst -sha256 -hmac 'Y2QTHI23f23f23jfjas23f23To0RfUwX3H42fvN-'
//   printf '%s' '1700000000000GET/api/wallet/deposits?end_time=1700000100&start_time=1690000000' |
//     openssl dgst -sha256 -hmac 'ftx-test-secret'
TEST(FTXSign, PublishedAndComputedVectors) {
  const std::string secret = "T4lPid48QtjNxjLUFOcUZghD7CUJ7sTVsfuvQZF2";
  EXPECT_EQ(Signature(secret, SignedText(1588591511721, "GET", "/api/markets", "")),
            "dbc62ec300b2624c580611858d94f2332ac636bb86eccfa1167a7777c496ee6f");
  const std::string body =
      R"({"market": "BTC-PERP", "side": "buy", "price": 8500, "size": 1, "type": "limit", )"
      R"("reduceOnly": false, "ioc": false, "postOnly": false, "clientId": null})";
  EXPECT_EQ(Signature(secret, SignedText(1588591856950, "POST", "/api/orders", body)),
            "c4fbabaf178658a59d7bbf57678d44c369382f3da29138f04cd46d3d582ba4ba");
  EXPECT_EQ(LoginSignature("Y2QTHI23f23f23jfjas23f23To0RfUwX3H42fvN-", 1557246346499),
            "d10b5a67a1a941ae9463a60b285ae845cdeac1b11edc7da9977bef0228b96de9");
  // The query is part of the signed path.
  auto headers = SignHeaders({"key", "ftx-test-secret", ""}, 1700000000000, "GET",
                             "/api/wallet/deposits?end_time=1700000100&start_time=1690000000", "");
  EXPECT_EQ(headers["FTX-KEY"], "key");
  EXPECT_EQ(headers["FTX-TS"], "1700000000000");
  EXPECT_EQ(headers["FTX-SIGN"],
            "f5c5004832749cda2f13794ad38c80f8c6fb0e81576bc0c291fd798cce80b292");
}

TEST(FTXNames, UnifiedNamesIntervalsAndTimes) {
  struct {
    std::string market, name;
  } names[] = {{"BTC-PERP", "BTCUSD"}, {"BTC/USDT", "BTCUSDT"}, {"eth/usd", "ETHUSD"},
               {"BTC-0628", "BTC-0628"}, {"DEFI-PERP", "DEFIUSD"}};
  for (const auto& n : names) EXPECT_EQ(UnifiedName(n.market), n.name) << n.market;

  auto c = NewFTX(exchange::Owner{}, FTXSPConf);
  struct {
    Duration interval;
    std::string text;
  } intervals[] = {{Duration1MIN, "60"},         {Duration30MIN, "1800"},
                   {Duration4Hour, "14400"},     {Duration1Mon, "2592000"},
                   {Duration(2h), "2h0m0s"}};
  for (const auto& i : intervals) {
    EXPECT_EQ(c->KLineInterval2String(i.interval), i.text);
    EXPECT_EQ(*c->KLineString2Interval(i.text), i.interval) << i.text;
  }

  // FTX writes ISO-8601 texts (read by the shared reader, whose own test
  // holds their cases); integer milliseconds read too.
  struct {
    Json value;
    int64_t ms;  // -1: refused
  } times[] = {
      {Json("2019-06-24T18:15:00+01:00"), 1561396500000},
      {Json(1561396500000), 1561396500000},
      {Json(1561396500000.0), 1561396500000},
      {Json("1561396500000"), 1561396500000},
      {Json("not a time"), -1},
      {Json(), -1},
      {Json::array(), -1},
  };
  for (const auto& t : times) {
    auto parsed = ParseTime(t.value);
    if (t.ms < 0) {
      EXPECT_FALSE(parsed.ok()) << t.value.dump();
    } else {
      ASSERT_TRUE(parsed.ok()) << t.value.dump() << " " << parsed.err().Message();
      EXPECT_EQ(UnixMilli(*parsed), t.ms) << t.value.dump();
    }
  }
}

// FTX's checksum text writes numbers as Python's str(float); the expected
// checksums come from FTX's own sample code:
//   python3 -c 'import zlib; print(zlib.crc32(b"5005.5:10.0:5001.0:6.0:4995.0:5.0"))'
TEST(FTXBook, ChecksumAsFTXComputesIt) {
  struct {
    std::string decimal, python;
  } texts[] = {{"20926", "20926.0"}, {"15.3968", "15.3968"}, {"0.0001", "0.0001"},
               {"0.00001", "1e-05"}, {"0.000015", "1.5e-05"}, {"20000000000000000", "2e+16"},
               {"1234567890123456", "1234567890123456.0"}, {"-2.50", "-2.5"}, {"0", "0.0"},
               {"100.50", "100.5"}};
  for (const auto& t : texts) EXPECT_EQ(PythonFloatText(D(t.decimal)), t.python) << t.decimal;

  OrderBook book;
  book.Replace({{D("5005.5"), D("10")}, {D("4995"), D("5")}}, {{D("5001.0"), D("6")}});
  EXPECT_EQ(book.Checksum(), 4126712476u);
  book.Replace({{D("0.0001"), D("0.00001")}, {D("0.00005"), D("123456789.25")}},
               {{D("0.00012"), D("20000000000000000")}, {D("0.5"), D("1.5")}});
  EXPECT_EQ(book.Checksum(), 1162412948u);
  book.Replace({}, {{D("20001"), D("3")}});
  EXPECT_EQ(book.Checksum(), 3732429324u);
  // The fake computes it its own way, from the numbers as it writes them.
  EXPECT_EQ(testkit::FakeFTX::Checksum({{D("5005.5"), D("10")}, {D("4995"), D("5")}},
                                       {{D("5001"), D("6")}}),
            4126712476u);
}

std::string Levels(const std::vector<DepthLevel>& side) {
  std::string out;
  for (const DepthLevel& l : side) out += l[0].String() + "x" + l[1].String() + " ";
  return out;
}

TEST(FTXBook, UpdateSequences) {
  struct Case {
    const char* name;
    std::vector<BookLevel> bids, asks;  // the update after the snapshot
    std::string want_bids, want_asks;
  } cases[] = {
      {"size zero removes", {{D("99"), D("0")}}, {}, "100x1 98x3 ", "101x1 102x2 "},
      {"removing an absent price changes nothing", {{D("97"), D("0")}}, {{D("105"), D("0")}},
       "100x1 99x2 98x3 ", "101x1 102x2 "},
      {"a new price goes to its place", {{D("99.5"), D("4")}}, {{D("101.5"), D("5")}},
       "100x1 99.5x4 99x2 98x3 ", "101x1 101.5x5 102x2 "},
      {"100.50 and 100.5 are one level", {}, {{D("101.0"), D("7")}}, "100x1 99x2 98x3 ",
       "101x7 102x2 "},
      {"later entries win", {{D("100"), D("5")}, {D("100"), D("0")}}, {}, "99x2 98x3 ",
       "101x1 102x2 "},
  };
  for (const Case& c : cases) {
    OrderBook book;
    book.Replace({{D("100"), D("1")}, {D("99"), D("2")}, {D("98"), D("3")}},
                 {{D("101"), D("1")}, {D("102"), D("2")}});
    DepthPtr before = book.Project(kBTCUSD);
    book.Apply(c.bids, c.asks);
    DepthPtr after = book.Project(kBTCUSD);
    EXPECT_EQ(Levels(after->Bids), c.want_bids) << c.name;
    EXPECT_EQ(Levels(after->Asks), c.want_asks) << c.name;
    // What was handed out earlier never changes.
    EXPECT_EQ(Levels(before->Bids), "100x1 99x2 98x3 ") << c.name;
    EXPECT_EQ(Levels(before->Asks), "101x1 102x2 ") << c.name;
  }
  OrderBook deep;
  std::vector<BookLevel> bids, asks;
  for (int i = 0; i < 30; ++i) {
    bids.push_back({Decimal(1000 - i), D("1")});
    asks.push_back({Decimal(1001 + i), D("1")});
  }
  deep.Replace(bids, asks);
  DepthPtr top = deep.Project(kBTCUSD);
  EXPECT_EQ(top->Bids.size(), 10u);
  EXPECT_EQ(top->Asks.size(), 10u);
  EXPECT_EQ(top->Bids.front()[0], Decimal(1000));
  EXPECT_EQ(top->Asks.back()[0], Decimal(1010));
}

TEST(FTXMessages, DecodeBookAndTicker) {
  std::string frame =
      R"({"channel": "orderbook", "market": "BTC-PERP", "type": "update", "data": {"time": )"
      R"(1657922998.8830926, "checksum": 3019349215, "bids": [[20925.0, 0], [20924.5, 1.25]], )"
      R"("asks": [[20928.0]], "action": "update"}})";
  frame.reserve(frame.size() + kWsPayloadPadding);
  DepthEventValue depth;
  ASSERT_EQ(depth.Decode(frame), Error());
  EXPECT_EQ(depth.Head.Type, "update");
  EXPECT_EQ(depth.Head.Market, "BTC-PERP");
  EXPECT_EQ(depth.Checksum, 3019349215u);
  ASSERT_EQ(depth.Bids.size(), 2u);
  EXPECT_EQ(depth.Bids[1].size, D("1.25"));
  EXPECT_TRUE(depth.Malformed);  // [20928.0] has no size
  std::string ticker =
      R"({"channel": "ticker", "market": "BTC/USD", "type": "update", "data": {"bid": 5230.5, )"
      R"("ask": 5231.0, "bidSize": 0.0023, "askSize": 7.25, "last": 5230.5, )"
      R"("time": 1567241224.0471})";
  ticker += "}";
  ticker.reserve(ticker.size() + kWsPayloadPadding);
  TickerEventValue t;
  ASSERT_EQ(t.Decode(ticker), Error());
  EXPECT_EQ(t.Data->AskQty, D("7.25"));
  EXPECT_EQ(t.Data->BidQty, D("0.0023"));
  EXPECT_EQ(t.Time, D("1567241224.0471"));
  std::string pong = R"({"type": "pong"})";
  pong.reserve(pong.size() + kWsPayloadPadding);
  TickerEventValue p;
  ASSERT_EQ(p.Decode(pong), Error());
  EXPECT_FALSE(p.Head.HasData);
}

class FTXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spot_.AddSpot("BTC", "USD", D("20000"),
                  {.symbol = "", .base = "", .quote = "", .tick_size = D("0.5"),
                   .step_size = D("0.0001"), .min_qty = D("0.0001")});
    spot_.AddSpot("ETH", "USDT", D("1500"));
    spot_.AddPerp("BTC", D("20000"));
    spot_.AddFuture("BTC-0628", "BTC", D("20100"));
    c_ = Connect(spot_, FTXSPConf);
  }

  testkit::FakeFTX spot_;
  std::shared_ptr<FTX> c_;
};

TEST_F(FTXTest, EachKeyListsOnlyItsKindOfMarket) {
  auto synced = c_->SyncSymbol();
  ASSERT_EQ(synced.err(), Error());
  EXPECT_EQ(synced->size(), 2u);
  EXPECT_TRUE(synced->contains("fx-sp.BTCUSD"));
  EXPECT_TRUE(synced->contains("fx-sp.ETHUSDT"));
  SymbolInfoPtr btc = c_->LoadSymbol(kBTCUSD);
  ASSERT_TRUE(btc);
  EXPECT_EQ(btc->Base(), "BTC");
  EXPECT_EQ(btc->Quote(), "USD");
  EXPECT_EQ(btc->RoundBaseFloor(D("0.123456")), D("0.1234"));
  EXPECT_EQ(btc->RoundQuoteCeil(D("20000.12")), D("20000.2"));

  auto perp = Connect(spot_, FTXBCConf);
  auto perps = perp->SyncSymbol();
  ASSERT_EQ(perps.err(), Error());
  ASSERT_EQ(perps->size(), 1u);  // not the dated future, not the spot markets
  auto info = std::dynamic_pointer_cast<const MarketItem>(perps->at("fx-bc.BTCUSD"));
  EXPECT_EQ(info->Name, "BTC-PERP");
  EXPECT_EQ(info->Base(), "");  // FTX names no currencies for futures
  // The market list is public: no signature.
  EXPECT_EQ(spot_.Requests("GET", "/api/markets").front().Header("FTX-SIGN"), "");
}

TEST_F(FTXTest, RestTickersAndCandles) {
  ASSERT_EQ(c_->Start(*ValueMap::Parse(R"({"kline":{"enabled":1}})")), Error());
  spot_.SetBook("BTC/USD", {{D("19999.5"), D("1")}}, {{D("20000.5"), D("2")}});
  spot_.Trade("BTC/USD", D("20000"), D("0.5"));
  auto all = c_->TickerListLatest({});
  ASSERT_EQ(all.err(), Error());
  EXPECT_EQ(all->size(), 2u);
  const Symbol asked[] = {kBTCUSD};
  auto one = c_->TickerListLatest(asked);
  ASSERT_EQ(one.err(), Error());
  ASSERT_EQ(one->size(), 1u);
  const Ticker& t = *one->at("fx-sp.BTCUSD");
  EXPECT_EQ(t.BidPrice, D("19999.5"));
  EXPECT_EQ(t.AskPrice, D("20000.5"));
  EXPECT_EQ(t.ClosePrice, D("20000"));
  EXPECT_TRUE(t.AskQty.IsZero());

  auto klines = c_->ListKLine(kBTCUSD, Duration1Hour, 10);
  ASSERT_EQ(klines.err(), Error());
  ASSERT_FALSE(klines->empty());
  EXPECT_EQ(klines->front()->Close, D("20000"));
  EXPECT_EQ(klines->front()->Symbol, kBTCUSD);
  EXPECT_EQ(spot_.Requests("GET", "/api/markets/BTC/USD/candles").back().target,
            "/api/markets/BTC/USD/candles?resolution=3600");
  // The 30-minute resolution is sent as the connector's table says; FTX
  // took no such resolution, and its refusal is the answer.
  testkit::LogCapture logs;
  auto half = c_->KLineList(kBTCUSD, Duration30MIN, 10);
  EXPECT_EQ(half.err(), Error::New("status code is 400"));
  EXPECT_EQ(spot_.Requests("GET", "/api/markets/BTC/USD/candles").back().query, "resolution=1800");
  EXPECT_EQ(logs.Count("FTX(fx-sp,0,0) list kline fail with status code is 400"), 1);
  EXPECT_EQ(c_->StartCacheKLine(kBTCUSD, Duration1MIN), ErrNotSupported);
}

TEST_F(FTXTest, CandlesComeNewestFirstAndStopAtAnUnreadableTime) {
  testkit::FakeServer plain;
  plain.Handle("GET", "/api/markets",
               testkit::Json({{"success", true},
                              {"result", {{{"name", "BTC/USD"}, {"type", "spot"}}}}}));
  plain.Handle("GET", "/api/markets/*",
               testkit::Text(R"({"success":true,"result":[)"
                             R"({"close":1.5,"high":2,"low":1,"open":1.25,"volume":3.5,)"
                             R"("startTime":"yesterday"},)"
                             R"({"close":11055.25,"high":11089.0,"low":11043.5,"open":11059.25,)"
                             R"("startTime":"2019-06-24T17:15:00+00:00","volume":464193.95725},)"
                             R"({"close":11060,"high":11070,"low":11050,"open":11055.25,)"
                             R"("startTime":"2019-06-24T17:30:00+00:00","volume":1.1}]})"));
  FTXConf conf = FTXSPConf;
  conf.BaseURL = plain.Url();
  auto c = NewFTX(exchange::Owner{0, 0, "fx-sp"}, conf);
  ASSERT_EQ(c->SyncSymbol().err(), Error());
  auto klines = c->KLineList(kBTCUSD, Duration15MIN, 3);
  ASSERT_EQ(klines.err().ok(), false);
  ASSERT_EQ(klines->size(), 2u);
  EXPECT_EQ(UnixMilli(klines->at(0)->StartTime), 1561397400000);
  EXPECT_EQ(klines->at(1)->Volume, D("464193.95725"));
  EXPECT_EQ(klines->at(1)->Interval, Duration15MIN);
}

TEST_F(FTXTest, RefusedMarketListIsEmptyAndFailedOneIsAnError) {
  testkit::LogCapture logs;
  spot_.FailNext("GET", "/api/markets", 200, "Please retry request");
  auto listed = c_->SyncSymbol();
  ASSERT_EQ(listed.err(), Error());
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(logs.Count("FTX(fx-sp,0,0) list market fail with Please retry request"), 1);
  spot_.FailNext("GET", "/api/markets", 503, "Service unavailable");
  auto fresh = Connect(spot_, FTXSPConf);
  EXPECT_EQ(fresh->Start(ValueMap()), Error::New("status code is 503"));
  EXPECT_EQ(logs.Count("FTX(fx-sp,0,0) sync symbol info fail with status code is 503"), 1);
}

// Streams: a started connector with the ticker and depth keepers.
class FTXStreamTest : public FTXTest {
 protected:
  void StartStreams() {
    ASSERT_EQ(c_->Start(*ValueMap::Parse(R"({"ticker":{"enabled":1},"depth":{"enabled":1}})")),
              Error());
    ASSERT_EQ(c_->StartCacheDepth(kBTCUSD), Error());
    ASSERT_EQ(c_->AddDepthMonitor(kBTCUSD, depths_), Error());
    ASSERT_TRUE(spot_.WaitSubscribed("orderbook", "BTC/USD"));
  }
  // The frames the connector sent that hold this text.
  int Sent(const std::string& text) {
    int count = 0;
    for (const std::string& frame : spot_.Stream().Received()) {
      if (frame.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  std::shared_ptr<testkit::DepthRecorder> depths_ = std::make_shared<testkit::DepthRecorder>();
};

TEST_F(FTXStreamTest, BookFromSnapshotAndUpdatesProvenByChecksum) {
  spot_.SetBook("BTC/USD", {{D("19999"), D("1")}, {D("19998"), D("2")}},
                {{D("20001"), D("1.5")}});
  StartStreams();
  ASSERT_TRUE(depths_->WaitCount(1));  // the snapshot
  spot_.SetBook("BTC/USD", {{D("19999.5"), D("3")}, {D("19998"), D("2")}},
                {{D("20001"), D("0.5")}, {D("20002"), D("4")}});
  ASSERT_TRUE(WaitFor([&] {
    auto d = depths_->Seen().back();
    return d->Bids.size() == 2 && d->Bids[0][0] == D("19999.5");
  }));
  DepthPtr d = depths_->Seen().back();
  EXPECT_EQ(d->Symbol, kBTCUSD);
  EXPECT_EQ(Levels(d->Bids), "19999.5x3 19998x2 ");
  EXPECT_EQ(Levels(d->Asks), "20001x0.5 20002x4 ");
  auto latest = c_->LoadLatestDepth(kBTCUSD);
  ASSERT_EQ(latest.err(), Error());
  EXPECT_EQ(Levels((*latest)->Asks), "20001x0.5 20002x4 ");
}

TEST_F(FTXStreamTest, WrongChecksumResubscribesAndPushesNothingUntilTheNextSnapshot) {
  spot_.SetBook("BTC/USD", {{D("19999"), D("1")}}, {{D("20001"), D("1")}});
  StartStreams();
  ASSERT_TRUE(depths_->WaitCount(1));
  testkit::LogCapture logs;
  spot_.CorruptChecksums(1);
  spot_.SetBook("BTC/USD", {{D("19990"), D("1")}}, {{D("20001"), D("1")}});
  ASSERT_TRUE(logs.Wait("FTX(fx-sp,0,0) depth BTC/USD resubscribe with checksum"));
  // Unsubscribed and subscribed again; the new snapshot is proven and pushed.
  ASSERT_TRUE(WaitFor([&] { return Sent(R"("op":"unsubscribe")") == 1; }));
  ASSERT_TRUE(WaitFor([&] {
    auto d = depths_->Seen().back();
    return d->Bids[0][0] == D("19990");
  }));
  for (const DepthPtr& d : depths_->Seen()) {
    // The corrupt message's book never reached the monitor before the snapshot.
    EXPECT_TRUE(d->Bids[0][0] == D("19999") || d->Bids[0][0] == D("19990"));
  }
  EXPECT_EQ(Sent(R"("op":"subscribe")"), 2);
  EXPECT_EQ(spot_.Stream().Accepted(), 1);  // the depth keeper's, never reconnected
}

std::string TopBid(const testkit::DepthRecorder& depths) {
  auto seen = depths.Seen();
  if (seen.empty() || seen.back()->Bids.empty()) return "";
  return seen.back()->Bids[0][0].String();
}

std::string BookFrame(const std::string& market, const std::string& type, const std::string& bids,
                      const std::string& asks, uint32_t sum) {
  return R"({"channel":"orderbook","market":")" + market + R"(","type":")" + type +
         R"(","data":{"checksum":)" + std::to_string(sum) + R"(,"bids":)" + bids +
         R"(,"asks":)" + asks + "}}";
}

// Book messages pushed as a table of sequences: each ends with the book the
// monitor holds, or with a resubscription whose new snapshot (the fake's
// empty book) comes before anything else is pushed.
TEST_F(FTXStreamTest, TableOfBookSequences) {
  StartStreams();
  using L = std::vector<testkit::sim::Level>;
  auto sum = [](const L& bids, const L& asks) { return testkit::FakeFTX::Checksum(bids, asks); };
  auto book = [](const std::string& type, const std::string& bids, const std::string& asks,
                 uint32_t checksum) { return BookFrame("BTC/USD", type, bids, asks, checksum); };
  const uint32_t ten = sum({{D("10"), D("1")}}, {{D("11"), D("1")}});
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string bids;   // of the last book pushed; empty: resubscribed
    std::string never;  // a best bid that must never be pushed
  } cases[] = {
      {"snapshot, insert, remove",
       {book("partial", "[[10.0,1.0],[9.0,2.0]]", "[[11.0,1.0]]",
             sum({{D("10"), D("1")}, {D("9"), D("2")}}, {{D("11"), D("1")}})),
        book("update", "[[9.5,4.0],[10.0,0]]", "[]",
             sum({{D("9.5"), D("4")}, {D("9"), D("2")}}, {{D("11"), D("1")}}))},
       "9.5x4 9x2 ", ""},
      {"removal of an absent price",
       {book("partial", "[[10.0,1.0]]", "[[11.0,1.0]]", ten),
        book("update", "[[8.0,0]]", "[]", ten)},
       "10x1 ", ""},
      {"wrong checksum of a snapshot", {book("partial", "[[12.0,1.0]]", "[[13.0,1.0]]", 12345)},
       "", "12"},
      {"wrong checksum of an update",
       {book("partial", "[[10.0,1.0]]", "[[11.0,1.0]]", ten),
        book("update", "[[10.5,1.0]]", "[]", ten)},
       "", "10.5"},
      {"level without a size",
       {book("partial", "[[10.0,1.0]]", "[[11.0,1.0]]", ten), book("update", "[[9.0]]", "[]", ten)},
       "", "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh snapshot first, so the case starts from a known book.
    spot_.Push(book("partial", "[[1.0,1.0]]", "[[2.0,1.0]]", sum({{D("1"), D("1")}}, {{D("2"), D("1")}})));
    ASSERT_TRUE(WaitFor([&] { return TopBid(*depths_) == "1"; }));
    size_t before = depths_->Count();
    int resubscribed = Sent(R"("op":"unsubscribe")");
    for (const std::string& frame : c.frames) spot_.Push(frame);
    if (c.bids.empty()) {
      ASSERT_TRUE(WaitFor([&] { return Sent(R"("op":"unsubscribe")") == resubscribed + 1; }));
      ASSERT_TRUE(WaitFor([&] {
        return depths_->Count() > before && depths_->Seen().back()->Bids.empty();
      }));
    } else {
      ASSERT_TRUE(WaitFor([&] { return Levels(depths_->Seen().back()->Bids) == c.bids; }));
      EXPECT_EQ(Sent(R"("op":"unsubscribe")"), resubscribed);
    }
    auto seen = depths_->Seen();
    for (size_t i = before; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i]->Bids.empty() || seen[i]->Bids[0][0] != D(c.never.empty() ? "-1" : c.never));
    }
  }
}

// An update of a watched market without its snapshot asks for one, once;
// one of a market nobody watches is dropped.
TEST_F(FTXTest, UpdateWithoutSnapshotAsksForOneOnce) {
  FTXConf conf = FTXSPConf;
  conf.BaseURL = spot_.BaseURL();
  conf.MarketWs = "ws://127.0.0.1:" + std::to_string(testkit::ClosedPort()) + "/ws/";
  auto c = NewFTX(exchange::Owner{0, 0, "fx-sp"}, conf);
  c->ReconnectDelay = 50ms;
  ASSERT_EQ(c->Start(*ValueMap::Parse(R"({"depth":{"enabled":1}})")), Error());
  auto depths = std::make_shared<testkit::DepthRecorder>();
  ASSERT_EQ(c->StartCacheDepth(kBTCUSD), Error());
  ASSERT_EQ(c->AddDepthMonitor(kBTCUSD, depths), Error());
  auto feed = [&c](const std::string& frame) {
    std::string padded = frame;
    padded.reserve(padded.size() + kWsPayloadPadding);
    DepthEventValue event;
    EXPECT_EQ(event.Decode(padded), Error());
    return c->OnDepth(event);
  };
  testkit::LogCapture logs;
  const uint32_t one = testkit::FakeFTX::Checksum({{D("1"), D("1")}}, {});
  EXPECT_EQ(feed(BookFrame("BTC/USD", "update", "[[1.0,1.0]]", "[]", one)), Error());
  EXPECT_EQ(feed(BookFrame("BTC/USD", "update", "[[1.0,2.0]]", "[]", one)), Error());
  EXPECT_EQ(logs.Count("FTX(fx-sp,0,0) depth BTC/USD resubscribe with update without snapshot"), 1);
  EXPECT_EQ(depths->Count(), 0u);
  EXPECT_EQ(feed(BookFrame("BTC/USD", "partial", "[[1.0,1.0]]", "[]", one)), Error());
  ASSERT_EQ(depths->Count(), 1u);
  EXPECT_EQ(Levels(depths->Seen().back()->Bids), "1x1 ");
  EXPECT_EQ(feed(BookFrame("ETH/USDT", "update", "[[1.0,1.0]]", "[]", one)), Error());
  EXPECT_EQ(logs.Count("FTX(fx-sp,0,0) depth ETH/USDT dropped with update without snapshot"), 1);
  (void)c->Stop(ValueMap());
}

TEST_F(FTXStreamTest, TickersStreamedAndUnsubscriptionReplayed) {
  StartStreams();
  auto tickers = std::make_shared<testkit::TickerRecorder>();
  ASSERT_EQ(c_->StartCacheTicker(kBTCUSD), Error());
  ASSERT_EQ(c_->AddTickerMonitor(kBTCUSD, tickers), Error());
  ASSERT_TRUE(spot_.WaitSubscribed("ticker", "BTC/USD"));
  // Answers, pongs, errors and info are no records and no faults.
  spot_.Push(R"({"type": "pong"})");
  spot_.Push(R"({"type": "error", "code": 400, "msg": "Already subscribed"})");
  spot_.Push(R"({"type": "info", "code": 20001, "msg": "Server restarting"})");
  spot_.Push(R"({"channel": "ticker", "market": "BTC/USD", "type": "update", "data": )"
             R"({"bid": 5230.5, "ask": 5231.0, "bidSize": 0.0023, "askSize": 7.25, )"
             R"("last": 5230.5, "time": 1567241224.0471}})");
  ASSERT_TRUE(tickers->WaitCount(1));
  const Ticker& t = *tickers->Seen().front();
  EXPECT_EQ(t.Symbol, kBTCUSD);
  EXPECT_EQ(t.AskQty, D("7.25"));
  EXPECT_EQ(t.BidQty, D("0.0023"));
  EXPECT_EQ(UnixMilli(t.CreateTime), 1567241224047);
  spot_.SetBook("BTC/USD", {{D("19999"), D("1")}}, {{D("20001"), D("2")}});
  ASSERT_TRUE(WaitFor([&] { return tickers->Seen().back()->AskQty == D("2"); }));

  // The unsubscription takes the subscription's key and is sent again after a reconnection.
  ASSERT_EQ(c_->StopCacheTicker(kBTCUSD), Error());
  ASSERT_TRUE(WaitFor([&] { return !spot_.Subscribed("ticker", "BTC/USD"); }));
  auto subs = c_->base().TickerClient()->Subscribed();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs.begin()->second.value["op"], "unsubscribe");
  spot_.DropStreams();
  ASSERT_TRUE(spot_.WaitSubscribed("orderbook", "BTC/USD"));
  ASSERT_TRUE(WaitFor([&] {
    int n = 0;
    for (const std::string& frame : spot_.Stream().Received()) {
      Json command = Json::parse(frame);
      if (command.value("channel", "") == "ticker" && command.value("op", "") == "unsubscribe") ++n;
    }
    return n == 2;
  }));
}

// Every fault of the stream ends its connection; the keeper dials again,
// subscribes again, and what FTX sends afterwards arrives.
TEST_F(FTXStreamTest, StreamRecoversFromEveryFault) {
  struct Case {
    const char* name;
    std::function<void(testkit::WsEndpoint&)> fault;
  } cases[] = {
      {"drop", [](testkit::WsEndpoint& s) { s.Drop(); }},
      {"silence", [](testkit::WsEndpoint& s) { s.GoSilent(); }},
      {"garbage", [](testkit::WsEndpoint& s) { s.SendGarbage(); }},
      {"not json", [](testkit::WsEndpoint& s) { s.Push("{\"type\":"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeFTX ex;
    ex.AddSpot("BTC", "USD", D("20000"));
    auto conn = Connect(ex, FTXSPConf);
    conn->StreamTimeout = 300ms;
    ASSERT_EQ(conn->Start(*ValueMap::Parse(R"({"depth":{"enabled":1}})")), Error());
    auto depths = std::make_shared<testkit::DepthRecorder>();
    ASSERT_EQ(conn->StartCacheDepth(kBTCUSD), Error());
    ASSERT_EQ(conn->AddDepthMonitor(kBTCUSD, depths), Error());
    ASSERT_TRUE(ex.WaitSubscribed("orderbook", "BTC/USD"));
    ex.SetBook("BTC/USD", {{D("19999"), D("1")}}, {{D("20001"), D("1")}});
    ASSERT_TRUE(WaitFor([&] { return depths->Count() > 0 && !depths->Seen().back()->Bids.empty(); }));
    c.fault(ex.Stream());
    ASSERT_TRUE(ex.Stream().WaitAccepted(2));
    int step = 0;
    ASSERT_TRUE(WaitFor([&] {
      ex.SetBook("BTC/USD", {{D("19000"), D("1")}}, {{D(std::to_string(19002 + ++step % 3)), D("1")}});
      auto d = depths->Seen().back();
      return !d->Bids.empty() && d->Bids[0][0] == D("19000");
    }));
    (void)conn->Stop(ValueMap());
  }
}

}  // namespace
}  // namespace exchange::ftx
