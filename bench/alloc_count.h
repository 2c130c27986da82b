// Heap allocations counted by replacing the global allocation functions, so
// benchmarks of the hot path can report allocations per operation. Link
// alloc_count.cpp into a benchmark to use it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace bench {

// Allocations made by this process so far.
uint64_t Allocations();

// Sets the "allocs/op" counter: allocations since `before`, per iteration.
inline void ReportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(Allocations() - before),
                                                   benchmark::Counter::kAvgIterations);
}

}  // namespace bench
