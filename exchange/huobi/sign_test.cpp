// Huobi's signatures against vectors computed independently with openssl.
// Huobi's documentation signs with placeholder keys whose digest it does not
// give, so the keys and time of its example are reused here:
//   key    e2xxxxxx-99xxxxxx-84xxxxxx-7xxxx
//   secret b0xxxxxx-c6xxxxxx-94xxxxxx-dxxxx
//   time   2017-05-11T15:19:30 (1494515970 s)
// and each expected digest comes from
//   printf '<method>\n<host>\n<path>\n<encoded parameters>' |
//     openssl dgst -sha256 -hmac 'b0xxxxxx-c6xxxxxx-94xxxxxx-dxxxx' -binary | base64
#include <gtest/gtest.h>

#include "exchange/huobi/sign.h"
#include "exchange/model/json_parse.h"

namespace exchange::huobi {
namespace {

const std::string kKey = "e2xxxxxx-99xxxxxx-84xxxxxx-7xxxx";
const std::string kSecret = "b0xxxxxx-c6xxxxxx-94xxxxxx-dxxxx";
const Time kTime = FromUnixMilli(1494515970000);

TEST(HuobiSign, RestAddressesSortTheirParametersAndEscapeTheSignature) {
  PrivateURLBuilder builder;
  builder.Init(kKey, kSecret, "api.huobi.pro");
  struct Case {
    std::string path;
    Form values;
    std::string query;
    std::string signature;  // escaped
  } cases[] = {
      // GET, api.huobi.pro, /v1/order/orders/123, the four signing parameters:
      // 3BCvTMxjXv+MlxW9bvkOXtTyVf2DrlOgKagsSWscsRQ=
      {"/v1/order/orders/123",
       {},
       "AccessKeyId=" + kKey +
           "&SignatureMethod=HmacSHA256&SignatureVersion=2&Timestamp=2017-05-11T15%3A19%3A30",
       "3BCvTMxjXv%2BMlxW9bvkOXtTyVf2DrlOgKagsSWscsRQ%3D"},
      // The caller's own parameters sorted in, the comma escaped:
      // QFipzBklEMYR9/DKGfD8UR2V0+Z37GrzZc250shp/vw=
      {"/v1/order/orders",
       {{"symbol", "btcusdt"}, {"states", "filled,partial-canceled"}, {"size", "10"}},
       "AccessKeyId=" + kKey +
           "&SignatureMethod=HmacSHA256&SignatureVersion=2&Timestamp=2017-05-11T15%3A19%3A30"
           "&size=10&states=filled%2Cpartial-canceled&symbol=btcusdt",
       "QFipzBklEMYR9%2FDKGfD8UR2V0%2BZ37GrzZc250shp%2Fvw%3D"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(builder.BuildWithTime("GET", c.path, kTime, c.values),
              "https://api.huobi.pro" + c.path + "?" + c.query + "&Signature=" + c.signature)
        << c.path;
  }
}

TEST(HuobiSign, StreamAuthenticationsCarryTheirOwnNamesAndAnUnescapedSignature) {
  WebSocketV2RequestBuilder spot;
  spot.InitSpot(kKey, kSecret, "api.huobi.pro", "/ws/v2");
  // GET, api.huobi.pro, /ws/v2, accessKey=...&signatureMethod=HmacSHA256&
  // signatureVersion=2.1&timestamp=2017-05-11T15%3A19%3A30
  EXPECT_EQ(spot.BuildSpot(kTime),
            R"({"action":"req","ch":"auth","params":{"authType":"api","accessKey":")" + kKey +
                R"(","signatureMethod":"HmacSHA256","signatureVersion":"2.1",)"
                R"("timestamp":"2017-05-11T15:19:30",)"
                R"("signature":"6kTTsBweGfmpiIxi7/ghRE4RGVvFpKt/H3opDPT00Hw="}})");
  WebSocketV2RequestBuilder swap;
  swap.InitSwap(kKey, kSecret, "api.hbdm.com", "/linear-swap-notification");
  // GET, api.hbdm.com, /linear-swap-notification, AccessKeyId=...&
  // SignatureMethod=HmacSHA256&SignatureVersion=2&Timestamp=2017-05-11T15%3A19%3A30
  EXPECT_EQ(swap.BuildSwap(kTime),
            R"({"op":"auth","type":"api","cid":"","AccessKeyId":")" + kKey +
                R"(","SignatureMethod":"HmacSHA256","SignatureVersion":"2",)"
                R"("Timestamp":"2017-05-11T15:19:30",)"
                R"("Signature":"WLpG1n56qazU7hqanW5gj9hH5s/rXdgifOG828c6VuU="})");
}

TEST(HuobiSign, AnEmptyPartSignsNothing) {
  Signer signer;
  signer.Init(kSecret);
  EXPECT_EQ(signer.Sign("GET", "", "/p", "a=1"), "");
  EXPECT_EQ(signer.Sign("GET", "h", "/p", ""), "");
  EXPECT_EQ(SignTime(FromUnixMilli(1636099389999)), "2021-11-05T08:03:09");
}

}  // namespace
}  // namespace exchange::huobi
