// The ticker cache record of the connector base: the latest ticker of one
// cached symbol, shared with the monitors that received it.
#pragma once

#include "exchange/model/error.h"
#include "exchange/model/market_records.h"
#include "exchange/model/symbol.h"

namespace exchange::base {

// The receiver's answer to a record of a symbol without a ticker cache.
inline const Error ErrTickerCacheMissing = Error::New("ticker cache is not exist");

struct TickerCache {
  exchange::Symbol Symbol;
  TickerPtr Latest;  // none until the first record arrives
};

}  // namespace exchange::base
