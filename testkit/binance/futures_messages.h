// The fake Binance's answers and events of the contract markets, shaped as
// Binance's USDⓈ-margined (/fapi) and coin-margined (/dapi) futures API
// documentation publishes them. The coin-margined forms differ in a few
// members (contractSize, pair, cumBase instead of cumQuote, maxQty).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/binance/messages.h"

namespace testkit::binance {

// REST answers.
Json FuturesExchangeInfo(const std::vector<sim::SymbolListing>& symbols, int64_t now, bool coin);
Json FuturesBookTickerItem(const sim::Market& market, int64_t now, bool coin);
Json FuturesDepthBook(const sim::Market& market, size_t limit, int64_t now);
// /fapi/v2/account, /dapi/v1/account: the margin assets and every position.
Json FuturesAccount(const std::map<std::string, sim::Balance>& balances,
                    const std::vector<sim::Position>& positions, int64_t now, bool coin);
// An order as the order endpoints and the order lists give it.
Json FuturesOrder(const sim::Order& order, bool coin);
Json FuturesLeverage(const sim::Position& position, bool coin);

// Market stream payloads.
Json FuturesBookTickerEvent(const sim::Market& market, int64_t now);
Json FuturesPartialDepthEvent(const sim::Market& market, size_t levels, int64_t now);

// User-data stream events.
Json OrderTradeUpdate(const sim::Order& order, std::string_view execution,
                      const sim::Decimal& last_price, const sim::Decimal& last_qty, int64_t now);
// The changed margin balances and positions, and why ("ORDER", "DEPOSIT", ...).
Json AccountUpdate(std::string_view reason, const std::map<std::string, sim::Balance>& balances,
                   const std::vector<sim::Position>& positions, int64_t now);

}  // namespace testkit::binance
