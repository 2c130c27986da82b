// Tests of the base's metrics: the bounded operation label of REST calls and
// the lock-free latency histogram.
#include <gtest/gtest.h>

#include "exchange/base/base_metrics.h"

namespace exchange::base {
namespace {

TEST(RestOperation, IdentifiersInThePathAreFolded) {
  const struct {
    const char* method;
    const char* path;
    const char* want;
  } kCases[] = {
      {"GET", "/api/v3/order", "GET /api/v3/order"},
      {"POST", "/v1/order/42", "POST /v1/order/:id"},
      {"DELETE", "/v1/client/order/0123456789abcdef0123", "DELETE /v1/client/order/:id"},
      {"GET", "/v1/account?", "GET /v1/account"},
      {"GET", "/api/v5/public/instruments", "GET /api/v5/public/instruments"},
      {"GET", "", "GET "},
      {"GET", "/", "GET /"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RestOperation(c.method, c.path), c.want) << c.path;
  }
}

TEST(LatencyHistogram, CumulativeBucketsCountAndSum) {
  metrics::Histogram h;
  for (double seconds : {0.001, 0.005, 0.2, 0.3, 30.0}) h.Observe(seconds);
  metrics::Sample s = h.Read("x_seconds", "x", {});
  ASSERT_EQ(s.bounds.size(), metrics::Histogram::kBuckets);
  ASSERT_EQ(s.cumulative.size(), s.bounds.size());
  auto at = [&](double bound) {
    for (size_t i = 0; i < s.bounds.size(); ++i) {
      if (s.bounds[i] == bound) return s.cumulative[i];
    }
    return uint64_t{999};
  };
  EXPECT_EQ(at(0.005), 2u);  // a bound holds the values equal to it
  EXPECT_EQ(at(0.1), 2u);
  EXPECT_EQ(at(0.25), 3u);
  EXPECT_EQ(at(0.5), 4u);
  EXPECT_EQ(at(10), 4u);  // 30 s is past the last bound: only in the count
  EXPECT_EQ(s.count, 5u);
  EXPECT_NEAR(s.sum, 30.506, 1e-6);
}

}  // namespace
}  // namespace exchange::base
