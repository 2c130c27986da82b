// JSON forms of the fake Binance's answers, stream payloads and account events.
#include "testkit/binance/messages.h"

#include <algorithm>

namespace testkit::binance {

namespace {

using sim::Decimal;
using sim::Side;

// Turns engine snapshots, orders and balances into the JSON that the spot market answers and
// streams, with helpers for number texts and k-line intervals. The builders keep no state between
// calls, and the current time comes in as an argument, so the same input gives the same output.
// Prices and quantities pass through Fixed and leave as texts, not as JSON numbers. Best and
// Levels read a book side from its front, so the sides must be sorted best first. Members that the
// simulation has no figure for hold constants.
constexpr int64_t kMinute = 60000;

std::string SideText(Side side) { return side == Side::kBuy ? "BUY" : "SELL"; }

// Takes at most `limit` levels from the front and keeps their order. An empty side or a limit of 0
// gives [] and not null, because `out` starts as an array.
Json Levels(const std::vector<sim::Level>& levels, size_t limit) {
  Json out = Json::array();
  for (size_t i = 0; i < levels.size() && i < limit; ++i) {
    // Two texts in braces become a JSON array [price, qty]. The library would build an object only
    // if each element were itself a pair that starts with a text.
    out.push_back({Fixed(levels[i].price), Fixed(levels[i].qty)});
  }
  return out;
}

// Best bid and ask levels, zero when a side is empty.
sim::Level Best(const std::vector<sim::Level>& levels) {
  return levels.empty() ? sim::Level{} : levels.front();
}

}  // namespace

// Rounds first, then pads with zeros on the right, since the decimal's own text can be shorter.
// With 8 places, "0.1" has one decimal and gets seven zeros, while "25" first gets a point and
// then eight zeros.
std::string Fixed(const Decimal& value, int places) {
  std::string text = value.Round(places).String();
  size_t dot = text.find('.');
  size_t have = dot == std::string::npos ? 0 : text.size() - dot - 1;
  if (dot == std::string::npos) text += '.';
  // The min keeps the unsigned subtraction from wrapping round to a huge count should the text
  // have more decimals than `places`.
  text.append(static_cast<size_t>(places) - std::min(have, static_cast<size_t>(places)), '0');
  return text;
}

// An exact lookup in which case matters: "1m" is 60000 ms and "1M" is 2592000000 ms, a fixed 30
// days and not a calendar month. That product does not fit 32 bits, so kMinute must stay a 64-bit
// value. Callers treat nullopt differently: the k-line route rejects the interval, while
// KLineEvent falls back to one minute.
std::optional<int64_t> IntervalMs(std::string_view text) {
  static const std::map<std::string_view, int64_t> kIntervals = {
      {"1m", kMinute},
      {"3m", 3 * kMinute},
      {"5m", 5 * kMinute},
      {"15m", 15 * kMinute},
      {"30m", 30 * kMinute},
      {"1h", 60 * kMinute},
      {"2h", 120 * kMinute},
      {"4h", 240 * kMinute},
      {"6h", 360 * kMinute},
      {"8h", 480 * kMinute},
      {"12h", 720 * kMinute},
      {"1d", 1440 * kMinute},
      {"3d", 3 * 1440 * kMinute},
      {"1w", 7 * 1440 * kMinute},
      {"1M", 30 * 1440 * kMinute},
  };
  auto it = kIntervals.find(text);
  if (it == kIntervals.end()) return std::nullopt;
  return it->second;
}

Json ErrorBody(int code, std::string_view msg) { return {{"code", code}, {"msg", msg}}; }

// Only the names and the two filters come from the listing; the other members of a symbol are the
// same for each one. With no symbols the answer still has its full frame and an empty list.
Json ExchangeInfo(const std::vector<sim::SymbolListing>& symbols, int64_t now) {
  Json list = Json::array();
  for (const sim::SymbolListing& s : symbols) {
    list.push_back({
        {"symbol", s.symbol},
        {"status", "TRADING"},
        {"baseAsset", s.base},
        {"baseAssetPrecision", 8},
        {"quoteAsset", s.quote},
        {"quotePrecision", 8},
        {"quoteAssetPrecision", 8},
        {"baseCommissionPrecision", 8},
        {"quoteCommissionPrecision", 8},
        {"orderTypes", {"LIMIT", "MARKET"}},
        {"icebergAllowed", false},
        {"ocoAllowed", false},
        {"quoteOrderQtyMarketAllowed", true},
        {"allowTrailingStop", false},
        {"cancelReplaceAllowed", false},
        {"isSpotTradingAllowed", true},
        {"isMarginTradingAllowed", false},
        {"filters",
         {{{"filterType", "PRICE_FILTER"},
           {"minPrice", Fixed(s.min_price)},
           {"maxPrice", Fixed(s.max_price)},
           {"tickSize", Fixed(s.tick_size)}},
          {{"filterType", "LOT_SIZE"},
           {"minQty", Fixed(s.min_qty)},
           {"maxQty", Fixed(s.max_qty)},
           {"stepSize", Fixed(s.step_size)}}}},
        {"permissions", {"SPOT"}},
        {"defaultSelfTradePreventionMode", "NONE"},
        {"allowedSelfTradePreventionModes", {"NONE"}},
    });
  }
  return {{"timezone", "UTC"},
          {"serverTime", now},
          {"rateLimits", Json::array()},
          {"exchangeFilters", Json::array()},
          {"symbols", list}};
}

// A row has no member names, so the position of a value is its meaning and the order must not
// change. The close time is the candle's last millisecond: an open time of 60000 with a one-minute
// interval gives 119999, and the next row starts at 120000. `interval_ms` must be the interval the
// candle was aggregated to.
Json KLineRow(const sim::Candle& c, int64_t interval_ms) {
  return {c.open_time,
          Fixed(c.open),
          Fixed(c.high),
          Fixed(c.low),
          Fixed(c.close),
          Fixed(c.volume),
          c.open_time + interval_ms - 1,
          Fixed(c.quote_volume),
          c.trades,
          Fixed(Decimal()),
          Fixed(Decimal()),
          "0"};
}

Json BookTickerItem(const sim::Market& m) {
  sim::Level bid = Best(m.bids), ask = Best(m.asks);
  return {{"symbol", m.listing.symbol},
          {"bidPrice", Fixed(bid.price)},
          {"bidQty", Fixed(bid.qty)},
          {"askPrice", Fixed(ask.price)},
          {"askQty", Fixed(ask.qty)}};
}

Json DepthBook(const sim::Market& m, size_t limit) {
  return {{"lastUpdateId", m.update_id},
          {"bids", Levels(m.bids, limit)},
          {"asks", Levels(m.asks, limit)}};
}

// Writes one entry for each balance it is given, in the sorted order of the map, and does not
// leave out zero amounts.
Json AccountInfo(const std::map<std::string, sim::Balance>& balances, int64_t now) {
  Json list = Json::array();
  for (const auto& [asset, b] : balances) {
    list.push_back({{"asset", asset}, {"free", Fixed(b.free)}, {"locked", Fixed(b.locked)}});
  }
  return {{"makerCommission", 0},
          {"takerCommission", 0},
          {"buyerCommission", 0},
          {"sellerCommission", 0},
          {"commissionRates",
           {{"maker", "0.00000000"},
            {"taker", "0.00000000"},
            {"buyer", "0.00000000"},
            {"seller", "0.00000000"}}},
          {"canTrade", true},
          {"canWithdraw", true},
          {"canDeposit", true},
          {"brokered", false},
          {"requireSelfTradePrevention", false},
          {"preventSor", false},
          {"updateTime", now},
          {"accountType", "SPOT"},
          {"balances", list},
          {"permissions", {"SPOT"}}};
}

// Writes the members that both forms share, then stops for an ACK. The fills of a FULL answer are
// not added here but by the order route.
Json NewOrderResult(const sim::Order& o, bool ack) {
  Json out = {{"symbol", o.symbol},
              {"orderId", o.id},
              {"orderListId", -1},
              {"clientOrderId", o.client_id},
              {"transactTime", o.time}};
  if (ack) return out;
  out["price"] = Fixed(o.price);
  out["origQty"] = Fixed(o.orig_qty);
  out["executedQty"] = Fixed(o.executed_qty);
  out["cummulativeQuoteQty"] = Fixed(o.cum_quote_qty);
  out["status"] = o.status;
  out["timeInForce"] = o.time_in_force;
  out["type"] = o.type;
  out["side"] = SideText(o.side);
  out["workingTime"] = o.time;
  out["selfTradePreventionMode"] = "NONE";
  return out;
}

// Carries two client ids: origClientOrderId names the order, clientOrderId names the cancel
// request. The time is the order's last update, whereas NewOrderResult gives the time of its
// creation.
Json CancelResult(const sim::Order& o, std::string_view cancel_client_id) {
  return {{"symbol", o.symbol},
          {"origClientOrderId", o.client_id},
          {"orderId", o.id},
          {"orderListId", -1},
          {"clientOrderId", cancel_client_id},
          {"transactTime", o.update_time},
          {"price", Fixed(o.price)},
          {"origQty", Fixed(o.orig_qty)},
          {"executedQty", Fixed(o.executed_qty)},
          {"cummulativeQuoteQty", Fixed(o.cum_quote_qty)},
          {"status", o.status},
          {"timeInForce", o.time_in_force},
          {"type", o.type},
          {"side", SideText(o.side)},
          {"selfTradePreventionMode", "NONE"}};
}

// isWorking is a constant here, so a reader must look at status to learn whether the order is
// still open.
Json OrderItem(const sim::Order& o) {
  return {{"symbol", o.symbol},
          {"orderId", o.id},
          {"orderListId", -1},
          {"clientOrderId", o.client_id},
          {"price", Fixed(o.price)},
          {"origQty", Fixed(o.orig_qty)},
          {"executedQty", Fixed(o.executed_qty)},
          {"cummulativeQuoteQty", Fixed(o.cum_quote_qty)},
          {"status", o.status},
          {"timeInForce", o.time_in_force},
          {"type", o.type},
          {"side", SideText(o.side)},
          {"stopPrice", Fixed(Decimal())},
          {"icebergQty", Fixed(Decimal())},
          {"time", o.time},
          {"updateTime", o.update_time},
          {"isWorking", true},
          {"workingTime", o.time},
          {"origQuoteOrderQty", Fixed(o.quote_order_qty)},
          {"selfTradePreventionMode", "NONE"}};
}

Json BookTickerEvent(const sim::Market& m) {
  sim::Level bid = Best(m.bids), ask = Best(m.asks);
  return {{"u", m.update_id},    {"s", m.listing.symbol}, {"b", Fixed(bid.price)},
          {"B", Fixed(bid.qty)}, {"a", Fixed(ask.price)}, {"A", Fixed(ask.qty)}};
}

Json MiniTickerEvent(const sim::Market& m, int64_t now) {
  return {{"e", "24hrMiniTicker"},     {"E", now},
          {"s", m.listing.symbol},     {"c", Fixed(m.last)},
          {"o", Fixed(m.open)},        {"h", Fixed(m.high)},
          {"l", Fixed(m.low)},         {"v", Fixed(m.volume)},
          {"q", Fixed(m.quote_volume)}};
}

Json KLineEvent(const sim::Market& m, std::string_view interval, int64_t now) {
  // An unknown interval is streamed as one-minute candles, though the "i" member repeats the text
  // as given.
  int64_t ms = IntervalMs(interval).value_or(kMinute);
  sim::Candle c;
  auto candles = sim::Aggregate(m.candles, ms, 1);
  if (candles.empty()) {
    // With no candle yet, a flat one at the last price stands in. The integer division drops the
    // remainder and so finds the interval's start: for ms = 60000 and now = 150000 it gives 2 *
    // 60000 = 120000.
    c.open_time = now / ms * ms;
    c.open = c.high = c.low = c.close = m.last;
  } else {
    c = candles.back();
  }
  // A candle is closed from the first millisecond after its range: one that opens at 120000 with a
  // one-minute interval closes at 180000.
  bool closed = now >= c.open_time + ms;
  // The first and last trade ids are made up from the count: five trades give "f" 0 and "L" 4, and
  // a candle without trades gives "L" -1.
  Json k = {{"t", c.open_time},
            {"T", c.open_time + ms - 1},
            {"s", m.listing.symbol},
            {"i", interval},
            {"f", 0},
            {"L", c.trades > 0 ? c.trades - 1 : -1},
            {"o", Fixed(c.open)},
            {"c", Fixed(c.close)},
            {"h", Fixed(c.high)},
            {"l", Fixed(c.low)},
            {"v", Fixed(c.volume)},
            {"n", c.trades},
            {"x", closed},
            {"q", Fixed(c.quote_volume)},
            {"V", Fixed(Decimal())},
            {"Q", Fixed(Decimal())},
            {"B", "0"}};
  return {{"e", "kline"}, {"E", now}, {"s", m.listing.symbol}, {"k", k}};
}

Json PartialDepthEvent(const sim::Market& m, size_t levels) { return DepthBook(m, levels); }

// `execution` says what just happened, while "X" is the state the order is in now. "l" and "L"
// describe this fill alone, and "z" and "Z" are running totals: after fills of 0.4 and 0.6, the
// second report has l 0.6 and z 1.0. "t" is -1 unless this is a TRADE. "m" is true only for a
// LIMIT order filled at exactly its own price, so a buy at 100 filled at 99 has it false.
Json ExecutionReport(const sim::Order& o, std::string_view execution, const Decimal& last_price,
                     const Decimal& last_qty, int64_t now) {
  return {{"e", "executionReport"},
          {"E", now},
          {"s", o.symbol},
          {"c", o.client_id},
          {"S", SideText(o.side)},
          {"o", o.type},
          {"f", o.time_in_force},
          {"q", Fixed(o.orig_qty)},
          {"p", Fixed(o.price)},
          {"P", Fixed(Decimal())},
          {"F", Fixed(Decimal())},
          {"g", -1},
          {"C", ""},
          {"x", execution},
          {"X", o.status},
          {"r", "NONE"},
          {"i", o.id},
          {"l", Fixed(last_qty)},
          {"z", Fixed(o.executed_qty)},
          {"L", Fixed(last_price)},
          {"n", "0"},
          {"N", nullptr},
          {"T", o.update_time},
          {"t", execution == "TRADE" ? o.update_time : -1},
          {"I", now},
          {"w", o.Working() && o.type == "LIMIT"},
          {"m", execution == "TRADE" && o.type == "LIMIT" && o.price == last_price},
          {"M", false},
          {"O", o.time},
          {"Z", Fixed(o.cum_quote_qty)},
          {"Y", Fixed(last_price * last_qty)},
          {"Q", Fixed(o.quote_order_qty)},
          {"W", o.time},
          {"V", "NONE"}};
}

// Lists what is in the map and compares with nothing earlier, so the caller decides which assets
// the event reports.
Json AccountPosition(const std::map<std::string, sim::Balance>& balances, int64_t now) {
  Json list = Json::array();
  for (const auto& [asset, b] : balances) {
    list.push_back({{"a", asset}, {"f", Fixed(b.free)}, {"l", Fixed(b.locked)}});
  }
  return {{"e", "outboundAccountPosition"}, {"E", now}, {"u", now}, {"B", list}};
}

// Sends the change itself, not the balance that results from it.
Json BalanceUpdate(const std::string& asset, const Decimal& delta, int64_t now) {
  return {{"e", "balanceUpdate"}, {"E", now}, {"a", asset}, {"d", Fixed(delta)}, {"T", now}};
}

}  // namespace testkit::binance
