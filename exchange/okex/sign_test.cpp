// OKEx's signatures, names and interval texts.
#include "exchange/okex/sign.h"

#include <gtest/gtest.h>

#include "exchange/okex/okex.h"

namespace exchange::okex {
namespace {

// OKEx publishes no signature with its result; these vectors come from
//   printf '%s' '<prehash>' | openssl dgst -sha256 -binary -hmac <secret> | base64
// with the secret 22582BD0CFF14C41EDBF1AB98506286D.
const base::Keys kKeys{"985d5b66-57ce-40fb-b714-afc0b9787083", "22582BD0CFF14C41EDBF1AB98506286D",
                       "phrase"};
const Time kAt = FromUnixMilli(1607418537715);  // 2020-12-08T09:08:57.715Z

TEST(OKExSign, RequestHeadersSignTimestampMethodPathAndBody) {
  struct Case {
    std::string method, path, body, sign;
  } cases[] = {
      // GET: the path with its query, no body.
      {"GET", "/api/v5/trade/orders-pending?instType=SWAP", "",
       "LIj2slMqY9Q67kK07zzBmWJ1pbkLLQD7skM0LTERS94="},
      // POST: the JSON text exactly as sent.
      {"POST", "/api/v5/trade/order",
       R"({"clOrdId":"c1","instId":"BTC-USDT","ordType":"limit","px":"2.15","reduceOnly":false,)"
       R"("side":"buy","sz":"2","tdMode":"cash","tgtCcy":"base_ccy"})",
       "MaaVvoM0VbImAgMfksDQ3Jen6Jo2pnssU/MtYBdKpmE="},
  };
  for (const Case& c : cases) {
    auto headers = SignHeaders(kKeys, kAt, c.method, c.path, c.body);
    EXPECT_EQ(headers["OK-ACCESS-SIGN"], c.sign) << c.path;
    EXPECT_EQ(headers["OK-ACCESS-TIMESTAMP"], "2020-12-08T09:08:57.715Z");
    EXPECT_EQ(headers["OK-ACCESS-KEY"], kKeys.apikey);
    EXPECT_EQ(headers["OK-ACCESS-PASSPHRASE"], "phrase");
    EXPECT_EQ(headers.size(), 4u);
  }
}

TEST(OKExSign, LoginSignsWholeSecondsAndTheVerifyPath) {
  auto [timestamp, sign] = SignLogin(kKeys, FromUnixMilli(1538054050975));
  EXPECT_EQ(timestamp, "1538054050");
  EXPECT_EQ(sign, "+LdIr8lkkvhr5hoA3g9TMC0+uQJ849ftAcocA/ouu4M=");
}

TEST(OKExNames, UnifiedSymbolsAndIntervals) {
  EXPECT_EQ(UnifiedSymbol("BTC-USDT-SWAP"), "BTCUSDT");
  EXPECT_EQ(UnifiedSymbol("BTC-USD-SWAP"), "BTCUSD");
  EXPECT_EQ(UnifiedSymbol("btc-usdt"), "BTCUSDT");
  auto ok = NewOKExSpot(exchange::Owner{});
  struct Case {
    Duration d;
    std::string text;
  } cases[] = {{Duration1MIN, "1m"},   {Duration3MIN, "3m"},   {Duration5MIN, "5m"},
               {Duration15MIN, "15m"}, {Duration30MIN, "30m"}, {Duration1Hour, "1H"},
               {Duration4Hour, "4H"},  {Duration1Day, "1D"},   {Duration1Week, "1W"},
               {Duration1Mon, "1M"}};
  for (const Case& c : cases) {
    EXPECT_EQ(ok->KLineInterval2String(c.d), c.text);
    EXPECT_EQ(*ok->KLineString2Interval(c.text), c.d);
  }
  EXPECT_FALSE(ok->KLineString2Interval("7X").ok());
}

TEST(OKExConf, CandlesFollowAMovedMarketStreamUnlessTheirOwnIsSet) {
  OKExConf conf = OKExUCConf;
  EXPECT_EQ(conf.KLineStream(), kBusinessWs);
  conf.MarketWs = "ws://127.0.0.1:1/ws/v5/public";
  EXPECT_EQ(conf.KLineStream(), "ws://127.0.0.1:1/ws/v5/public");
  conf.KLineWs = "ws://127.0.0.1:1/ws/v5/business";
  EXPECT_EQ(conf.KLineStream(), "ws://127.0.0.1:1/ws/v5/business");
  EXPECT_EQ(OKExSPConf.KLine, "/api/v5/market/index-candles");
  EXPECT_EQ(OKExBCConf.KLine, "/api/v5/market/mark-price-candles");
  EXPECT_TRUE(OKExSPConf.PositionInfo.empty());
  EXPECT_TRUE(OKExSPConf.Leverage.empty());
}

}  // namespace
}  // namespace exchange::okex
