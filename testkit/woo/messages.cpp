// The fake WOO's message shapes.
#include "testkit/woo/messages.h"

#include <array>
#include <utility>

namespace testkit::woo {
namespace {

constexpr std::array<std::pair<std::string_view, int64_t>, 10> kTypes = {{
    {"1m", 60'000},
    {"5m", 300'000},
    {"15m", 900'000},
    {"30m", 1'800'000},
    {"1h", 3'600'000},
    {"4h", 14'400'000},
    {"12h", 43'200'000},
    {"1d", 86'400'000},
    {"1w", 604'800'000},
    {"1mon", 2'592'000'000},
}};

// Seconds with their fraction, as WOO writes "created_time".
std::string SecondsText(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

// WOO's client order ids are integers; 0 stands for none.
int64_t ClientId(const sim::Order& order) {
  const std::string& id = order.client_id;
  if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stoll(id);
}

Decimal AvgPrice(const sim::Order& order) {
  if (!order.executed_qty.IsPositive()) return Decimal();
  return order.cum_quote_qty.DivRound(order.executed_qty, 8);
}

Json Levels(const std::vector<sim::Level>& levels, size_t most) {
  Json out = Json::array();
  for (size_t i = 0; i < levels.size() && i < most; ++i) {
    out.push_back(Json::array({Num(levels[i].price), Num(levels[i].qty)}));
  }
  return out;
}

}  // namespace

Json Num(const Decimal& d) {
  Decimal integral = d.RoundFloor(0);
  if (integral == d && d.Abs() < Decimal(int64_t{1} << 52)) return Json(d.IntPart());
  return Json(std::stod(d.String()));
}

Json ErrorBody(int code, std::string_view message) {
  return {{"success", false}, {"code", code}, {"message", std::string(message)}};
}

bool InWindow(const std::string& ts, int64_t now_ms) {
  if (ts.empty() || ts.find_first_not_of("0123456789") != std::string::npos || ts.size() > 15) {
    return false;
  }
  int64_t ms = std::stoll(ts);
  return ms > now_ms - 300'000 && ms < now_ms + 300'000;
}

bool KnownTopicKind(std::string_view kind) {
  if (kind == "bbo" || kind == "orderbook") return true;
  return kind.starts_with("kline_") && IntervalMs(kind.substr(6)).has_value();
}

std::optional<int64_t> IntervalMs(std::string_view type) {
  for (const auto& [name, ms] : kTypes) {
    if (name == type) return ms;
  }
  return std::nullopt;
}

std::string OrderType(const sim::Order& order, bool post_only) {
  if (order.type == "MARKET") return "MARKET";
  if (post_only) return "POST_ONLY";
  if (order.time_in_force == "IOC" || order.time_in_force == "FOK") return order.time_in_force;
  return "LIMIT";
}

std::string OrderStatus(const sim::Order& order) {
  if (order.status == "PARTIALLY_FILLED") return "PARTIAL_FILLED";
  if (order.status == "CANCELED" || order.status == "EXPIRED") return "CANCELLED";
  return order.status;  // "NEW", "FILLED"
}

Json SymbolRow(const sim::SymbolListing& l) {
  return {{"symbol", l.symbol},
          {"quote_min", Num(l.min_price)},
          {"quote_max", Num(l.max_price)},
          {"quote_tick", Num(l.tick_size)},
          {"base_min", Num(l.min_qty)},
          {"base_max", Num(l.max_qty)},
          {"base_tick", Num(l.step_size)},
          {"min_notional", 0},
          {"price_range", 0.99},
          {"created_time", "1575441595.65"},
          {"updated_time", "1575441595.65"},
          {"is_stable", 0}};
}

Json KLineRow(const std::string& symbol, const std::string& type, const sim::Candle& c,
              int64_t interval_ms) {
  return {{"open", Num(c.open)},
          {"close", Num(c.close)},
          {"low", Num(c.low)},
          {"high", Num(c.high)},
          {"volume", Num(c.volume)},
          {"amount", Num(c.quote_volume)},
          {"symbol", symbol},
          {"type", type},
          {"start_timestamp", c.open_time},
          {"end_timestamp", c.open_time + interval_ms}};
}

Json OrderItem(const sim::Order& o, bool post_only) {
  Json amount = nullptr;
  if (o.quote_order_qty.IsPositive()) amount = Num(o.quote_order_qty);
  return {
      {"symbol", o.symbol},
      {"status", OrderStatus(o)},
      {"side", o.side == sim::Side::kBuy ? "BUY" : "SELL"},
      {"created_time", SecondsText(o.time)},
      {"order_id", o.id},
      {"order_tag", "default"},
      {"price", o.type == "MARKET" ? Json(nullptr) : Num(o.price)},
      {"type", OrderType(o, post_only)},
      {"quantity", Num(o.orig_qty)},
      {"amount", amount},
      {"visible", Num(o.orig_qty)},
      {"executed", Num(o.executed_qty)},
      {"total_fee", 0},
      {"fee_asset", o.side == sim::Side::kBuy ? "BASE" : "QUOTE"},
      {"client_order_id", ClientId(o)},
      {"average_executed_price", o.executed_qty.IsPositive() ? Num(AvgPrice(o)) : Json(nullptr)},
      {"Transactions", Json::array()}};
}

Json HoldingRow(const std::string& token, const sim::Balance& b, int64_t now_ms) {
  return {{"token", token},
          {"holding", Num(b.free + b.locked)},
          {"frozen", Num(b.locked)},
          {"interest", 0},
          {"outstanding_holding", 0},
          {"pending_exposure", 0},
          {"opening_cost", 0},
          {"holding_cost", 0},
          {"realised_pnl", 0},
          {"settled_pnl", 0},
          {"fee_24_h", 0},
          {"settled_pnl_24_h", 0},
          {"updated_time", SecondsText(now_ms)}};
}

std::optional<Json> MarketMessage(const sim::Market& market, const std::string& topic,
                                  int64_t now_ms) {
  const std::string& symbol = market.listing.symbol;
  std::string_view kind = std::string_view(topic).substr(topic.find('@') + 1);
  Json data;
  if (kind == "bbo") {
    if (market.bids.empty() || market.asks.empty()) return std::nullopt;
    data = {{"symbol", symbol},
            {"ask", Num(market.asks[0].price)},
            {"askSize", Num(market.asks[0].qty)},
            {"bid", Num(market.bids[0].price)},
            {"bidSize", Num(market.bids[0].qty)}};
  } else if (kind == "orderbook") {
    data = {{"symbol", symbol},
            {"asks", Levels(market.asks, 100)},
            {"bids", Levels(market.bids, 100)},
            {"timestamp", now_ms}};
  } else if (kind.starts_with("kline_")) {
    std::string type(kind.substr(6));
    auto interval = IntervalMs(type);
    if (!interval) return std::nullopt;
    auto candles = sim::Aggregate(market.candles, *interval, 1);
    if (candles.empty()) return std::nullopt;
    const sim::Candle& c = candles.back();
    data = {{"symbol", symbol},         {"type", type},
            {"open", Num(c.open)},      {"close", Num(c.close)},
            {"high", Num(c.high)},      {"low", Num(c.low)},
            {"volume", Num(c.volume)},  {"amount", Num(c.quote_volume)},
            {"startTime", c.open_time}, {"endTime", c.open_time + *interval}};
  } else {
    return std::nullopt;
  }
  return Json{{"topic", topic}, {"ts", now_ms}, {"data", data}};
}

Json ExecutionReport(const sim::Order& o, bool post_only, std::string_view execution,
                     const Decimal& price, const Decimal& qty, int64_t now_ms) {
  bool trade = execution == "TRADE";
  Json data = {{"symbol", o.symbol},
               {"clientOrderId", ClientId(o)},
               {"orderId", o.id},
               {"type", OrderType(o, post_only)},
               {"side", o.side == sim::Side::kBuy ? "BUY" : "SELL"},
               {"quantity", Num(o.orig_qty)},
               {"price", o.type == "MARKET" ? Json(0) : Num(o.price)},
               {"tradeId", trade ? o.id * 1000 + static_cast<int64_t>(o.fills.size()) : 0},
               {"executedPrice", trade ? Num(price) : Json(0)},
               {"executedQuantity", trade ? Num(qty) : Json(0)},
               {"fee", 0},
               {"feeAsset", o.symbol.substr(o.symbol.rfind('_') + 1)},
               {"totalExecutedQuantity", Num(o.executed_qty)},
               {"avgPrice", Num(AvgPrice(o))},
               {"status", OrderStatus(o)},
               {"reason", ""},
               {"orderTag", "default"},
               {"totalFee", 0},
               {"visible", Num(o.orig_qty)},
               {"timestamp", now_ms},
               {"maker", trade && o.type == "LIMIT"}};
  return {{"topic", "executionreport"}, {"ts", now_ms}, {"data", data}};
}

Json PositionInfo(const std::map<std::string, sim::Balance>& balances, int64_t now_ms) {
  Json positions = Json::object();
  for (const auto& [token, b] : balances) {
    positions[token] = {{"holding", Num(b.free + b.locked)},
                        {"frozen", Num(b.locked)},
                        {"interest", 0},
                        {"outstanding_holding", 0},
                        {"pending_exposure", 0},
                        {"avgOpenPrice", 0},
                        {"breakEvenPrice", 0},
                        {"realisedPnl", 0},
                        {"settledPnl", 0},
                        {"markPx", 0},
                        {"liquidPx", 0},
                        {"pnl24H", 0},
                        {"fee24H", 0},
                        {"updated_time", SecondsText(now_ms)}};
  }
  return {{"topic", "positioninfo"}, {"ts", now_ms}, {"data", {{"positions", positions}}}};
}

}  // namespace testkit::woo
