// The fake Binance's answers and stream messages, shaped as Binance's spot
// API documentation publishes them (member names, order and text forms:
// prices and quantities as texts with eight decimals).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/sim/engine.h"

namespace testkit::binance {

using Json = nlohmann::ordered_json;

// "0.10000000": the value with exactly `places` decimals.
std::string Fixed(const sim::Decimal& value, int places = 8);

// Milliseconds of a k-line interval text ("1m" ... "1M"); nullopt for others.
std::optional<int64_t> IntervalMs(std::string_view text);

Json ErrorBody(int code, std::string_view msg);

// REST answers.
Json ExchangeInfo(const std::vector<sim::SymbolListing>& symbols, int64_t now);
Json KLineRow(const sim::Candle& candle, int64_t interval_ms);
Json BookTickerItem(const sim::Market& market);
Json DepthBook(const sim::Market& market, size_t limit);
Json AccountInfo(const std::map<std::string, sim::Balance>& balances, int64_t now);
// The answer of a new order with newOrderRespType RESULT (ACK when `ack`).
Json NewOrderResult(const sim::Order& order, bool ack);
Json CancelResult(const sim::Order& order, std::string_view cancel_client_id);
// An order as the query and the order lists give it.
Json OrderItem(const sim::Order& order);

// Market stream payloads (the "data" of a combined-stream message).
Json BookTickerEvent(const sim::Market& market);
Json MiniTickerEvent(const sim::Market& market, int64_t now);
Json KLineEvent(const sim::Market& market, std::string_view interval, int64_t now);
Json PartialDepthEvent(const sim::Market& market, size_t levels);

// User-data stream events.
Json ExecutionReport(const sim::Order& order, std::string_view execution,
                     const sim::Decimal& last_price, const sim::Decimal& last_qty, int64_t now);
Json AccountPosition(const std::map<std::string, sim::Balance>& balances, int64_t now);
Json BalanceUpdate(const std::string& asset, const sim::Decimal& delta, int64_t now);

}  // namespace testkit::binance
