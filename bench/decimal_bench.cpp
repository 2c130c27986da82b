// Decimal and record JSON costs on the market-data hot path. Each benchmark
// also reports heap allocations per operation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/alloc_count.h"
#include "exchange/model/decimal.h"
#include "exchange/model/market_records.h"

namespace {

using exchange::Decimal;

using bench::ReportAllocations;

void BM_Parse(benchmark::State& state) {
  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto d = Decimal::Parse("27123.45000000");
    benchmark::DoNotOptimize(d);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Parse);

void BM_Write(benchmark::State& state) {
  Decimal d = Decimal::MustParse("27123.45000000");
  uint64_t before = bench::Allocations();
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
  uint64_t before = bench::Allocations();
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
  uint64_t before = bench::Allocations();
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
