// The ticker cache record of the connector base: the latest ticker of one
// cached symbol, shared with the monitors that received it.
#pragma once

#include "exchange/model/market_records.h"
#include "exchange/model/symbol.h"

namespace exchange::base {

struct TickerCache {
  exchange::Symbol Symbol;
  TickerPtr Latest;  // none until the first record arrives
};

}  // namespace exchange::base
