// Tests of the dYdX connector: signing, conversions, and the market and
// account sides against the fake dYdX of the test kit.
#include "exchange/dydx/dydx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "exchange/codec/iso_time.h"
#include "exchange/dydx/messages.h"
#include "exchange/dydx/sign.h"
#include "exchange/model/errors.h"
#include "testkit/dydx/fake.h"
#include "testkit/log_capture.h"
#include "testkit/recorders.h"

namespace exchange {
// Errors print as their message in failures.
void PrintTo(const Error& err, std::ostream* os) { *os << err.Message(); }
}  // namespace exchange

namespace exchange::dydx {
namespace {

using namespace std::chrono_literals;
using testkit::WaitFor;

const Symbol kBTC("dy-uc", "BTCUSD");
const Symbol kETH("dy-uc", "ETHUSD");
// URL-safe Base64 of the 24 bytes "dydx-test-secret-bytes!!".
constexpr const char* kSecret = "ZHlkeC10ZXN0LXNlY3JldC1ieXRlcyEh";
const std::string kPrivateKey(testkit::kFakeDydxStarkPrivateKey);

Decimal D(std::string_view text) { return Decimal::MustParse(text); }

testkit::sim::SymbolListing Steps(const char* tick, const char* step) {
  testkit::sim::SymbolListing listing;
  listing.tick_size = D(tick);
  listing.step_size = D(step);
  return listing;
}

ValueMap WalletOptions(const std::string& extra = "") {
  return *ValueMap::Parse(R"({"wallet":{"enabled":1,"apikey":"dy-key","apipass":"dy-pass",)"
                          R"("apisec":")" +
                          std::string(kSecret) + R"(","prikey":")" + kPrivateKey + "\"" + extra +
                          "}}");
}

std::shared_ptr<DYDX> Connect(const testkit::FakeDydx& ex) {
  DYDXConf conf = DYDXUCConf;
  conf.BaseURL = ex.BaseURL();
  conf.MarketWs = ex.WsURL();
  conf.NotifyWs = ex.WsURL();
  auto d = NewDYDX(exchange::Owner{0, 0, "dy-uc"}, conf);
  d->ReconnectDelay = 50ms;
  d->SubscribeTimeout = 500ms;
  d->base().ResolvePause = 10ms;
  return d;
}

// Checked independently:
//   printf '%s' '2021-01-01T00:00:00.000ZGET/v3/orders?limit=5&market=BTC-USD&status=OPEN%2CPENDING'
//     | openssl dgst -sha256 -binary -hmac 'dydx-test-secret-bytes!!' | base64 | tr '+/' '-_'
// (the two lines joined by a pipe).
TEST(DydxSign, RequestSignatureOverPathQueryAndBody) {
  base::Keys keys{"dy-key", *DecodeBase64URL(kSecret), "dy-pass"};
  Time at = *ParseIsoTime("2021-01-01T00:00:00Z");
  auto get = SignHeaders(keys, at, "GET", "/v3/orders?limit=5&market=BTC-USD&status=OPEN%2CPENDING", "");
  EXPECT_EQ(get["DYDX-SIGNATURE"], "U_zn_q8z5ysUZf8ho6mpbKiIUr4p9vMjWtQxsIfsQrA=");
  EXPECT_EQ(get["DYDX-TIMESTAMP"], "2021-01-01T00:00:00.000Z");
  EXPECT_EQ(get["DYDX-API-KEY"], "dy-key");
  EXPECT_EQ(get["DYDX-PASSPHRASE"], "dy-pass");
  auto post = SignHeaders(keys, at, "POST", "/v3/orders", R"({"a":1})");
  EXPECT_EQ(post["DYDX-SIGNATURE"], "Ox2H0-asJQAdoIj-oRLri9j3j2E2fQMtOfrZbYMxk5k=");
  // Only the URL-safe alphabet with its padding decodes.
  EXPECT_EQ(*DecodeBase64URL("YQ=="), "a");
  for (const char* bad : {"YQ", "Y+8=", "Y/8=", "YQ=a", "=YQ="}) {
    EXPECT_FALSE(DecodeBase64URL(bad)) << bad;
  }
}

TEST(DydxOrder, ConversionTables) {
  auto d = NewDYDX(exchange::Owner{}, DYDXUCConf);
  struct Case {
    std::string json, type, status, executed, error;
  } cases[] = {
      {R"({"type":"LIMIT","postOnly":true,"timeInForce":"GTT","status":"OPEN","size":"1","remainingSize":"1"})",
       "LIMIT.GTX", "Pending", "0", ""},
      {R"({"type":"LIMIT","timeInForce":"FOK","status":"FILLED","size":"1","remainingSize":"0"})",
       "LIMIT.FOK", "DoneFull", "1", ""},
      {R"({"type":"LIMIT","timeInForce":"GTT","status":"PENDING","size":"2","remainingSize":"1.5"})",
       "LIMIT.GTC", "Partial", "0.5", ""},
      {R"({"type":"LIMIT","timeInForce":"IOC","status":"CANCELED","size":"2","remainingSize":"1.5"})",
       "LIMIT.IOC", "DonePart", "0.5", ""},
      {R"({"type":"MARKET","timeInForce":"IOC","status":"CANCELED","size":"2","remainingSize":"2"})",
       "MARKET", "Canceled", "0", ""},
      {R"({"type":"LIMIT","timeInForce":"GTX","status":"OPEN","size":"1","remainingSize":"1"})", "",
       "", "0", "as time in force GTX is not supported"},
      {R"({"type":"STOP","status":"UNTRIGGERED","size":"1","remainingSize":"1"})", "", "", "0",
       "as reponse type STOP is not supported"},
      {R"({"type":"MARKET","status":"BEST_EFFORT_CANCELED","size":"1","remainingSize":"1"})",
       "MARKET", "", "0", "as response status BEST_EFFORT_CANCELED is not supported"},
  };
  for (const Case& c : cases) {
    Json doc = Json::parse(c.json);
    doc["market"] = "BTC-USD";
    doc["side"] = "SELL";
    doc["id"] = "o1";
    doc["clientId"] = "c1";
    auto r = d->AsResponse(doc);
    EXPECT_EQ(r.err().ok() ? "" : r.err().Message(), c.error) << c.json;
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->Type, c.type) << c.json;
    EXPECT_EQ((*r)->Status, c.status) << c.json;
    EXPECT_EQ((*r)->ExecutedQty.String(), c.executed) << c.json;
    EXPECT_EQ((*r)->Symbol, kBTC);
    EXPECT_EQ((*r)->Side, "Sell");
    EXPECT_EQ((*r)->Position, "BOTH");
  }
}

TEST(DydxNames, ResolutionsAndTimes) {
  auto d = NewDYDX(exchange::Owner{}, DYDXUCConf);
  EXPECT_EQ(d->KLineInterval2String(Duration1Day), "1DAY");
  EXPECT_EQ(d->KLineInterval2String(Duration5MIN), "5MINS");
  EXPECT_EQ(*d->KLineString2Interval("DAY"), Duration1Day);
  EXPECT_EQ(*d->KLineString2Interval("4HOURS"), Duration4Hour);
  // Times come as ISO-8601 texts or integer milliseconds.
  EXPECT_EQ(UnixMilli(ReadTime(Json("2021-01-28T16:00:00.000Z"))), 1611849600000);
  EXPECT_EQ(UnixMilli(ReadTime(Json(1611849600000))), 1611849600000);
  EXPECT_EQ(UnixMilli(ReadTime(Json("1611849600000"))), 1611849600000);
  EXPECT_EQ(UnixMilli(ReadTime(Json("soon"))), 0);
  EXPECT_EQ(Canonical(D("100.50")), "100.5");
  EXPECT_EQ(Canonical(D("100")), "100");
}

TEST(DydxBookMessage, DecodesSnapshotsAndUpdates) {
  BookEventValue snapshot;
  std::string text =
      R"({"type":"subscribed","id":"BTC-USD","connection_id":"c","channel":"v3_orderbook",)"
      R"("message_id":1,"contents":{"asks":[{"price":"101","size":"2","offset":"7"}],)"
      R"("bids":[{"price":"100.50","size":"1","offset":"8"},{"price":"99"}]}})";
  text.append(kWsPayloadPadding, ' ');
  ASSERT_EQ(snapshot.Decode(std::string_view(text.data(), text.size() - kWsPayloadPadding)), Error());
  EXPECT_EQ(snapshot.Head.Type, "subscribed");
  EXPECT_EQ(snapshot.Head.ID, "BTC-USD");
  ASSERT_EQ(snapshot.Bids.size(), 1u);
  EXPECT_EQ(snapshot.Bids[0].Offset, D("8"));
  EXPECT_EQ(snapshot.Skipped, 1);  // a level without a size
  BookEventValue update;
  text = R"({"type":"channel_data","id":"BTC-USD","contents":{"offset":"9","bids":[["100.5","0"]],"asks":[]}})";
  text.append(kWsPayloadPadding, ' ');
  ASSERT_EQ(update.Decode(std::string_view(text.data(), text.size() - kWsPayloadPadding)), Error());
  EXPECT_EQ(update.Offset, D("9"));
  ASSERT_EQ(update.Bids.size(), 1u);
  EXPECT_TRUE(update.Bids[0].Size.IsZero());
}

class DydxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ex_.AddMarket("BTC", D("20000"), Steps("1", "0.0001"));
    ex_.AddMarket("ETH", D("1500"), Steps("0.1", "0.001"));
    ex_.AddAccount("dy-key", kSecret, "dy-pass");
    ex_.SetBalance("dy-key", D("10000"));
    d_ = Connect(ex_);
  }

  testkit::FakeDydx ex_;
  std::shared_ptr<DYDX> d_;
};

TEST_F(DydxTest, MarketsCandlesAndRestTickers) {
  auto synced = d_->SyncSymbol();
  ASSERT_EQ(synced.err(), Error());
  ASSERT_EQ(synced->size(), 2u);
  auto eth = std::dynamic_pointer_cast<const SymbolInfoImpl>(d_->LoadSymbol(kETH));
  ASSERT_TRUE(eth);
  EXPECT_EQ(eth->Market, "ETH-USD");
  EXPECT_EQ(eth->RoundBaseFloor(D("0.12345")), D("0.123"));
  EXPECT_EQ(eth->RoundQuoteCeil(D("1500.01")), D("1500.1"));
  EXPECT_GT(UnixMilli(eth->NextFundingAt), 0);  // an ISO-8601 text
  EXPECT_EQ(eth->AssetResolution, D("1000000000"));

  ASSERT_EQ(d_->Start(ValueMap()), Error());
  ex_.SetBook("BTC-USD", {{D("19999"), D("1.5")}, {D("19998"), D("1")}}, {{D("20001"), D("2")}});
  const Symbol asked[] = {kBTC, Symbol("dy-uc", "NOPEUSD"), kETH};
  auto tickers = d_->TickerListLatest(asked);
  ASSERT_EQ(tickers.err(), Error());
  ASSERT_EQ(tickers->size(), 2u);
  const Ticker& btc = *tickers->at("dy-uc.BTCUSD");
  EXPECT_EQ(btc.BidPrice, D("19999"));
  EXPECT_EQ(btc.BidQty, D("1.5"));
  EXPECT_EQ(btc.AskPrice, D("20001"));
  EXPECT_EQ(btc.ClosePrice, D("20000"));
  EXPECT_EQ(d_->TickerListLatest({}).err(), ErrNotSupported);

  ex_.Trade("BTC-USD", D("20000"), D("0.5"));
  auto klines = d_->KLineList(kBTC, Duration1Day, 500);
  ASSERT_EQ(klines.err(), Error());
  ASSERT_EQ(klines->size(), 1u);
  const KLine& k = *klines->front();
  EXPECT_EQ(k.Symbol, kBTC);
  EXPECT_EQ(k.Interval, Duration1Day);
  EXPECT_EQ(k.Amount, D("0.5"));
  EXPECT_EQ(k.Volume, D("10000"));
  EXPECT_EQ(k.Average, D("20000"));
  EXPECT_GT(UnixMilli(k.StartTime), 0);
  auto sent = ex_.Requests("GET", "/v3/candles/BTC-USD");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "resolution=1DAY&limit=100");
  EXPECT_EQ(d_->KLineList(Symbol("dy-uc", "NOPEUSD"), Duration1MIN, 1).err(),
            Error::New("symbol dy-uc.NOPEUSD is not found"));
  // K-lines are REST only.
  ASSERT_EQ(d_->Start(*ValueMap::Parse(R"({"kline":{"enabled":1}})")), Error());
  EXPECT_EQ(d_->StartCacheKLine(kBTC, Duration1MIN), ErrNotSupported);
}

TEST_F(DydxTest, BookStreamsBuildDepthsAndTickersAndSurviveDrops) {
  ASSERT_EQ(d_->Start(*ValueMap::Parse(R"({"ticker":{"enabled":1},"depth":{"enabled":1}})")),
            Error());
  ex_.SetBook("BTC-USD", {{D("19999"), D("1")}, {D("19998"), D("2")}}, {{D("20001"), D("3")}});
  auto tickers = std::make_shared<testkit::TickerRecorder>();
  auto depths = std::make_shared<testkit::DepthRecorder>();
  ASSERT_EQ(d_->StartCacheTicker(kBTC), Error());
  ASSERT_EQ(d_->AddTickerMonitor(kBTC, tickers), Error());
  ASSERT_EQ(d_->StartCacheDepth(kBTC), Error());
  ASSERT_EQ(d_->AddDepthMonitor(kBTC, depths), Error());
  ASSERT_TRUE(ex_.WaitSubscribed("BTC-USD", 2));
  ASSERT_TRUE(tickers->WaitCount(1));
  ASSERT_TRUE(depths->WaitCount(1));
  EXPECT_EQ(tickers->Seen().front()->ClosePrice, D("20000"));
  EXPECT_EQ(depths->Seen().front()->Bids.size(), 2u);

  // An update: the best bid goes, a new ask comes.
  ex_.SetBook("BTC-USD", {{D("19998"), D("2")}}, {{D("20000.5"), D("1")}, {D("20001"), D("3")}});
  ASSERT_TRUE(WaitFor([&] {
    auto seen = depths->Seen();
    const Depth& last = *seen.back();
    return last.Bids.size() == 1 && last.Asks.size() == 2;
  }));
  const Depth& depth = *depths->Seen().back();
  EXPECT_EQ(depth.Bids[0][0], D("19998"));
  EXPECT_EQ(depth.Asks[0][0], D("20000.5"));
  ASSERT_TRUE(WaitFor([&] { return tickers->Seen().back()->BidPrice == D("19998"); }));
  auto book = d_->Book("BTC-USD");
  ASSERT_TRUE(book);
  EXPECT_EQ(book->BidMap().size(), 2u);  // the emptied level keeps its offset

  // A dropped stream subscribes again and a fresh snapshot replaces the book.
  ex_.DropStreams();
  ASSERT_TRUE(ex_.WaitSubscribed("BTC-USD", 2));
  ex_.SetBook("BTC-USD", {{D("19000"), D("1")}}, {{D("19002"), D("1")}});
  ASSERT_TRUE(WaitFor([&] { return tickers->Seen().back()->ClosePrice == D("19001"); }));
  ASSERT_TRUE(WaitFor([&] { return depths->Seen().back()->Bids[0][0] == D("19000"); }));

  // Stray messages are no faults.
  ex_.Push(R"({"type":"error","message":"Invalid subscription id for channel"})");
  ex_.Push(R"({"type":"channel_data","id":"SOL-USD","contents":{"offset":"1","bids":[],"asks":[]}})");
  size_t before = depths->Count();
  ex_.SetBook("BTC-USD", {{D("19001"), D("1")}}, {{D("19002"), D("1")}});
  ASSERT_TRUE(depths->WaitCount(before + 1));
  EXPECT_EQ(ex_.Stream().Accepted(), 4);  // two connections, each once again after the drop

  // Unsubscribing is not supported: warned, the cache goes, the subscription stays.
  testkit::LogCapture logs;
  EXPECT_EQ(d_->StopCacheTicker(kBTC), Error());
  EXPECT_TRUE(logs.Wait("DYDX(dy-uc,0,0) unsubscripte command is not supported"));
}

TEST_F(DydxTest, WalletStartNeedsAUrlSafeSecretAndAnAcceptedSubscription) {
  Error bad = d_->Start(*ValueMap::Parse(
      R"({"wallet":{"enabled":1,"apikey":"dy-key","apipass":"dy-pass","apisec":"not+url/safe"}})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.Message().starts_with("decode apisec fail with")) << bad.Message();
  EXPECT_EQ(bad.Message().find("not+url/safe"), std::string::npos);

  ex_.RefuseSubscribe("Invalid signature for API key");
  auto d = Connect(ex_);
  auto events = std::make_shared<testkit::WalletRecorder>();
  d->AddWalletMonitor(events);
  testkit::LogCapture logs;
  ASSERT_EQ(d->Start(WalletOptions()), Error());
  ASSERT_TRUE(logs.Wait("wallet subscribe fail with Invalid signature for API key", 2));
  EXPECT_FALSE(events->Saw("conn_ready", 100ms));
  ex_.RefuseSubscribe("");
  EXPECT_TRUE(events->Saw("conn_ready"));
  EXPECT_EQ(d->PositionID(), std::stoll(ex_.PositionID("dy-key")));
}

TEST_F(DydxTest, OrdersAreSignedPlacedFilledAndTold) {
  // Far from UTC: the expiration must still be UTC.
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  testkit::LogCapture logs;
  auto events = std::make_shared<testkit::WalletRecorder>();
  d_->AddWalletMonitor(events);
  ASSERT_EQ(d_->Start(WalletOptions()), Error());
  ASSERT_TRUE(events->Saw("conn_ready"));
  auto balances = d_->ListBalance(true);
  ASSERT_EQ(balances.err(), Error());
  EXPECT_EQ(balances->at("USD")->Free, D("10000"));
  auto info = d_->LoadAccountInfo();
  ASSERT_EQ(info.err(), Error());
  EXPECT_EQ(info->GetDecimal("totalValue"), D("10000"));

  ex_.SetBook("BTC-USD", {{D("19990"), D("1")}}, {{D("20010"), D("1")}});
  auto request = std::make_shared<OrderRequest>();
  request->Symbol = kBTC;
  request->Type = std::string(OrderTypeLimitGTC);
  request->Side = std::string(OrderSideBuy);
  request->ClientOrderID = "client-1";
  request->Quantity = D("0.0100");
  request->Price = D("19995.0");
  auto before = std::chrono::system_clock::now();
  auto placed = d_->PlaceOrder(request);
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->Status, "Pending");
  EXPECT_EQ((*placed)->ClientOrderID, "client-1");
  auto posts = ex_.Requests("POST", "/v3/orders");
  ASSERT_EQ(posts.size(), 1u);
  Json body = Json::parse(posts[0].body);
  EXPECT_EQ(body["size"], "0.01");
  EXPECT_EQ(body["price"], "19995");
  EXPECT_EQ(body["timeInForce"], "GTT");
  EXPECT_EQ(body["postOnly"], false);
  EXPECT_EQ(body["limitFee"], "0.12");
  // A week from now, in UTC, whatever the zone.
  auto expires = ParseIsoTime(body["expiration"].get<std::string>());
  ASSERT_TRUE(expires);
  EXPECT_GE(*expires, before + std::chrono::hours(24 * 7) - 1s);
  EXPECT_LE(*expires, std::chrono::system_clock::now() + std::chrono::hours(24 * 7));
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");

  ASSERT_TRUE(events->Saw("order_new client-1"));
  auto id = testkit::FakeDydx::EngineOrderId((*placed)->OrderID);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ex_.Fill(*id, D("0.01")));
  ASSERT_TRUE(events->Saw("order_done client-1"));
  ASSERT_TRUE(events->Saw("holding_updated BOTH.dy-uc.BTCUSD"));
  auto holdings = d_->ListHolding(true);
  ASSERT_EQ(holdings.err(), Error());
  EXPECT_EQ(holdings->at("BOTH.dy-uc.BTCUSD")->Amount, D("0.01"));
  // A cancel that comes after the fill is answered with the filled order.
  auto late = d_->CancelOrderCall(kBTC, "client-1", (*placed)->OrderID);
  ASSERT_EQ(late.err(), Error());
  EXPECT_EQ((*late)->Status, "DoneFull");

  // A post-only sell rests; the cancel answers the canceled order.
  auto gtx = std::make_shared<OrderRequest>(*request);
  gtx->Type = std::string(OrderTypeLimitGTX);
  gtx->Side = std::string(OrderSideSell);
  gtx->ClientOrderID = "client-2";
  gtx->Price = D("20100");
  auto resting = d_->PlaceOrder(gtx);
  ASSERT_EQ(resting.err(), Error());
  EXPECT_EQ((*resting)->Type, "LIMIT.GTX");
  Json gtx_body = Json::parse(ex_.Requests("POST", "/v3/orders").back().body);
  EXPECT_EQ(gtx_body["postOnly"], true);
  EXPECT_FALSE(gtx_body.contains("timeInForce"));
  auto open = d_->ListOrder(kBTC, true, 10);
  ASSERT_EQ(open.err(), Error());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(ex_.Requests("GET", "/v3/orders").back().query,
            "limit=10&market=BTC-USD&status=OPEN%2CPENDING");
  auto canceled = d_->CancelOrder(kBTC, "client-2", (*resting)->OrderID);
  ASSERT_EQ(canceled.err(), Error());
  EXPECT_EQ((*canceled)->Status, "Canceled");
  ASSERT_TRUE(events->Saw("order_canceled client-2"));
  // A second cancel is refused as "already canceled": the order's state answers.
  auto again = d_->CancelOrderCall(kBTC, "client-2", (*resting)->OrderID);
  ASSERT_EQ(again.err(), Error());
  EXPECT_EQ((*again)->Status, "Canceled");

  // A market buy with no asks sends nothing.
  ex_.SetBook("BTC-USD", {{D("19990"), D("1")}}, {});
  auto market = std::make_shared<OrderRequest>(*request);
  market->Type = std::string(OrderTypeMarket);
  market->ClientOrderID = "client-3";
  size_t sent = ex_.Requests("POST", "/v3/orders").size();
  EXPECT_EQ(d_->PlaceOrderCall(market).err(), Error::New("not market price"));
  EXPECT_EQ(ex_.Requests("POST", "/v3/orders").size(), sent);

  // No secret reaches a log line.
  for (const std::string& line : logs.Lines()) {
    for (const std::string& secret :
         {std::string(kSecret), std::string("dy-pass"), kPrivateKey,
          body["signature"].get<std::string>(), posts[0].Header("DYDX-SIGNATURE")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  unsetenv("TZ");
  tzset();
}

// An order dYdX may have taken is never forgotten: a lost answer is resolved
// by the client id, and a placement whose follow-up query fails still stands
// and has its fill told.
TEST_F(DydxTest, PlacementsWithALostAnswerOrAFailedQueryStand) {
  auto events = std::make_shared<testkit::WalletRecorder>();
  d_->AddWalletMonitor(events);
  ASSERT_EQ(d_->Start(WalletOptions()), Error());
  ASSERT_TRUE(events->Saw("conn_ready"));
  ex_.SetBook("BTC-USD", {{D("19990"), D("1")}}, {{D("20010"), D("1")}});
  auto order = [](const std::string& client_id) {
    auto request = std::make_shared<OrderRequest>();
    request->Symbol = kBTC;
    request->Type = std::string(OrderTypeLimitGTC);
    request->Side = std::string(OrderSideBuy);
    request->ClientOrderID = client_id;
    request->Quantity = D("0.01");
    request->Price = D("19000");
    return request;
  };
  testkit::Reply bad_gateway;
  bad_gateway.status = 502;
  bad_gateway.body = R"({"errors":[{"msg":"Bad gateway"}]})";
  testkit::Reply garbage;
  garbage.status = 201;
  garbage.body = "<html>busy</html>";
  struct Case {
    std::string client_id;
    testkit::Reply reply;
    bool served;  // whether dYdX took the order before the answer went wrong
  };
  for (const Case& c : {Case{"lost-502", bad_gateway, true}, Case{"lost-201", garbage, true},
                        Case{"never-502", bad_gateway, false}}) {
    SCOPED_TRACE(c.client_id);
    if (c.served) {
      ex_.venue().failures().LoseAnswerNext("POST", "/v3/orders", c.reply);
    } else {
      ex_.venue().failures().FailNext("POST", "/v3/orders", c.reply);
    }
    auto placed = d_->PlaceOrder(order(c.client_id));
    EXPECT_FALSE(ex_.Requests("GET", "/v3/orders/client/" + c.client_id).empty());
    if (!c.served) {
      ASSERT_FALSE(placed.ok());
      EXPECT_NE(placed.err().Message().find("the exchange has no such order"), std::string::npos)
          << placed.err().Message();
      continue;
    }
    ASSERT_EQ(placed.err(), Error());
    EXPECT_EQ((*placed)->ClientOrderID, c.client_id);
    EXPECT_EQ((*placed)->Status, "Pending");
  }

  // Taken, but the query that follows fails: the placement's own answer stands.
  auto last = d_->QueryOrderCall(kBTC, "lost-201", "", false);
  ASSERT_EQ(last.err(), Error());
  std::string next = std::to_string(std::stoll((*last)->OrderID) + 1);
  ex_.FailNext("GET", "/v3/orders/" + next, 500, "Internal error");
  auto placed = d_->PlaceOrder(order("query-fails"));
  ASSERT_EQ(placed.err(), Error());
  EXPECT_EQ((*placed)->OrderID, next);
  EXPECT_EQ((*placed)->Status, "Pending");
  ASSERT_TRUE(ex_.Fill(*testkit::FakeDydx::EngineOrderId(next), D("0.01")));
  EXPECT_TRUE(events->Saw("order_done query-fails"));
}

// A fill while the account stream is down is told once the stream is back,
// before "conn_ready".
TEST_F(DydxTest, AFillMissedWhileTheAccountStreamIsDownIsTold) {
  auto events = std::make_shared<testkit::WalletRecorder>();
  d_->AddWalletMonitor(events);
  ASSERT_EQ(d_->Start(WalletOptions()), Error());
  ASSERT_TRUE(events->Saw("conn_ready"));
  ex_.SetBook("BTC-USD", {{D("19990"), D("1")}}, {{D("20010"), D("1")}});
  auto request = std::make_shared<OrderRequest>();
  request->Symbol = kBTC;
  request->Type = std::string(OrderTypeLimitGTC);
  request->Side = std::string(OrderSideBuy);
  request->ClientOrderID = "missed-1";
  request->Quantity = D("0.01");
  request->Price = D("19000");
  auto placed = d_->PlaceOrder(request);
  ASSERT_EQ(placed.err(), Error());
  ASSERT_TRUE(events->Saw("order_new missed-1"));

  ex_.AnswerSubscribe(false);
  ex_.DropStreams();
  ASSERT_TRUE(events->Saw("conn_closed"));
  ASSERT_TRUE(ex_.Stream().WaitAccepted(2));
  ASSERT_TRUE(ex_.Fill(*testkit::FakeDydx::EngineOrderId((*placed)->OrderID), D("0.01")));
  EXPECT_FALSE(events->Saw("order_done missed-1", 100ms));
  ex_.AnswerSubscribe(true);
  ASSERT_TRUE(events->Saw("order_done missed-1"));
  EXPECT_TRUE(WaitFor([&] {
    auto seen = events->Events();
    auto done = std::find(seen.begin(), seen.end(), "order_done missed-1");
    return std::find(done, seen.end(), "conn_ready") != seen.end();
  }));
}

TEST_F(DydxTest, AWrongStarkKeyIsRefusedAndMasked) {
  testkit::LogCapture logs;
  // Another valid private key: the fake's check of the account's public key fails.
  ASSERT_EQ(d_->Start(*ValueMap::Parse(
                R"({"wallet":{"enabled":1,"apikey":"dy-key","apipass":"dy-pass","apisec":")" +
                std::string(kSecret) +
                R"(","prikey":"65b7bb244e019b45a521ef990fb8a002f76695d1fc6c1e31911680f2ed78b84"}})")),
            Error());
  auto request = std::make_shared<OrderRequest>();
  request->Symbol = kETH;
  request->Type = std::string(OrderTypeLimitIOC);
  request->Side = std::string(OrderSideSell);
  request->ClientOrderID = "client-9";
  request->Quantity = D("1");
  request->Price = D("1500");
  auto placed = d_->PlaceOrderCall(request);
  EXPECT_EQ(placed.err(), Error::New("status code is 400"));
  ASSERT_TRUE(logs.Wait("Invalid signature for order"));
  for (const std::string& line : logs.Lines()) {
    if (line.find("place order fail") == std::string::npos) continue;
    EXPECT_NE(line.find(R"("DYDX-SIGNATURE":"******")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("DYDX-PASSPHRASE":"******")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("signature":"******")"), std::string::npos) << line;
    EXPECT_EQ(line.find("65b7bb244e"), std::string::npos) << line;
  }
  // An order the signer cannot express fails before anything is sent.
  ex_.AddMarket("XYZ", D("1"));
  ASSERT_TRUE(d_->SyncSymbol().ok());
  request->Symbol = Symbol("dy-uc", "XYZUSD");
  EXPECT_EQ(d_->PlaceOrderCall(request).err(), Error::New("invalid market: XYZ-USD"));
}

TEST_F(DydxTest, AccountStreamHoldingsAndStrayOrders) {
  auto events = std::make_shared<testkit::WalletRecorder>();
  d_->AddWalletMonitor(events);
  ASSERT_EQ(d_->Start(WalletOptions()), Error());
  ASSERT_TRUE(events->Saw("conn_ready"));
  ASSERT_TRUE(ex_.WaitAccountSubscribed("dy-key"));
  // Withdrawals and transfers are not offered: the shared error says so.
  EXPECT_TRUE(d_->Withdraw("USD", Decimal(1), "", "", "", "0xabc", "").err().Is(ErrNotSupported));
  EXPECT_TRUE(d_->ListTransfer("deposit", Time(), Time()).err().Is(ErrNotSupported));
  // A short position and a stop order placed elsewhere: the holding is told,
  // the stop order is skipped, and the stream stays.
  ex_.PushAccount("dy-key",
                  {{"positions",
                    {{{"market", "ETH-USD"}, {"side", "SHORT"}, {"size", "2"},
                      {"entryPrice", "1500"}, {"unrealizedPnl", "-3"}}}},
                   {"orders",
                    {{{"id", "x"}, {"clientId", "y"}, {"market", "ETH-USD"}, {"type", "STOP"},
                      {"status", "UNTRIGGERED"}, {"size", "1"}, {"remainingSize", "1"}}}}});
  ASSERT_TRUE(events->Saw("holding_updated BOTH.dy-uc.ETHUSD"));
  HoldingPtr h = d_->LoadHolding("BOTH", kETH, false);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Amount, D("-2"));
  EXPECT_EQ(h->Upl, D("-3"));
  EXPECT_EQ(ex_.Stream().Accepted(), 1);
  // A dropped stream subscribes again before "conn_ready" again.
  ex_.DropStreams();
  ASSERT_TRUE(WaitFor([&] {
    auto seen = events->Events();
    return std::count(seen.begin(), seen.end(), "conn_ready") >= 2;
  }));
}

TEST_F(DydxTest, RefusedCallsGarbageAndDroppedStreams) {
  testkit::LogCapture logs;
  // The market list refused: the start fails and says why.
  ex_.FailNext("GET", "/v3/markets", 502, "Bad gateway");
  EXPECT_EQ(d_->Start(ValueMap()), Error::New("status code is 502"));
  EXPECT_TRUE(logs.Wait("DYDX(dy-uc,0,0) sync symbol info fail with status code is 502"));
  // The account refused: the wallet start fails with the account's error.
  ex_.FailNext("GET", "/v3/accounts", 500, "Internal error");
  Error err = d_->Start(WalletOptions());
  EXPECT_EQ(err, Error::New("get account err:status code is 500"));
  // An answer that is no JSON.
  auto d = Connect(ex_);
  ASSERT_EQ(d->Start(WalletOptions()), Error());
  testkit::Reply garbage;
  garbage.body = "<html>busy</html>";
  ex_.venue().failures().FailNext("GET", "/v3/positions", garbage);
  EXPECT_FALSE(d->ListHoldingCall().ok());
  EXPECT_TRUE(logs.Wait("DYDX(dy-uc,0,0) parse position fail with"));
  ex_.venue().failures().FailNext("GET", "/v3/accounts", garbage);
  EXPECT_FALSE(d->ListBalanceCall().ok());
  EXPECT_TRUE(logs.Wait("DYDX(dy-uc,0,0) parse account fail with"));

  // Garbage on the order-book stream: the connection is replaced, the
  // market subscribed again and what follows delivered.
  ASSERT_EQ(d->Start(*ValueMap::Parse(R"({"ticker":{"enabled":1}})")), Error());
  ex_.SetBook("ETH-USD", {{D("1499"), D("1")}}, {{D("1501"), D("1")}});
  auto tickers = std::make_shared<testkit::TickerRecorder>();
  ASSERT_EQ(d->StartCacheTicker(kETH), Error());
  ASSERT_EQ(d->AddTickerMonitor(kETH, tickers), Error());
  ASSERT_TRUE(tickers->WaitCount(1));
  // A frame that does not decode is told under its market and ends the connection.
  int accepted = ex_.Stream().Accepted();
  ex_.Push(R"({"type":"channel_data","id":"ETH-USD","contents":{"offset":"x","bids":[]}})");
  EXPECT_TRUE(logs.Wait("DYDX(dy-uc,0,0) depth ETH-USD parse fail with"));
  ASSERT_TRUE(ex_.Stream().WaitAccepted(accepted + 1));  // the ticker stream only
  ASSERT_TRUE(ex_.WaitSubscribed("ETH-USD"));
  accepted = ex_.Stream().Accepted();
  ex_.Stream().SendGarbage();
  ASSERT_TRUE(ex_.Stream().WaitAccepted(accepted + 2));  // the account and the ticker streams
  ASSERT_TRUE(WaitFor([&] { return ex_.Subscribed("ETH-USD") >= 1 && ex_.AccountSubscribed("dy-key"); }));
  ex_.SetBook("ETH-USD", {{D("1498"), D("1")}}, {{D("1500"), D("1")}});
  ASSERT_TRUE(WaitFor([&] { return tickers->Seen().back()->ClosePrice == D("1499"); }));
}

TEST_F(DydxTest, UnknownSymbolsAndAServerTimeWithoutIso) {
  ASSERT_EQ(d_->Start(*ValueMap::Parse(R"({"ticker":{"enabled":1},"depth":{"enabled":1}})")),
            Error());
  const Symbol nope("dy-uc", "NOPEUSD");
  EXPECT_EQ(d_->TickerSubscribe(true, "k", nope), Error::New("symbol dy-uc.NOPEUSD is not found"));
  EXPECT_FALSE(d_->DepthBuildWsCommand(true, nope));
  EXPECT_EQ(d_->StartCacheDepth(nope), Error::New("subscribe command is nil"));
  auto command = d_->DepthBuildWsCommand(true, kBTC);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->String(),
            R"({"channel":"v3_orderbook","id":"BTC-USD","includeOffsets":true,"type":"subscribe"})");
  auto time = d_->LoadServerTime();
  ASSERT_EQ(time.err(), Error());
  EXPECT_LT(std::chrono::abs(*time - std::chrono::system_clock::now()), std::chrono::minutes(1));
  testkit::Reply no_iso;
  no_iso.body = R"({"epoch":"1"})";
  ex_.venue().failures().FailNext("GET", "/v3/time", no_iso);
  EXPECT_EQ(d_->LoadServerTime().err(), Error::New(R"({"epoch":"1"})"));
}

}  // namespace
}  // namespace exchange::dydx
