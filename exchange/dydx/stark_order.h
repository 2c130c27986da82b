// The StarkEx signature of a dYdX limit order (LIMIT_ORDER_WITH_FEES): the
// order's human values turned into StarkEx quantums, nonce and expiration
// hours, hashed with Pedersen and signed on the STARK curve. The connector
// signs its placements with it; the fake exchange verifies them with it.
//
// Threads: everything here may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/dydx/stark_curve.h"
#include "exchange/model/error.h"

namespace exchange::dydx::stark {

// dYdX's network ids (Ethereum chain ids).
inline constexpr int64_t kMainnet = 1;
inline constexpr int64_t kRopsten = 3;
inline constexpr int64_t kGoerli = 5;
inline constexpr int64_t kSepolia = 11155111;

// The collateral asset (USDC, also the fee asset) of a network; none for a
// network dYdX did not run on.
std::optional<Felt> CollateralAssetID(int64_t network_id);

// Decimal places of the base currency's StarkEx quantum ("ETH" → 9); none
// for a currency dYdX does not list.
std::optional<int> SyntheticResolution(std::string_view currency);
// The synthetic asset id: the text "<currency>-<resolution>" as bytes,
// left-aligned in 15 bytes.
std::optional<Felt> SyntheticAssetID(std::string_view currency);

// Decimal places of the collateral's quantum (USDC has six).
inline constexpr int kCollateralResolution = 6;
// Hours added to the signed expiration beyond the order's own.
inline constexpr int64_t kExpirationBufferHours = 24 * 7;

// The values an order is signed with, as the placement's body carries them.
struct OrderParams {
  int64_t position_id = 0;
  std::string market;     // "BTC-USD"
  std::string side;       // "BUY" or "SELL"
  std::string size;       // human units of the base currency
  std::string price;      // human units of USD
  std::string limit_fee;  // a fraction: "0.001" is 0.1 %
  std::string client_id;
  std::string expiration;  // ISO-8601 UTC
};

// What the signature covers.
struct OrderMessage {
  Felt synthetic_asset;
  Felt collateral_asset;
  bool buy = false;
  uint64_t synthetic_quantums = 0;
  uint64_t collateral_quantums = 0;
  uint64_t fee_quantums = 0;
  uint64_t position_id = 0;
  uint32_t nonce = 0;
  uint32_t expiration_hours = 0;
};

// synthetic = size × resolution (must be whole); collateral = size × price
// in USDC quantums, rounded up for a buy and down for a sell; fee = the limit
// fee (cut to six places) × collateral, rounded up; nonce = SHA-256 of the
// client id modulo 2^32; expiration hours = the expiration in hours since the
// epoch, rounded up, plus the buffer. Unknown markets fail with
// "invalid market: <name>".
Result<OrderMessage> BuildOrderMessage(const OrderParams& params, const Felt& collateral_asset);

// The Pedersen hash of the order message.
Result<Felt> OrderHash(const OrderMessage& message);

// The nonce of a client id.
uint32_t NonceOf(std::string_view client_id);

// Signs and verifies orders of one network, given by its collateral asset.
class OrderSigner {
 public:
  explicit OrderSigner(const Felt& collateral_asset) : collateral_(collateral_asset) {}

  Result<Signature> Sign(const Felt& private_key, const OrderParams& params) const;
  // The signature as dYdX takes it: r and s, 64 lowercase digits each.
  Result<std::string> SignHex(std::string_view private_key_hex, const OrderParams& params) const;
  // Whether `signature_hex` (128 digits) signs these values for the public key.
  bool Verify(const Felt& public_key, const OrderParams& params,
              std::string_view signature_hex) const;

 private:
  Felt collateral_;
};

}  // namespace exchange::dydx::stark
