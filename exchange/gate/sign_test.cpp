// Gate's signatures against vectors computed independently with openssl
// (hex() stands for "| awk '{print $2}'", the digest without its label):
//   H=$(printf '' | openssl dgst -sha512 | hex)                  # the empty body
//   printf 'GET\n/api/v4/spot/accounts\n\n%s\n1700000000' "$H" |
//     openssl dgst -sha512 -hmac gate-secret | hex
//   HB=$(printf '%s' '{"currency_pair":"BTC_USDT","amount":"1"}' | openssl dgst -sha512 | hex)
//   printf 'POST\n/api/v4/spot/orders\ncurrency_pair=BTC_USDT\n%s\n1700000000' "$HB" |
//     openssl dgst -sha512 -hmac gate-secret | hex
//   printf 'channel=spot.orders&event=subscribe&time=1700000000' |
//     openssl dgst -sha512 -hmac gate-secret | hex
// Gate's documentation shows the algorithm (a Python gen_sign) but no fixed
// vector, so these stand in for a published one.
#include "exchange/gate/sign.h"

#include <gtest/gtest.h>


namespace exchange::gate {
namespace {

const Time kAt = FromUnixMilli(1700000000999);  // the milliseconds are dropped
const base::Keys kKeys{"gate-key", "gate-secret", ""};

TEST(GateSign, RequestsSignFiveLinesWithTheBodyHash) {
  EXPECT_EQ(Sha512Hex(""),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318"
            "d2877eec2f63b931bd47417a81a538327af927da3e");
  // A GET without query or body: the third line is empty, the fourth the
  // digest of nothing.
  EXPECT_EQ(SignText("GET", "/api/v4/spot/accounts", "", "", 1700000000),
            "GET\n/api/v4/spot/accounts\n\n" + Sha512Hex("") + "\n1700000000");
  struct Case {
    std::string method, path, query, body, sign;
  } cases[] = {
      {"GET", "/api/v4/spot/accounts", "", "",
       "146c533a020e4664fb67b99f5a75ef13963131c68321be297b4d0cd4c9354ae6f459b2504615573b7f936c35da8"
       "76f9c4d0c9b335fdc331f9a853b3726bf0c7e"},
      {"POST", "/api/v4/spot/orders", "currency_pair=BTC_USDT",
       R"({"currency_pair":"BTC_USDT","amount":"1"})",
       "419e23f6de8568b76d15049f17e568853c28f1238930ee5ff46160a73a72d4dd5013ad3eabc09873d8481ef9b91"
       "8a1d02d1ebb675c88b43233dc1075b60b96fa"},
  };
  for (const Case& c : cases) {
    auto headers = SignHeaders(kKeys, kAt, c.method, c.path, c.query, c.body);
    EXPECT_EQ(headers["KEY"], "gate-key");
    EXPECT_EQ(headers["Timestamp"], "1700000000");
    EXPECT_EQ(headers["SIGN"], c.sign) << c.method;
  }
}

TEST(GateSign, PrivateChannelsAreSignedOverChannelEventAndTime) {
  auto request = SignChannel(kKeys, kAt, "spot.orders", "subscribe", {"!all"});
  EXPECT_EQ(request["time"], 1700000000);
  EXPECT_EQ(request["channel"], "spot.orders");
  EXPECT_EQ(request["event"], "subscribe");
  EXPECT_EQ(request["auth"]["method"], "api_key");
  EXPECT_EQ(request["auth"]["KEY"], "gate-key");
  EXPECT_EQ(request["auth"]["SIGN"],
            "5001d82803f4d1d0c5f37a94c3b32e28c36dd1b983798c45c6ac8b316235d7a61f7dbf8d2aceb8362150e7"
            "0eb0a59861d7c6931e2008b2bed6528785f1c8c167");
  EXPECT_EQ(request["payload"], nlohmann::json::array({"!all"}));
  // An empty payload is written as null.
  EXPECT_TRUE(SignChannel(kKeys, kAt, "spot.balances", "subscribe", {})["payload"].is_null());
}

}  // namespace
}  // namespace exchange::gate
