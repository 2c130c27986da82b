// Known answers of the STARK curve and of dYdX's order signature, from
// StarkWare's published Pedersen vectors and dYdX's v3 client tests.
#include <gtest/gtest.h>

#include "exchange/dydx/stark_curve.h"
#include "exchange/dydx/stark_order.h"

namespace exchange::dydx::stark {
namespace {

Felt H(std::string_view hex) { return *Felt::FromHex(hex); }

TEST(StarkCurve, PedersenKnownAnswers) {
  struct Case {
    const char *a, *b, *hash;
  } cases[] = {
      {"0", "0", "049ee3eba8c1600700ee1b87eb599f16716b0b1022947733551fde4050ca6804"},
      {"0x3d937c035c878245caf64531a5756109c53068da139362728feb561405371cb",
       "0x208a0a10250e382e1e4bbe2880906c2791bf6275695e02fbbc6aeff9cd8b31a",
       "030e480bed5fe53fa909cc0f8c4d99b8f9f2c016be4c41e13a4848797979c662"},
      {"0x58f580910a6ca59b28927c08fe6c43e2e303ca384badc365795fc645d479d45",
       "0x78734f65a067be9bdb39de18434d71e79f7b6466a4b66bbd979ab9e7515fe0b",
       "068cc0b76cddd1dd4ed2301ada9b7c872b23875d5ff837b3a87993e0d9996b87"},
  };
  for (const Case& c : cases) {
    auto hash = PedersenHash(H(c.a), H(c.b));
    ASSERT_TRUE(hash.ok()) << hash.err().Message();
    EXPECT_EQ(hash->Hex(), c.hash) << c.a << " " << c.b;
  }
  // The field's prime itself is no field element.
  EXPECT_FALSE(
      PedersenHash(H("0800000000000011000000000000000000000000000000000000000000000001"), H("1"))
          .ok());
}

TEST(StarkCurve, PublicKeyOfPrivateKey) {
  auto key = PublicKey(H("58c7d5a90b1776bde86ebac077e053ed85b0f7164f53b080304a531947f46e3"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Hex(), "03b865a18323b8d147a12c556bfb1d502516c325b1477a23ba6c77af31f020fd");
  EXPECT_FALSE(PublicKey(H("0")).ok());
}

OrderParams ClientTestOrder() {
  return {.position_id = 12345,
          .market = "ETH-USD",
          .side = "BUY",
          .size = "145.0005",
          .price = "350.00067",
          .limit_fee = "0.125",
          .client_id = "This is an ID that the client came up with to describe this order",
          .expiration = "2020-09-17T04:15:55.028Z"};
}

TEST(StarkOrder, QuantumsNonceAndExpiration) {
  auto m = BuildOrderMessage(ClientTestOrder(), *CollateralAssetID(kSepolia));
  ASSERT_TRUE(m.ok()) << m.err().Message();
  EXPECT_EQ(m->synthetic_quantums, 145000500000u);
  EXPECT_EQ(m->collateral_quantums, 50750272151u);  // 50750272150.335 rounded up for a buy
  EXPECT_EQ(m->fee_quantums, 6343784019u);
  EXPECT_EQ(m->expiration_hours, 444701u);
  EXPECT_EQ(m->synthetic_asset.Hex(),
            "00000000000000000000000000000000004554482d3900000000000000000000");
  EXPECT_EQ(m->nonce, NonceOf(ClientTestOrder().client_id));

  OrderParams sell = ClientTestOrder();
  sell.side = "SELL";
  auto ms = BuildOrderMessage(sell, *CollateralAssetID(kSepolia));
  ASSERT_TRUE(ms.ok());
  EXPECT_EQ(ms->collateral_quantums, 50750272150u);  // rounded down for a sell

  // An expiration exactly on the hour is that hour plus the buffer.
  OrderParams on_hour = ClientTestOrder();
  on_hour.expiration = "2020-09-17T04:00:00.000Z";
  EXPECT_EQ(BuildOrderMessage(on_hour, *CollateralAssetID(1))->expiration_hours,
            1600315200u / 3600 + 168);
  // The limit fee counts to six places only.
  OrderParams tiny_fee = ClientTestOrder();
  tiny_fee.limit_fee = "0.000001999999999999";
  EXPECT_EQ(BuildOrderMessage(tiny_fee, *CollateralAssetID(1))->fee_quantums, 50751u);
}

TEST(StarkOrder, RefusesWhatCannotBeSigned) {
  struct Case {
    const char* field;
    const char* value;
    const char* message;
  } cases[] = {
      {"market", "XYZ-USD", "invalid market: XYZ-USD"},
      {"size", "0.0000000001", ""},  // finer than ETH's quantum of 1e-9
      {"price", "0", ""},
      {"side", "BOTH", ""},
      {"expiration", "2020-09-17 04:15:55", ""},
  };
  for (const Case& c : cases) {
    OrderParams p = ClientTestOrder();
    if (std::string_view(c.field) == "market") p.market = c.value;
    if (std::string_view(c.field) == "size") p.size = c.value;
    if (std::string_view(c.field) == "price") p.price = c.value;
    if (std::string_view(c.field) == "side") p.side = c.value;
    if (std::string_view(c.field) == "expiration") p.expiration = c.value;
    auto m = BuildOrderMessage(p, *CollateralAssetID(1));
    ASSERT_FALSE(m.ok()) << c.field;
    if (*c.message) {
      EXPECT_EQ(m.err().Message(), c.message);
    }
  }
}

TEST(StarkOrder, SignsDydxClientVectors) {
  OrderSigner signer(*CollateralAssetID(kSepolia));
  struct Case {
    const char *key, *r, *s;
  } cases[] = {
      {"58c7d5a90b1776bde86ebac077e053ed85b0f7164f53b080304a531947f46e3",
       "0500a22a8c8b14fbb3b7d26366604c446b9d059420d7db2a8f94bc52691d2626",
       "003e38aa083f72c9db89a7a80b98a6eb92edce7294d917d8489767740affc6ed"},
      {"65b7bb244e019b45a521ef990fb8a002f76695d1fc6c1e31911680f2ed78b84",
       "06f593fcec14720cd895e7edf0830b668b6104c0de4be6d22befe4ced0868dc3",
       "0507259e9634a140d83a8fcfc43b5a08af6cec7f85d3606cc7a974465aff334e"},
  };
  for (const Case& c : cases) {
    auto sig = signer.SignHex(c.key, ClientTestOrder());
    ASSERT_TRUE(sig.ok()) << sig.err().Message();
    EXPECT_EQ(*sig, std::string(c.r) + c.s);
    auto pub = PublicKey(H(c.key));
    ASSERT_TRUE(pub.ok());
    EXPECT_TRUE(signer.Verify(*pub, ClientTestOrder(), *sig));
    // Another network's collateral makes another message.
    EXPECT_FALSE(OrderSigner(*CollateralAssetID(kMainnet)).Verify(*pub, ClientTestOrder(), *sig));
  }
}

TEST(StarkOrder, EveryCoveredValueChangesTheSignature) {
  OrderSigner signer(*CollateralAssetID(kMainnet));
  const char* key = "58c7d5a90b1776bde86ebac077e053ed85b0f7164f53b080304a531947f46e3";
  Felt pub = *PublicKey(H(key));
  std::string base = *signer.SignHex(key, ClientTestOrder());
  EXPECT_EQ(*signer.SignHex(key, ClientTestOrder()), base);  // deterministic
  OrderParams client = ClientTestOrder(), side = ClientTestOrder(), position = ClientTestOrder();
  client.client_id += "!";
  side.side = "SELL";
  position.position_id = 12346;
  for (const OrderParams& p : {client, side, position}) {
    auto sig = signer.SignHex(key, p);
    ASSERT_TRUE(sig.ok());
    EXPECT_NE(*sig, base);
    EXPECT_TRUE(signer.Verify(pub, p, *sig));
    EXPECT_FALSE(signer.Verify(pub, p, base));  // the old signature no longer fits
  }
  std::string tampered = base;
  tampered[127] = tampered[127] == '0' ? '1' : '0';
  EXPECT_FALSE(signer.Verify(pub, ClientTestOrder(), tampered));
  EXPECT_FALSE(signer.Verify(pub, ClientTestOrder(), "zz"));
}

}  // namespace
}  // namespace exchange::dydx::stark
