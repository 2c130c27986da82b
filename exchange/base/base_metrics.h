// The connector base's metrics: orders and the server-time offset of each
// base, and the REST calls of every connector by exchange and operation.
//
// Threads: any. RestStatsFor takes a lock to find its entry (once per REST
// call, never per stream frame); the counters themselves are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "exchange/net/metrics.h"

namespace exchange::base {

class Base;

// Reports one base: its orders by exchange and, once measured, its
// server-time offset.
class BaseMetrics : public metrics::Source {
 public:
  explicit BaseMetrics(const Base& base);
  void Collect(metrics::Samples& out) const override;

 private:
  const Base& base_;
  const std::string wallet_;  // the base's number in the process, for the offset's label
  metrics::Registration registration_;
};

struct RestStats {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> failures{0};
  metrics::Histogram latency;
};

// The counters of one exchange's REST operation; entries live as long as
// the process.
RestStats& RestStatsFor(const std::string& exchange, const std::string& operation);

// The operation of a request: the method and path with identifiers (a
// segment of digits only, or of 16 characters or more with a digit) shown
// as ":id", so that the label stays bounded.
std::string RestOperation(const std::string& method, const std::string& path);

}  // namespace exchange::base
