// dYdX's limit-order message: quantums, nonce, expiration hours and the
// order hash, and the signer built on them.
#include "exchange/dydx/stark_order.h"

#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <chrono>
#include <utility>

#include "exchange/codec/iso_time.h"
#include "exchange/model/decimal.h"

namespace exchange::dydx::stark {
namespace {

// The synthetic assets dYdX listed, with the decimal places of their quantum.
constexpr std::array<std::pair<std::string_view, int>, 38> kSynthetics = {{
    {"BTC", 10}, {"ETH", 9},   {"LINK", 7}, {"AAVE", 8}, {"UNI", 7},  {"SUSHI", 7}, {"SOL", 7},
    {"YFI", 10}, {"1INCH", 7}, {"AVAX", 7}, {"SNX", 7},  {"CRV", 6},  {"UMA", 7},   {"DOT", 7},
    {"DOGE", 5}, {"MATIC", 6}, {"MKR", 9},  {"FIL", 7},  {"ADA", 6},  {"ATOM", 7},  {"COMP", 8},
    {"BCH", 8},  {"LTC", 8},   {"EOS", 6},  {"ALGO", 6}, {"ZRX", 6},  {"XMR", 8},   {"ZEC", 8},
    {"ENJ", 6},  {"ETC", 7},   {"XLM", 5},  {"TRX", 4},  {"XTZ", 6},  {"ICP", 7},   {"RUNE", 6},
    {"LUNA", 6}, {"NEAR", 6},  {"CELO", 6},
}};

constexpr int kOrderPrefix = 3;  // LIMIT_ORDER_WITH_FEES
constexpr int kPaddingBits = 17;

// Writes `value` big-endian into `bytes` ending at byte index `end`.
void Put(Felt& f, size_t end, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    f.bytes[end - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

Felt ShiftLeft(const Felt& f, int bits) {
  Felt out;
  const int bytes = bits / 8, rest = bits % 8;
  for (int i = 0; i < 32; ++i) {
    int from = i + bytes;
    unsigned v = 0;
    if (from < 32) v = static_cast<unsigned>(f.bytes[from]) << rest;
    if (rest && from + 1 < 32) v |= f.bytes[from + 1] >> (8 - rest);
    out.bytes[i] = static_cast<uint8_t>(v);
  }
  return out;
}

// A whole, non-negative decimal below 2^64.
Result<uint64_t> Quantums(const Decimal& d, const char* what) {
  std::string text = d.String();
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("stark: %v quantums %v out of range", what, text);
  }
  return out;
}

Result<Decimal> Positive(const std::string& text, const char* what) {
  auto d = Decimal::Parse(text);
  if (!d.ok()) return Errorf("stark: %v %v is not a number", what, text);
  if (!d->IsPositive()) return Errorf("stark: %v %v is not positive", what, text);
  return *d;
}

}  // namespace

std::optional<Felt> CollateralAssetID(int64_t network_id) {
  const char* hex = nullptr;
  switch (network_id) {
    case kMainnet:
      hex = "02893294412a4c8f915f75892b395ebbf6859ec246ec365c3b1f56f47c3a0a5d";
      break;
    case kRopsten:
      hex = "02c04d8b650f44092278a7cb1e1028c82025dff622db96c934b611b84cc8de5a";
      break;
    case kGoerli:
      hex = "03bda2b4764039f2df44a00a9cf1d1569a83f95406a983ce4beb95791c376008";
      break;
    case kSepolia:
      hex = "01e70c509c4c6bfafe8b73d2fc1819444b2c0b435d4b82c0f24addff9565ce25";
      break;
    default:
      return std::nullopt;
  }
  return *Felt::FromHex(hex);
}

std::optional<int> SyntheticResolution(std::string_view currency) {
  for (const auto& [name, places] : kSynthetics) {
    if (name == currency) return places;
  }
  return std::nullopt;
}

std::optional<Felt> SyntheticAssetID(std::string_view currency) {
  auto places = SyntheticResolution(currency);
  if (!places) return std::nullopt;
  std::string text = std::string(currency) + "-" + std::to_string(*places);
  Felt f;
  for (size_t i = 0; i < text.size() && i < 15; ++i) {
    f.bytes[17 + i] = static_cast<uint8_t>(text[i]);
  }
  return f;
}

uint32_t NonceOf(std::string_view client_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(client_id.data()), client_id.size(), digest);
  return (uint32_t{digest[28]} << 24) | (uint32_t{digest[29]} << 16) | (uint32_t{digest[30]} << 8) |
         uint32_t{digest[31]};
}

Result<OrderMessage> BuildOrderMessage(const OrderParams& params, const Felt& collateral_asset) {
  std::string_view market = params.market;
  std::string_view currency = market.substr(0, market.find('-'));
  auto places = SyntheticResolution(currency);
  if (!places || market.find('-') == std::string_view::npos) {
    return Error::New("invalid market: " + params.market);
  }
  if (params.side != "BUY" && params.side != "SELL") {
    return Errorf("stark: side %v is neither BUY nor SELL", params.side);
  }
  if (params.position_id < 0) return Errorf("stark: position id %v is negative", params.position_id);
  auto size = Positive(params.size, "size");
  if (!size.ok()) return size.err();
  auto price = Positive(params.price, "price");
  if (!price.ok()) return price.err();
  auto fee = Decimal::Parse(params.limit_fee);
  if (!fee.ok() || fee->IsNegative()) return Errorf("stark: limit fee %v is not valid", params.limit_fee);
  auto expiration = ParseIsoTime(params.expiration);
  if (!expiration) return Errorf("stark: expiration %v is not an ISO-8601 UTC time", params.expiration);

  OrderMessage m;
  m.synthetic_asset = *SyntheticAssetID(currency);
  m.collateral_asset = collateral_asset;
  m.buy = params.side == "BUY";
  m.position_id = static_cast<uint64_t>(params.position_id);
  m.nonce = NonceOf(params.client_id);

  Decimal synthetic = size->Shift(*places);
  if (synthetic != synthetic.Truncate(0)) {
    return Errorf("stark: size %v is finer than the asset's quantum", params.size);
  }
  auto sq = Quantums(synthetic.Truncate(0), "synthetic");
  if (!sq.ok()) return sq.err();
  m.synthetic_quantums = *sq;

  // The exact cost, rounded once in the exchange's favour.
  Decimal cost = (*size * *price).Shift(kCollateralResolution);
  auto cq = Quantums(m.buy ? cost.RoundCeil(0) : cost.RoundFloor(0), "collateral");
  if (!cq.ok()) return cq.err();
  m.collateral_quantums = *cq;

  Decimal fee_fraction = fee->RoundFloor(6);
  Decimal collateral = Decimal::MustParse(std::to_string(m.collateral_quantums));
  auto fq = Quantums((fee_fraction * collateral).RoundCeil(0), "fee");
  if (!fq.ok()) return fq.err();
  m.fee_quantums = *fq;

  using std::chrono::nanoseconds;
  int64_t ns = std::chrono::duration_cast<nanoseconds>(expiration->time_since_epoch()).count();
  constexpr int64_t kHour = int64_t{3600} * 1000000000;
  int64_t hours = ns / kHour + (ns % kHour > 0 ? 1 : 0);
  hours += kExpirationBufferHours;
  if (hours < 0 || hours > int64_t{0xffffffff}) {
    return Errorf("stark: expiration %v out of range", params.expiration);
  }
  m.expiration_hours = static_cast<uint32_t>(hours);
  return m;
}

Result<Felt> OrderHash(const OrderMessage& m) {
  const Felt& sell_asset = m.buy ? m.collateral_asset : m.synthetic_asset;
  const Felt& buy_asset = m.buy ? m.synthetic_asset : m.collateral_asset;
  uint64_t sell = m.buy ? m.collateral_quantums : m.synthetic_quantums;
  uint64_t buy = m.buy ? m.synthetic_quantums : m.collateral_quantums;

  // sell (64) | buy (64) | fee (64) | nonce (32)
  Felt part1;
  Put(part1, 12, sell, 8);
  Put(part1, 20, buy, 8);
  Put(part1, 28, m.fee_quantums, 8);
  Put(part1, 32, m.nonce, 4);
  // prefix | position id three times (64 each) | expiration hours (32), then padding
  Felt part2;
  Put(part2, 4, kOrderPrefix, 1);
  Put(part2, 12, m.position_id, 8);
  Put(part2, 20, m.position_id, 8);
  Put(part2, 28, m.position_id, 8);
  Put(part2, 32, m.expiration_hours, 4);
  part2 = ShiftLeft(part2, kPaddingBits);

  auto h = PedersenHash(sell_asset, buy_asset);
  if (!h.ok()) return h.err();
  h = PedersenHash(*h, m.collateral_asset);  // the fee is paid in collateral
  if (!h.ok()) return h.err();
  h = PedersenHash(*h, part1);
  if (!h.ok()) return h.err();
  return PedersenHash(*h, part2);
}

Result<Signature> OrderSigner::Sign(const Felt& private_key, const OrderParams& params) const {
  auto message = BuildOrderMessage(params, collateral_);
  if (!message.ok()) return message.err();
  auto hash = OrderHash(*message);
  if (!hash.ok()) return hash.err();
  return stark::Sign(private_key, *hash);
}

Result<std::string> OrderSigner::SignHex(std::string_view private_key_hex,
                                         const OrderParams& params) const {
  auto key = Felt::FromHex(private_key_hex);
  if (!key.ok()) return Error::New("stark: private key is not hexadecimal");
  auto signature = Sign(*key, params);
  if (!signature.ok()) return signature.err();
  return signature->Hex();
}

bool OrderSigner::Verify(const Felt& public_key, const OrderParams& params,
                         std::string_view signature_hex) const {
  if (signature_hex.size() != 128) return false;
  auto r = Felt::FromHex(signature_hex.substr(0, 64));
  auto s = Felt::FromHex(signature_hex.substr(64));
  if (!r.ok() || !s.ok()) return false;
  auto message = BuildOrderMessage(params, collateral_);
  if (!message.ok()) return false;
  auto hash = OrderHash(*message);
  if (!hash.ok()) return false;
  return stark::Verify(public_key, *hash, Signature{*r, *s});
}

}  // namespace exchange::dydx::stark
