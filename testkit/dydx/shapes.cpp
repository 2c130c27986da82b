// The fake dYdX's records and signature check.
#include "testkit/dydx/shapes.h"

#include <chrono>
#include <cstdlib>

#include "exchange/codec/hmac.h"
#include "exchange/codec/iso_time.h"
#include "exchange/dydx/stark_order.h"

namespace testkit::dydx {
namespace {

std::string Num(const Decimal& d) { return d.String(); }

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class Side>
Json SideSnapshot(const Side& side, bool bids) {
  Json out = Json::array();
  auto add = [&out](const auto& entry) {
    if (entry.second.size.IsZero()) return;
    out.push_back({{"price", Num(entry.first)},
                   {"size", Num(entry.second.size)},
                   {"offset", std::to_string(entry.second.offset)}});
  };
  if (bids) {
    for (auto it = side.rbegin(); it != side.rend(); ++it) add(*it);
  } else {
    for (const auto& entry : side) add(entry);
  }
  return out;
}

// Changes of one side: new or changed sizes, and "0" for levels gone.
Json SideDiff(std::map<Decimal, FakeDydx::SentLevel>& sent, const std::vector<sim::Level>& now,
              int64_t offset) {
  Json out = Json::array();
  std::map<Decimal, Decimal> current;
  for (const sim::Level& l : now) current[l.price] = l.qty;
  for (auto& [price, level] : sent) {
    if (!level.size.IsZero() && !current.contains(price)) {
      level = {Decimal(), offset};
      out.push_back(Json::array({Num(price), "0"}));
    }
  }
  for (const auto& [price, size] : current) {
    auto it = sent.find(price);
    if (it != sent.end() && it->second.size == size) continue;
    sent[price] = {size, offset};
    out.push_back(Json::array({Num(price), Num(size)}));
  }
  return out;
}

}  // namespace

Json ErrorBody(std::string_view message) {
  return Json{{"errors", Json::array({Json{{"msg", message}}})}};
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Only the URL-safe alphabet is accepted.
  if (text.find_first_of("+/") != std::string_view::npos) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < standard.size(); ++i) {
    char c = standard[i];
    if (c == '=') {
      if (standard.size() - i > 2) return std::nullopt;
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string Signature(std::string_view key, std::string_view message) {
  std::string out = exchange::HmacSha256Base64(key, message);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool FreshTimestamp(std::string_view iso) {
  auto t = exchange::ParseIsoTime(iso);
  if (!t) return false;
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  return std::llabs(ms - WallMs()) <= 60000;
}

std::string IsoMs(int64_t ms) {
  return exchange::FormatIsoTime(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

std::string IsoNow() { return IsoMs(WallMs()); }

std::optional<int64_t> ResolutionMs(std::string_view resolution) {
  constexpr int64_t kMin = 60000;
  if (resolution == "1MIN") return kMin;
  if (resolution == "5MINS") return 5 * kMin;
  if (resolution == "15MINS") return 15 * kMin;
  if (resolution == "30MINS") return 30 * kMin;
  if (resolution == "1HOUR") return 60 * kMin;
  if (resolution == "4HOURS") return 240 * kMin;
  if (resolution == "1DAY") return 1440 * kMin;
  return std::nullopt;
}

Json MarketRecord(const sim::SymbolListing& l, const sim::Market& m) {
  auto resolution = exchange::dydx::stark::SyntheticResolution(l.base);
  auto asset = exchange::dydx::stark::SyntheticAssetID(l.base);
  std::string asset_hex = asset ? asset->Hex() : std::string(64, '0');
  size_t first = asset_hex.find_first_not_of('0');
  return {{"market", l.symbol},
          {"status", "ONLINE"},
          {"baseAsset", l.base},
          {"quoteAsset", "USD"},
          {"stepSize", Num(l.step_size)},
          {"tickSize", Num(l.tick_size)},
          {"indexPrice", Num(m.last)},
          {"oraclePrice", Num(m.last)},
          {"priceChange24H", Num(m.last - m.open)},
          {"nextFundingRate", "0.0000125"},
          {"nextFundingAt", IsoMs((WallMs() / 3600000 + 1) * 3600000)},
          {"minOrderSize", Num(l.min_qty)},
          {"type", "PERPETUAL"},
          {"initialMarginFraction", "0.05"},
          {"maintenanceMarginFraction", "0.03"},
          {"baselinePositionSize", "50"},
          {"incrementalPositionSize", "5"},
          {"incrementalInitialMarginFraction", "0.01"},
          {"volume24H", Num(m.quote_volume)},
          {"trades24H", "0"},
          {"openInterest", "0"},
          {"maxPositionSize", Num(l.max_qty)},
          {"assetResolution", "1" + std::string(resolution.value_or(0), '0')},
          {"syntheticAssetId", "0x" + (first == std::string::npos ? "0" : asset_hex.substr(first))}};
}

Json CandleRecord(const std::string& market, const std::string& resolution,
                  const sim::Candle& c, int64_t interval_ms) {
  return {{"startedAt", IsoMs(c.open_time)},
          {"updatedAt", IsoMs(c.open_time + interval_ms - 1)},
          {"market", market},
          {"resolution", resolution},
          {"low", Num(c.low)},
          {"high", Num(c.high)},
          {"open", Num(c.open)},
          {"close", Num(c.close)},
          {"baseTokenVolume", Num(c.volume)},
          {"trades", std::to_string(c.trades)},
          {"usdVolume", Num(c.quote_volume)},
          {"startingOpenInterest", "0"}};
}

Json PositionRecord(const sim::Position& p) {
  bool open = !p.amount.IsZero();
  return {{"market", p.symbol},
          {"status", open ? "OPEN" : "CLOSED"},
          {"side", p.amount.IsNegative() ? "SHORT" : "LONG"},
          {"size", Num(p.amount)},
          {"maxSize", Num(p.amount.Abs())},
          {"entryPrice", Num(p.entry_price)},
          {"exitPrice", nullptr},
          {"unrealizedPnl", Num(p.unrealized_profit)},
          {"realizedPnl", "0"},
          {"createdAt", IsoMs(p.update_time)},
          {"closedAt", nullptr},
          {"netFunding", "0"},
          {"sumOpen", Num(p.amount.Abs())},
          {"sumClose", "0"}};
}

Json AccountRecord(const std::string& id, const std::string& stark_key,
                   const std::string& position_id, const sim::Balance& usd,
                   const std::vector<sim::Position>& positions) {
  Decimal equity = usd.free + usd.locked;
  Json open = Json::object();
  for (const sim::Position& p : positions) {
    if (p.amount.IsZero()) continue;
    equity += p.unrealized_profit;
    open[p.symbol] = PositionRecord(p);
  }
  return {{"starkKey", stark_key},
          {"positionId", position_id},
          {"equity", Num(equity)},
          {"freeCollateral", Num(usd.free)},
          {"pendingDeposits", "0"},
          {"pendingWithdrawals", "0"},
          {"openPositions", open},
          {"accountNumber", "0"},
          {"id", id},
          {"quoteBalance", Num(usd.free + usd.locked)},
          {"createdAt", "2022-07-26T00:00:00.000Z"}};
}

Json OrderRecord(const sim::Order& o, bool post_only, const std::string& expires_at) {
  std::string status = "OPEN";
  if (o.status == "FILLED") {
    status = "FILLED";
  } else if (o.status == "CANCELED" || o.status == "EXPIRED") {
    status = "CANCELED";
  }
  std::string tif = o.time_in_force == "IOC" || o.type == "MARKET"
                        ? "IOC"
                        : (o.time_in_force == "FOK" ? "FOK" : "GTT");
  Json cancel_reason = nullptr;
  if (status == "CANCELED") cancel_reason = o.status == "EXPIRED" ? "UNDERCOLLATERALIZED" : "USER_CANCELED";
  return {{"id", std::to_string(o.id)},
          {"clientId", o.client_id},
          {"accountId", "acct-" + o.account},
          {"market", o.symbol},
          {"side", o.side == sim::Side::kBuy ? "BUY" : "SELL"},
          {"price", Num(o.price)},
          {"triggerPrice", nullptr},
          {"trailingPercent", nullptr},
          {"size", Num(o.orig_qty)},
          {"remainingSize", Num(o.Remaining())},
          {"type", o.type == "MARKET" ? "MARKET" : "LIMIT"},
          {"createdAt", IsoMs(o.time)},
          {"unfillableAt", status == "OPEN" ? Json(nullptr) : Json(IsoMs(o.update_time))},
          {"expiresAt", expires_at},
          {"status", status},
          {"timeInForce", tif},
          {"postOnly", post_only},
          {"cancelReason", cancel_reason}};
}

FakeDydx::SentBook Sent(const sim::Market& market, int64_t offset) {
  FakeDydx::SentBook book;
  for (const sim::Level& l : market.bids) book.bids[l.price] = {l.qty, offset};
  for (const sim::Level& l : market.asks) book.asks[l.price] = {l.qty, offset};
  return book;
}

Json BookSnapshot(const FakeDydx::SentBook& book) {
  return {{"asks", SideSnapshot(book.asks, false)}, {"bids", SideSnapshot(book.bids, true)}};
}

std::optional<Json> Diff(FakeDydx::SentBook& sent, const sim::Market& market, int64_t offset) {
  Json bids = SideDiff(sent.bids, market.bids, offset);
  Json asks = SideDiff(sent.asks, market.asks, offset);
  if (bids.empty() && asks.empty()) return std::nullopt;
  return Json{{"offset", std::to_string(offset)}, {"bids", bids}, {"asks", asks}};
}

}  // namespace testkit::dydx
