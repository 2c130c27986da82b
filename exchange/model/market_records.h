// Market-data records: symbol information, order-book depth, candlesticks and
// tickers.
//
// Records travel from a connector through caches, monitors and the market
// aggregator to the services without being copied: they are shared as
// std::shared_ptr<const T> (TickerPtr, KLinePtr, DepthPtr, SymbolInfoPtr) and
// never modified once published.
//
// JSON: to_json writes the keys in field order; FromJSON reads a record from
// its JSON text exactly (decimals never pass through a double), ignoring
// unknown keys and leaving absent ones unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/model/decimal.h"
#include "exchange/model/error.h"
#include "exchange/model/interval.h"
#include "exchange/model/json.h"
#include "exchange/model/symbol.h"

namespace exchange {

// What a connector knows about one market and how it rounds orders for it.
class SymbolInfo {
 public:
  virtual ~SymbolInfo() = default;
  virtual exchange::Symbol Symbol() const = 0;
  virtual std::string Base() const = 0;
  virtual std::string Quote() const = 0;
  virtual Decimal ContractSize() const = 0;
  // A quantity in base units or a price in quote units, rounded up or down
  // to what the exchange accepts.
  virtual Decimal RoundBaseCeil(const Decimal& v) const = 0;
  virtual Decimal RoundBaseFloor(const Decimal& v) const = 0;
  virtual Decimal RoundQuoteCeil(const Decimal& v) const = 0;
  virtual Decimal RoundQuoteFloor(const Decimal& v) const = 0;
  // Whether an order of that size may be placed.
  virtual bool CanPlace(const Decimal& invest, const Decimal& quantity,
                        const Decimal& price) const = 0;
};
using SymbolInfoPtr = std::shared_ptr<const SymbolInfo>;

// The plain symbol information: no rounding, every order placeable.
struct SymbolInfoImpl : SymbolInfo {
  std::string Ex_;
  std::string Base_;
  std::string Quote_;
  Decimal ContractSize_;

  exchange::Symbol Symbol() const override { return {Ex_, Base_ + Quote_}; }
  std::string Base() const override { return Base_; }
  std::string Quote() const override { return Quote_; }
  Decimal ContractSize() const override { return ContractSize_; }
  Decimal RoundBaseCeil(const Decimal& v) const override { return v; }
  Decimal RoundBaseFloor(const Decimal& v) const override { return v; }
  Decimal RoundQuoteCeil(const Decimal& v) const override { return v; }
  Decimal RoundQuoteFloor(const Decimal& v) const override { return v; }
  bool CanPlace(const Decimal&, const Decimal&, const Decimal&) const override { return true; }
};

// One book level: price, quantity and whatever else the exchange sends.
using DepthLevel = std::vector<Decimal>;

struct Depth {
  exchange::Symbol Symbol;
  std::vector<DepthLevel> Bids;  // best first
  std::vector<DepthLevel> Asks;  // best first
};
using DepthPtr = std::shared_ptr<const Depth>;

struct KLine {
  exchange::Symbol Symbol;
  Duration Interval;
  Decimal Amount;  // base units
  int64_t Count = 0;
  Decimal Open;
  Decimal Close;
  Decimal Low;
  Decimal High;
  Decimal Volume;   // quote units
  Decimal Average;  // zero where the exchange gives none
  Time StartTime;
  Time UpdateTime;
};
using KLinePtr = std::shared_ptr<const KLine>;

struct Ticker {
  exchange::Symbol Symbol;
  Decimal BidPrice;
  Decimal BidQty;
  Decimal AskPrice;
  Decimal AskQty;
  Decimal ClosePrice;  // last trade
  Time CreateTime;
};
using TickerPtr = std::shared_ptr<const Ticker>;

void to_json(Json& j, const SymbolInfoImpl& r);
void to_json(Json& j, const Depth& r);
void to_json(Json& j, const KLine& r);
void to_json(Json& j, const Ticker& r);

Error FromJSON(std::string_view text, SymbolInfoImpl& r);
Error FromJSON(std::string_view text, Depth& r);
Error FromJSON(std::string_view text, KLine& r);
Error FromJSON(std::string_view text, Ticker& r);

}  // namespace exchange
