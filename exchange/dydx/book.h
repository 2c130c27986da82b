// dYdX's incremental order book: one market's book rebuilt from the
// "v3_orderbook" channel's snapshot and its offset-stamped updates.
//
// Every price level carries the offset of the message that last set it; an
// update changes a level only when its offset is newer, so updates that
// arrive twice (on both order-book connections) or late change nothing.
// Each side keeps two structures: the map of every level ever seen, keyed
// by price (a level whose size fell to zero stays there with its offset, so
// that older updates for that price are still ignored), and the ordered
// list of the levels with a size, best first (bids high to low, asks low to
// high). Prices are keyed by value, so "100.50" and "100.5" name one level.
// A level that falls to zero leaves the list at once, and one that a newer
// update gives a size again returns to its sorted place: a projection never
// shows a zero-size level and never hides a live one.
//
// Threads: a DepthCache is a plain value; the connector guards its books
// with its own lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exchange/model/decimal.h"
#include "exchange/model/market_records.h"

namespace exchange::dydx {

// One level as the stream sends it: price, size and, in snapshots, offset.
struct DepthCacheItem {
  Decimal Price;
  Decimal Size;
  Decimal Offset;
};

// An incremental change: one offset for every entry.
struct DepthUpdate {
  Decimal Offset;
  std::vector<DepthCacheItem> Bids;  // price and size
  std::vector<DepthCacheItem> Asks;
};

class DepthCache {
 public:
  struct Level {
    Decimal Size;
    Decimal Offset;
  };
  using BidOrder = std::greater<Decimal>;
  using AskOrder = std::less<Decimal>;

  std::string Symbol;  // the dYdX market name, "BTC-USD"

  // Replaces the whole book.
  void Reset(const std::vector<DepthCacheItem>& bids, const std::vector<DepthCacheItem>& asks);
  // Applies an update, bids first, entries in order.
  void Apply(const DepthUpdate& update);

  // The best `limit` levels of each side with a size, as [price, size].
  Depth ProjectDepth(const std::string& exchange_key, size_t limit) const;
  // Best bid and ask (zero when a side is empty), the middle price rounded
  // to 16 places as the close; none unless both sides have a level.
  std::shared_ptr<Ticker> ProjectTicker(const std::string& exchange_key, bool require_both) const;

  const std::map<Decimal, Level, BidOrder>& BidMap() const { return bidMap_; }
  const std::map<Decimal, Level, AskOrder>& AskMap() const { return askMap_; }
  // The levels with a size, best first.
  const std::map<Decimal, Decimal, BidOrder>& Bids() const { return bids_; }
  const std::map<Decimal, Decimal, AskOrder>& Asks() const { return asks_; }

 private:
  std::map<Decimal, Level, BidOrder> bidMap_;
  std::map<Decimal, Level, AskOrder> askMap_;
  std::map<Decimal, Decimal, BidOrder> bids_;
  std::map<Decimal, Decimal, AskOrder> asks_;
};

// "BTC-USD" → "BTCUSD": without the dashes, upper case.
std::string UnifiedName(std::string_view market);

}  // namespace exchange::dydx
