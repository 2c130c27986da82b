// Decoding of Huobi's public stream frames as the keeper does it: a fresh
// value per frame, the gzip frame inflated into the read thread's reused
// buffer, then one simdjson walk straight into the records. Frames per
// second on one core and heap allocations per frame, for a spot ticker, a
// contract best bid and offer, order books of 20 and 150 levels a side, a
// candle and the server's ping.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "bench/alloc_count.h"
#include "exchange/huobi/messages.h"

namespace {

// The gzip compression of a text, padded as the keeper's buffer is.
std::string Gzipped(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  out.reserve(out.size() + exchange::kWsPayloadPadding);
  return out;
}

std::string BookFrame(int levels) {
  std::string asks, bids;
  for (int i = 0; i < levels; ++i) {
    if (i > 0) {
      asks += ',';
      bids += ',';
    }
    asks += "[" + std::to_string(20001 + i) + ".5," + std::to_string(i % 7) + ".0123]";
    bids += "[" + std::to_string(20000 - i) + ".25," + std::to_string(i % 5) + ".4567]";
  }
  return Gzipped(R"({"ch":"market.btcusdt.depth.step0","ts":1630046563413,"tick":{"bids":[)" +
                 bids + R"(],"asks":[)" + asks +
                 R"(],"version":137180543963,"ts":1630046563411}})");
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

void BM_HuobiSpotTicker(benchmark::State& state) {
  Decode<exchange::huobi::SpotTickerRaw>(
      state, Gzipped(R"({"ch":"market.btcusdt.ticker","ts":1630046563406,"tick":{"open":48711.95,)"
                     R"("high":49522.16,"low":46850.0,"close":47240.0,"amount":12195.05,)"
                     R"("vol":5.89e8,"count":478436,"bid":47239.99,"bidSize":0.3416,)"
                     R"("ask":47240.0,"askSize":0.0286,"lastPrice":47240.0,"lastSize":0.0011}})"));
}
BENCHMARK(BM_HuobiSpotTicker);

void BM_HuobiSwapBbo(benchmark::State& state) {
  Decode<exchange::huobi::SwapTickerMessageResponse>(
      state, Gzipped(R"({"ch":"market.BTC-USDT.bbo","ts":1630046563413,"tick":{)"
                     R"("mrid":45530498787,"id":1630046563,"bid":[47238.9,1274],)"
                     R"("ask":[47239,2],"ts":1630046563411,"version":45530498787,)"
                     R"("ch":"market.BTC-USDT.bbo"}})"));
}
BENCHMARK(BM_HuobiSwapBbo);

void BM_HuobiDepth20(benchmark::State& state) {
  Decode<exchange::huobi::DepthRaw>(state, BookFrame(20));
}
BENCHMARK(BM_HuobiDepth20);

void BM_HuobiDepth150(benchmark::State& state) {
  Decode<exchange::huobi::DepthRaw>(state, BookFrame(150));
}
BENCHMARK(BM_HuobiDepth150);

void BM_HuobiKLine(benchmark::State& state) {
  Decode<exchange::huobi::KLineRaw>(
      state, Gzipped(R"({"ch":"market.btcusdt.kline.1min","ts":1630046563406,"tick":{)"
                     R"("id":1630046520,"open":47221.43,"close":47240.0,"low":47221.43,)"
                     R"("high":47252.69,"amount":6.3526,"vol":300075.39,"count":276}})"));
}
BENCHMARK(BM_HuobiKLine);

void BM_HuobiPing(benchmark::State& state) {
  Decode<exchange::huobi::DepthRaw>(state, Gzipped(R"({"ping":1630046563406})"));
}
BENCHMARK(BM_HuobiPing);

}  // namespace

BENCHMARK_MAIN();
