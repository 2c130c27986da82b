// Allocations per operation for benchmarks of the hot path; a benchmark that
// uses it links testkit_alloc_count.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "testkit/alloc_count.h"

namespace bench {

using testkit::Allocations;

// Sets the "allocs/op" counter: allocations since `before`, per iteration.
inline void ReportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(Allocations() - before),
                                                   benchmark::Counter::kAvgIterations);
}

}  // namespace bench
