// Decoding of Gate's public stream frames as the keeper does it: a fresh
// value per frame, one simdjson walk straight into the records. Frames per
// second on one core and heap allocations per frame, for a spot best bid and
// offer, a spot last price, a spot and a futures five-level book, a futures
// candle list and a subscription answer.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/alloc_count.h"
#include "exchange/gate/messages.h"

namespace {

// The frame with the readable room after it that the keeper guarantees.
std::string Padded(std::string frame) {
  frame.reserve(frame.size() + exchange::kWsPayloadPadding);
  return frame;
}

std::string SpotBook() {
  std::string asks, bids;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      asks += ',';
      bids += ',';
    }
    asks += "[\"" + std::to_string(19080 + i) + ".24\",\"0." + std::to_string(1 + i) + "\"]";
    bids += "[\"" + std::to_string(19079 - i) + ".55\",\"0.0" + std::to_string(195 + i) + "\"]";
  }
  return Padded(R"({"time":1606295412,"time_ms":1606295412213,"channel":"spot.order_book",)"
                R"("event":"update","result":{"t":1606295412123,"lastUpdateId":48791820,)"
                R"("s":"BTC_USDT","bids":[)" +
                bids + R"(],"asks":[)" + asks + R"(]}})");
}

std::string FuturesBook() {
  std::string asks, bids;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      asks += ',';
      bids += ',';
    }
    asks += R"({"p":")" + std::to_string(19080 + i) + R"(.2","s":)" + std::to_string(2245 + i) + "}";
    bids += R"({"p":")" + std::to_string(19079 - i) + R"(.5","s":)" + std::to_string(13 + i) + "}";
  }
  return Padded(R"({"channel":"futures.order_book","event":"all","time":1541500161,)"
                R"("time_ms":1541500161123,"error":null,"result":{"t":1541500161123,)"
                R"("contract":"BTC_USD","id":93973511,"asks":[)" +
                asks + R"(],"bids":[)" + bids + R"(]}})");
}

template <class Value>
void Decode(benchmark::State& state, const std::string& frame) {
  std::string_view payload(frame);
  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto value = std::make_unique<Value>();
    exchange::Error err = value->Decode(payload);
    if (!err) err = value->Head.Err;
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(value);
  }
  bench::ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

void BM_GateBookTickerFrame(benchmark::State& state) {
  Decode<exchange::gate::TickerEventValue>(
      state, Padded(R"({"time":1606293275,"time_ms":1606293275723,"channel":"spot.book_ticker",)"
                    R"("event":"update","result":{"t":1606293275123,"u":48733182,"s":"BTC_USDT",)"
                    R"("b":"19177.79","B":"0.0003341504","a":"19179.38","A":"0.09"}})"));
}
BENCHMARK(BM_GateBookTickerFrame);

void BM_GateTickerFrame(benchmark::State& state) {
  Decode<exchange::gate::TickerEventValue>(
      state, Padded(R"({"time":1669107766,"time_ms":1669107766406,"channel":"spot.tickers",)"
                    R"("event":"update","result":{"currency_pair":"BTC_USDT","last":"15743.4",)"
                    R"("lowest_ask":"15744.4","highest_bid":"15743.5","change_percentage":)"
                    R"("-1.8254","base_volume":"9110.473081735","quote_volume":)"
                    R"("145082083.2535","high_24h":"16280.9","low_24h":"15468.5"}})"));
}
BENCHMARK(BM_GateTickerFrame);

void BM_GateSpotBookFrame(benchmark::State& state) {
  Decode<exchange::gate::DepthEventValue>(state, SpotBook());
}
BENCHMARK(BM_GateSpotBookFrame);

void BM_GateFuturesBookFrame(benchmark::State& state) {
  Decode<exchange::gate::DepthEventValue>(state, FuturesBook());
}
BENCHMARK(BM_GateFuturesBookFrame);

void BM_GateFuturesCandleFrame(benchmark::State& state) {
  Decode<exchange::gate::KLineEventValue>(
      state, Padded(R"({"time":1542162490,"time_ms":1542162490123,"channel":)"
                    R"("futures.candlesticks","event":"update","error":null,"result":[{"t":)"
                    R"(1545129300,"v":27525555,"c":"95.4","h":"96.9","l":"89.5","o":"94.3",)"
                    R"("n":"1m_BTC_USD"}]})"));
}
BENCHMARK(BM_GateFuturesCandleFrame);

void BM_GateSubscribeAnswer(benchmark::State& state) {
  Decode<exchange::gate::DepthEventValue>(
      state, Padded(R"({"time":1606292218,"time_ms":1606292218231,"channel":"spot.order_book",)"
                    R"("event":"subscribe","result":{"status":"success"}})"));
}
BENCHMARK(BM_GateSubscribeAnswer);

}  // namespace

BENCHMARK_MAIN();
