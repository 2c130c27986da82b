// Decoding of FTX's stream frames as the keeper does it: a fresh value per
// frame, one simdjson walk straight into the records. Frames per second on
// one core and heap allocations per frame, for a "ticker" frame, an
// "orderbook" update, and the whole work of an update on a 100-level book:
// decode, apply, the CRC32 checksum over the top 100 levels of each side and
// the 10-level projection that goes to the base.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/alloc_count.h"
#include "exchange/ftx/book.h"
#include "exchange/ftx/messages.h"

namespace {

using exchange::Decimal;
using exchange::ftx::BookLevel;
using exchange::ftx::OrderBook;

// The frame with the readable room after it that the keeper guarantees.
std::string Padded(std::string frame) {
  frame.reserve(frame.size() + exchange::kWsPayloadPadding);
  return frame;
}

std::string TickerFrame() {
  return Padded(
      R"({"channel": "ticker", "market": "BTC-PERP", "type": "update", "data": {"bid": 20925.0, )"
      R"("ask": 20926.0, "bidSize": 1.8693, "askSize": 3.6708, "last": 20925.0, )"
      R"("time": 1657922998.8830926}})");
}

// An update of three levels a side, as FTX sends them many times a second.
std::string UpdateFrame() {
  return Padded(
      R"({"channel": "orderbook", "market": "BTC-PERP", "type": "update", "data": {"time": )"
      R"(1657922998.8830926, "checksum": 3019349215, "bids": [[20925.0, 16.3968], )"
      R"([20924.0, 0.0], [20919.0, 2.5]], "asks": [[20927.0, 2.6708], [20933.0, 0.0], )"
      R"([20941.0, 1.25]], "action": "update"}})");
}

template <class Value>
void Decode(benchmark::State& state, const std::string& frame) {
  std::string_view payload(frame);
  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto value = std::make_unique<Value>();
    exchange::Error err = value->Decode(payload);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(value);
  }
  bench::ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

void BM_FTXTickerFrame(benchmark::State& state) {
  Decode<exchange::ftx::TickerEventValue>(state, TickerFrame());
}
BENCHMARK(BM_FTXTickerFrame);

void BM_FTXDepthUpdateFrame(benchmark::State& state) {
  Decode<exchange::ftx::DepthEventValue>(state, UpdateFrame());
}
BENCHMARK(BM_FTXDepthUpdateFrame);

// Decode, apply to a 100-level book, checksum and project, per update.
void BM_FTXDepthUpdateApplied(benchmark::State& state) {
  std::vector<BookLevel> bids, asks;
  for (int i = 0; i < 100; ++i) {
    bids.push_back({Decimal(20925 - i), Decimal(1 + i % 7, -1) + Decimal(i % 3)});
    asks.push_back({Decimal(20926 + i), Decimal(2 + i % 5, -2) + Decimal(i % 4)});
  }
  OrderBook book;
  book.Replace(bids, asks);
  const exchange::Symbol symbol("fx-bc", "BTCUSD");
  std::string frame = UpdateFrame();
  std::string_view payload(frame);
  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto value = std::make_unique<exchange::ftx::DepthEventValue>();
    if (exchange::Error err = value->Decode(payload)) state.SkipWithError(err.Message().c_str());
    book.Apply(value->Bids, value->Asks);
    benchmark::DoNotOptimize(book.Checksum());
    benchmark::DoNotOptimize(book.Project(symbol));
  }
  bench::ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FTXDepthUpdateApplied);

}  // namespace

BENCHMARK_MAIN();
