// The fake WOO's messages in the shapes of WOO's API documentation: REST
// rows and errors, public stream records and private stream events, built
// from the simulated engine's state. Numbers go out as JSON numbers, as WOO
// sends them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "testkit/sim/engine.h"

namespace testkit::woo {

using Json = nlohmann::ordered_json;
using sim::Decimal;

// A decimal as a JSON number.
Json Num(const Decimal& d);
// {"success": false, "code": code, "message": message}
Json ErrorBody(int code, std::string_view message);
// Whether a timestamp text (milliseconds) lies within five minutes of now.
bool InWindow(const std::string& ts, int64_t now_ms);
// "bbo", "orderbook", "kline_1m" ...
bool KnownTopicKind(std::string_view kind);
// The length of a k-line type ("1m" ... "1mon"); none for others.
std::optional<int64_t> IntervalMs(std::string_view type);

// WOO's names of an order's type and status.
std::string OrderType(const sim::Order& order, bool post_only);
std::string OrderStatus(const sim::Order& order);

Json SymbolRow(const sim::SymbolListing& listing);
Json KLineRow(const std::string& symbol, const std::string& type, const sim::Candle& candle,
              int64_t interval_ms);
// One order of the REST reads (GET /v1/order/:id, the rows of /v1/orders).
Json OrderItem(const sim::Order& order, bool post_only);
Json HoldingRow(const std::string& token, const sim::Balance& balance, int64_t now_ms);

// A public stream record of this topic, or none for a kind without data.
std::optional<Json> MarketMessage(const sim::Market& market, const std::string& topic,
                                  int64_t now_ms);
// {"topic": "executionreport", "ts", "data": {...}}
Json ExecutionReport(const sim::Order& order, bool post_only, std::string_view execution,
                     const Decimal& price, const Decimal& qty, int64_t now_ms);
// {"topic": "positioninfo", "ts", "data": {"positions": {token: {...}}}}
Json PositionInfo(const std::map<std::string, sim::Balance>& balances, int64_t now_ms);

}  // namespace testkit::woo
