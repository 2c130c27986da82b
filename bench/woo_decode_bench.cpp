// Decoding of WOO's public stream frames as the keeper does it: a fresh
// value per frame, one simdjson walk straight into the record. Frames per
// second on one core and heap allocations per frame, for the best bid and
// offer ("@bbo") and for a whole 100-level order book ("@orderbook"), and
// for the answer to a subscription that is recognised and skipped.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/alloc_count.h"
#include "exchange/woo/messages.h"

namespace {

// The frame with the readable room after it that the keeper guarantees.
std::string Padded(std::string frame) {
  frame.reserve(frame.size() + exchange::kWsPayloadPadding);
  return frame;
}

std::string BboFrame() {
  return Padded(
      R"({"topic":"SPOT_BTC_USDT@bbo","ts":1618822376000,"data":{"symbol":"SPOT_BTC_USDT",)"
      R"("ask":41337.65,"askSize":0.5,"bid":41337.64,"bidSize":0.2}})");
}

std::string BookFrame(int levels) {
  std::string asks, bids;
  for (int i = 0; i < levels; ++i) {
    if (i > 0) {
      asks += ',';
      bids += ',';
    }
    asks += "[" + std::to_string(56749 + i) + ".15," + std::to_string(i % 7 + 1) + ".92864]";
    bids += "[" + std::to_string(56745 - i) + ".2," + std::to_string(i % 5 + 1) + ".03895025]";
  }
  return Padded(R"({"topic":"SPOT_BTC_USDT@orderbook","ts":1614152140945,"data":{"symbol":)"
                R"("SPOT_BTC_USDT","asks":[)" +
                asks + R"(],"bids":[)" + bids + "]}}");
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

void BM_WooTickerFrame(benchmark::State& state) {
  Decode<exchange::woo::TickerEventValue>(state, BboFrame());
}
BENCHMARK(BM_WooTickerFrame);

void BM_WooDepthFrame100(benchmark::State& state) {
  Decode<exchange::woo::DepthEventValue>(state, BookFrame(100));
}
BENCHMARK(BM_WooDepthFrame100);

void BM_WooSubscribeAnswer(benchmark::State& state) {
  Decode<exchange::woo::TickerEventValue>(
      state, Padded(R"({"id":"0b5e2f33-4a8c-4f51-9c43-3f7a1b2c9d10","event":"subscribe",)"
                    R"("success":true,"ts":1609924478533,"data":"SPOT_BTC_USDT@bbo"})"));
}
BENCHMARK(BM_WooSubscribeAnswer);

}  // namespace

BENCHMARK_MAIN();
