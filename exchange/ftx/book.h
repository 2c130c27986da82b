// An FTX order book kept from the "orderbook" channel: a "partial" snapshot,
// then "update" messages whose levels replace the size at their price, a
// size of zero removing it. Prices are matched by value, so 100.50 and 100.5
// are one level. FTX sends with every message the CRC32 of the top 100 levels
// of both sides; the book computes the same number to prove it is whole.
//
// Threads: a book is changed and read by the depth keeper's read thread only;
// the projections it hands out are new records, never changed afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "exchange/model/decimal.h"
#include "exchange/model/market_records.h"

namespace exchange::ftx {

// One [price, size] entry of a book message.
struct BookLevel {
  Decimal price;
  Decimal size;
};

class OrderBook {
 public:
  // Sets both sides to a snapshot's levels; levels of size zero are none.
  void Replace(const std::vector<BookLevel>& bids, const std::vector<BookLevel>& asks);
  // Applies an update's levels in order.
  void Apply(const std::vector<BookLevel>& bids, const std::vector<BookLevel>& asks);
  // The best `levels` of each side as a new record.
  DepthPtr Project(const Symbol& symbol, size_t levels = 10) const;
  // The CRC32 of the best 100 levels of each side, as FTX computes it.
  uint32_t Checksum() const;

  size_t BidCount() const { return bids_.size(); }
  size_t AskCount() const { return asks_.size(); }

 private:
  // A level's size, and its "<price>:<size>" as the checksum writes it, made
  // once when the level changes rather than for every message.
  struct Entry {
    Decimal size;
    std::string text;
  };
  std::map<Decimal, Entry, std::greater<>> bids_;  // best (highest) first
  std::map<Decimal, Entry> asks_;                  // best (lowest) first
};

// A number as Python's str(float) writes it, which is how FTX's checksum
// text shows every price and size: "20926.0", "0.0001", "1e-05", "1.5e+16".
std::string PythonFloatText(const Decimal& value);

}  // namespace exchange::ftx
