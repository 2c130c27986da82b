// What the monitor streams to workers count, by stream kind and exchange:
// streams open, messages sent, conflated and dropped, and streams ended
// because a client that must lose nothing fell too far behind.
//
// A stream finds its counters once, when it opens; after that it only bumps
// relaxed atomics, under the stream's own lock that it holds anyway.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace exchange::proto {

struct StreamCounters {
  std::atomic<int64_t> open{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> conflated{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> overflowed{0};
};

// The counters of one stream kind ("ticker", "kline", "depth", "wallet")
// and exchange key (empty for a stream of every exchange); they live as
// long as the process; null when counting is off (metrics::Enabled). Past
// 256 pairs, a new pair's exchange is counted as "other".
StreamCounters* StreamCountersFor(const std::string& kind, const std::string& exchange);

}  // namespace exchange::proto
