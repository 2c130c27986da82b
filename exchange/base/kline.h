// The k-line cache record of the connector base: the running period and the
// finished ones before it, merged from stream records and REST loads.
#pragma once

#include <deque>

#include "exchange/model/error.h"
#include "exchange/model/interval.h"
#include "exchange/model/market_records.h"
#include "exchange/model/symbol.h"

namespace exchange::base {

// The receiver's answer to a record of a symbol without a kline cache.
inline const Error ErrKLineCacheMissing = Error::New("kline cache is not exist");

inline constexpr int kKLineMax = 1500;

struct KLineCache {
  exchange::Symbol Symbol;
  Duration Interval;
  int Max = kKLineMax;           // history length
  KLinePtr Latest;               // the newest period, or none
  std::deque<KLinePtr> History;  // earlier periods, newest first, at most Max

  // Merges a stream record. The running period sent again replaces Latest, a
  // new period pushes Latest into History. Records are immutable and shared
  // with monitors, so nothing published is ever changed in place.
  void Update(const KLinePtr& kline);
};

}  // namespace exchange::base
