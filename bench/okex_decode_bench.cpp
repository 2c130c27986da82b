// Decoding of OKEx's public stream frames as the keeper does it: a fresh
// value per frame, one simdjson walk straight into the records. Frames per
// second on one core and heap allocations per frame, for a "tickers" frame,
// a "books5" frame, a candle and the pong that answers a ping.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/alloc_count.h"
#include "exchange/okex/messages.h"

namespace {

// The frame with the readable room after it that the keeper guarantees.
std::string Padded(std::string frame) {
  frame.reserve(frame.size() + exchange::kWsPayloadPadding);
  return frame;
}

std::string TickerFrame() {
  return Padded(
      R"({"arg":{"channel":"tickers","instId":"BTC-USDT"},"data":[{"instType":"SPOT",)"
      R"("instId":"BTC-USDT","last":"9999.99","lastSz":"0.1","askPx":"9999.99","askSz":"11",)"
      R"("bidPx":"8888.88","bidSz":"5","open24h":"9000","high24h":"10000","low24h":"8888.88",)"
      R"("volCcy24h":"2222","vol24h":"2222","sodUtc0":"2222","sodUtc8":"2222",)"
      R"("ts":"1597026383085"}]})");
}

std::string BookFrame() {
  std::string asks, bids;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      asks += ',';
      bids += ',';
    }
    asks += "[\"" + std::to_string(8476 + i) + ".98\",\"" + std::to_string(415 + i) +
            "\",\"0\",\"13\"]";
    bids += "[\"" + std::to_string(8475 - i) + ".55\",\"" + std::to_string(12 + i) +
            "\",\"0\",\"1\"]";
  }
  return Padded(R"({"arg":{"channel":"books5","instId":"BTC-USDT"},"data":[{"asks":[)" + asks +
                R"(],"bids":[)" + bids + R"(],"instId":"BTC-USDT","ts":"1597026383085"}]})");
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

void BM_OKExTickerFrame(benchmark::State& state) {
  Decode<exchange::okex::TickerEventValue>(state, TickerFrame());
}
BENCHMARK(BM_OKExTickerFrame);

void BM_OKExBooks5Frame(benchmark::State& state) {
  Decode<exchange::okex::DepthEventValue>(state, BookFrame());
}
BENCHMARK(BM_OKExBooks5Frame);

void BM_OKExCandleFrame(benchmark::State& state) {
  Decode<exchange::okex::KLineEventValue>(
      state, Padded(R"({"arg":{"channel":"candle1m","instId":"BTC-USDT"},"data":[["1597026383085",)"
                    R"("8533.02","8553.74","8527.17","8548.26","45247","529.5858061","5.29","0"]]})"));
}
BENCHMARK(BM_OKExCandleFrame);

void BM_OKExPong(benchmark::State& state) {
  Decode<exchange::okex::DepthEventValue>(state, Padded("pong"));
}
BENCHMARK(BM_OKExPong);

}  // namespace

BENCHMARK_MAIN();
