// The connector base's receiver on the market-data hot path: a ticker for a
// cached symbol with one symbol monitor and one all-symbols monitor. Reports
// heap allocations per record and checks that monitors get the very record
// object that was received (no copy).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/alloc_count.h"
#include "exchange/base/base.h"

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
  auto ticker = std::make_shared<Ticker>();
  ticker->Symbol = symbol;
  ticker->BidPrice = Decimal::MustParse("43250.12");
  TickerPtr sent = ticker;
  auto mine = std::make_shared<Monitor>(sent);
  auto all = std::make_shared<Monitor>(sent);
  Error err = b->StartCacheTicker(symbol);
  if (!err) err = b->AddTickerMonitor(symbol, mine);
  if (!err) err = b->AddTickerMonitor(SymbolAll, all);
  if (err) return state.SkipWithError(err.Message().c_str());

  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b->ReceiveTicker(sent));
  }
  bench::ReportAllocations(state, before);
  state.counters["copies"] = static_cast<double>(mine->copies + all->copies);
  if (mine->calls != state.iterations() || all->calls != state.iterations()) {
    state.SkipWithError("a monitor missed records");
  }
}
BENCHMARK(BM_ReceiveTicker);

}  // namespace

BENCHMARK_MAIN();
