// The connector base's receiver on the market-data hot path: a ticker for a
// cached symbol with one symbol monitor and one all-symbols monitor. Reports
// heap allocations per record and checks that monitors get the very record
// object that was received (no copy).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "exchange/base/base.h"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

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

using namespace exchange;

class Hooks : public base::TickerLoader {
 public:
  Result<TickerMap> TickerListLatest(std::span<const Symbol>) override { return TickerMap(); }
  Error TickerSubscribe(bool, const std::string&, const Symbol&) override { return {}; }
};

// Counts calls and whether each got the record that was sent.
class Monitor : public TickerMonitor {
 public:
  explicit Monitor(const TickerPtr& sent) : sent_(sent.get()) {}
  Error OnTicker(std::span<const TickerPtr> tickers) override {
    ++calls;
    copies += tickers[0].get() != sent_;
    return {};
  }
  int64_t calls = 0;
  int64_t copies = 0;

 private:
  const Ticker* sent_;
};

void BM_ReceiveTicker(benchmark::State& state) {
  Hooks hooks;
  auto b = base::NewBase(Owner{0, 0, "ba-sp"});
  b->SetupTicker(&hooks, nullptr);
  b->SetTickerCached(true);
  Symbol symbol("ba-sp", "BTCUSDT");
  b->StartCacheTicker(symbol);
  auto ticker = std::make_shared<Ticker>();
  ticker->Symbol = symbol;
  ticker->BidPrice = Decimal::MustParse("43250.12");
  TickerPtr sent = ticker;
  auto mine = std::make_shared<Monitor>(sent);
  auto all = std::make_shared<Monitor>(sent);
  b->AddTickerMonitor(symbol, mine);
  b->AddTickerMonitor(SymbolAll, all);

  uint64_t before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b->ReceiveTicker(sent));
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                   benchmark::Counter::kAvgIterations);
  state.counters["copies"] = static_cast<double>(mine->copies + all->copies);
  if (mine->calls != state.iterations() || all->calls != state.iterations()) {
    state.SkipWithError("a monitor missed records");
  }
}
BENCHMARK(BM_ReceiveTicker);

}  // namespace

BENCHMARK_MAIN();
