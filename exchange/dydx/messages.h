// The order-book stream messages of dYdX ("v3_orderbook"), decoded once per
// frame with simdjson On Demand: the head ("type", "id", "channel") and the
// contents, a snapshot of levels with their own offsets ("subscribed") or
// an update with one offset and [price, size] entries ("channel_data").
// Member names are matched exactly; decimals come from their original text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exchange/dydx/book.h"
#include "exchange/net/ws.h"

namespace exchange::dydx {

// The head of every stream message.
struct DepthEvent {
  std::string ID;
  std::string Type;
  std::string Channel;
  std::string Message;  // of an "error"
};

class BookEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  DepthEvent Head;
  bool HasContents = false;
  // A snapshot's levels, or an update's entries (offset in Update.Offset).
  std::vector<DepthCacheItem> Bids;
  std::vector<DepthCacheItem> Asks;
  Decimal Offset;
  // Entries with fewer than two numbers, skipped.
  int Skipped = 0;
  // Why the frame did not decode: the handler reports it under the head's id.
  Error Err;
};

}  // namespace exchange::dydx
