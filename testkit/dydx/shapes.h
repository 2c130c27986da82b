// The fake dYdX's records in the shapes of dYdX's v3 API documentation:
// errors, markets, candles, books and their updates, accounts, positions and
// orders, built from the simulated engine's state; and the API-key
// signature dYdX checks. Decimals go out as JSON strings, as dYdX sends them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/dydx/fake.h"
#include "testkit/sim/engine.h"

namespace testkit::dydx {

using Json = nlohmann::ordered_json;
using sim::Decimal;

// {"errors": [{"msg": message}]}
Json ErrorBody(std::string_view message);
// URL-safe Base64 with padding; none when malformed.
std::optional<std::string> DecodeBase64URL(std::string_view text);
// URL-safe Base64 of the HMAC-SHA256 of message under key.
std::string Signature(std::string_view key, std::string_view message);
// Whether an ISO-8601 UTC time lies within a minute of this machine's clock.
bool FreshTimestamp(std::string_view iso);
std::string IsoNow();
std::string IsoMs(int64_t ms);

// The length of a candle resolution ("1MIN" ... "1DAY"); none for others.
std::optional<int64_t> ResolutionMs(std::string_view resolution);

Json MarketRecord(const sim::SymbolListing& listing, const sim::Market& market);
Json CandleRecord(const std::string& market, const std::string& resolution,
                  const sim::Candle& candle, int64_t interval_ms);
Json AccountRecord(const std::string& id, const std::string& stark_key,
                   const std::string& position_id, const sim::Balance& usd,
                   const std::vector<sim::Position>& positions);
Json PositionRecord(const sim::Position& position);
Json OrderRecord(const sim::Order& order, bool post_only, const std::string& expires_at);

// The book as first told to subscribers, every level at `offset`.
FakeDydx::SentBook Sent(const sim::Market& market, int64_t offset);
// {"asks": [{"price", "size", "offset"}], "bids": [...]}
Json BookSnapshot(const FakeDydx::SentBook& book);
// The update that turns `sent` into the market's book ({"offset", "bids",
// "asks"}, removed levels with size "0"), applied to `sent`; none when
// nothing changed.
std::optional<Json> Diff(FakeDydx::SentBook& sent, const sim::Market& market, int64_t offset);

}  // namespace testkit::dydx
