// The depth cache record of the connector base: the latest order book of one
// cached symbol. Depths have no REST fall-back, so this is all there is.
#pragma once

#include "exchange/model/error.h"
#include "exchange/model/market_records.h"
#include "exchange/model/symbol.h"

namespace exchange::base {

// The receiver's answer to a record of a symbol without a depth cache.
inline const Error ErrDepthCacheMissing = Error::New("depth cache is not exist");

struct DepthCache {
  exchange::Symbol Symbol;
  DepthPtr Latest;  // none until the first record arrives
};

}  // namespace exchange::base
