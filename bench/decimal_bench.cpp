// Decimal and record JSON costs on the market-data hot path. Each benchmark
// also reports heap allocations per operation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "exchange/decimal.h"
#include "exchange/market_records.h"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

// Counting replacements of the global allocation functions; GCC takes the
// malloc/free pair inside them for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using exchange::Decimal;

void ReportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                   benchmark::Counter::kAvgIterations);
}

void BM_Parse(benchmark::State& state) {
  uint64_t before = allocations.load();
  for (auto _ : state) {
    auto d = Decimal::Parse("27123.45000000");
    benchmark::DoNotOptimize(d);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Parse);

void BM_Write(benchmark::State& state) {
  Decimal d = Decimal::MustParse("27123.45000000");
  uint64_t before = allocations.load();
  for (auto _ : state) {
    std::string s = d.String();
    benchmark::DoNotOptimize(s);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Write);

void BM_MulRound8(benchmark::State& state) {
  Decimal a = Decimal::MustParse("27123.45000000");
  Decimal b = Decimal::MustParse("1.00012345");
  uint64_t before = allocations.load();
  for (auto _ : state) {
    Decimal r = (a * b).Round(8);
    benchmark::DoNotOptimize(r);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_MulRound8);

void BM_TickerJSONRoundTrip(benchmark::State& state) {
  exchange::Ticker t;
  t.Symbol = {"ba-sp", "BTCUSDT"};
  t.BidPrice = Decimal::MustParse("27123.45");
  t.BidQty = Decimal::MustParse("0.01234");
  t.AskPrice = Decimal::MustParse("27123.46");
  t.AskQty = Decimal::MustParse("1.5");
  t.ClosePrice = Decimal::MustParse("27123.45");
  t.CreateTime = exchange::FromUnixMilli(1700000000123);
  uint64_t before = allocations.load();
  for (auto _ : state) {
    std::string text = exchange::ToJSON(t);
    exchange::Ticker back;
    exchange::Error err = exchange::FromJSON(text, back);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(back);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_TickerJSONRoundTrip);

}  // namespace

BENCHMARK_MAIN();
