// dYdX's hot paths: decoding order-book stream frames as the keeper does
// (a fresh value per frame, one simdjson walk), applying updates to the
// incremental book of 500 levels a side (alone, and with the 20-level
// projection the depth handler takes after each), and signing one order
// with its StarkEx signature. Items per second on one core and heap
// allocations per item.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/alloc_count.h"
#include "exchange/dydx/book.h"
#include "exchange/dydx/messages.h"
#include "exchange/dydx/stark_order.h"

namespace {

using exchange::Decimal;
using exchange::dydx::DepthCache;
using exchange::dydx::DepthCacheItem;
using exchange::dydx::DepthUpdate;

// The frame with the readable room after it that the keeper guarantees.
std::string Padded(std::string frame) {
  frame.reserve(frame.size() + exchange::kWsPayloadPadding);
  return frame;
}

std::string SnapshotFrame(int levels) {
  std::string asks, bids;
  for (int i = 0; i < levels; ++i) {
    if (i > 0) {
      asks += ',';
      bids += ',';
    }
    asks += R"({"price":")" + std::to_string(20001 + i) + R"(.5","size":"1.25","offset":")" +
            std::to_string(178000 + i) + "\"}";
    bids += R"({"price":")" + std::to_string(20000 - i) + R"(.5","size":"0.75","offset":")" +
            std::to_string(178000 + i) + "\"}";
  }
  return Padded(R"({"type":"subscribed","id":"BTC-USD","connection_id":"e2a6c717",)"
                R"("channel":"v3_orderbook","message_id":1,"contents":{"asks":[)" +
                asks + R"(],"bids":[)" + bids + "]}}");
}

std::string UpdateFrame() {
  return Padded(R"({"type":"channel_data","id":"BTC-USD","connection_id":"e2a6c717",)"
                R"("channel":"v3_orderbook","message_id":2,"contents":{"offset":"178263",)"
                R"("bids":[["20000.5","0.5"],["19990","0"]],"asks":[["20001.5","2.75"]]}})");
}

void Decode(benchmark::State& state, const std::string& frame) {
  std::string_view payload(frame);
  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto value = std::make_unique<exchange::dydx::BookEventValue>();
    exchange::Error err = value->Decode(payload);
    if (!err) err = value->Err;
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(value);
  }
  bench::ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

void BM_DydxSnapshotFrame100(benchmark::State& state) { Decode(state, SnapshotFrame(100)); }
BENCHMARK(BM_DydxSnapshotFrame100);

void BM_DydxUpdateFrame(benchmark::State& state) { Decode(state, UpdateFrame()); }
BENCHMARK(BM_DydxUpdateFrame);

// A book of 500 levels a side; each update changes one bid and one ask
// (every eighth one empties its levels, which a later update fills again).
void Apply(benchmark::State& state, bool project) {
  constexpr int kLevels = 500;
  std::vector<DepthCacheItem> bids, asks;
  for (int i = 0; i < kLevels; ++i) {
    bids.push_back({Decimal(20000 - i), Decimal(1), Decimal(1)});
    asks.push_back({Decimal(20001 + i), Decimal(1), Decimal(1)});
  }
  DepthCache book;
  book.Symbol = "BTC-USD";
  book.Reset(bids, asks);
  std::vector<DepthUpdate> updates;
  for (int i = 0; i < 1024; ++i) {
    Decimal size = i % 8 == 7 ? Decimal() : Decimal(i % 5 + 1, -1);
    updates.push_back({Decimal(), {{Decimal(20000 - (i * 37) % kLevels), size, Decimal()}},
                       {{Decimal(20001 + (i * 53) % kLevels), size, Decimal()}}});
  }
  int64_t offset = 2;
  size_t next = 0;
  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    DepthUpdate& u = updates[next++ % updates.size()];
    u.Offset = Decimal(offset++);
    book.Apply(u);
    if (project) {
      auto depth = std::make_shared<exchange::Depth>(book.ProjectDepth("dy-uc", 20));
      benchmark::DoNotOptimize(depth);
    }
  }
  bench::ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}

void BM_DydxBook500Apply(benchmark::State& state) { Apply(state, false); }
BENCHMARK(BM_DydxBook500Apply);

void BM_DydxBook500ApplyAndProject20(benchmark::State& state) { Apply(state, true); }
BENCHMARK(BM_DydxBook500ApplyAndProject20);

void BM_DydxOrderSignature(benchmark::State& state) {
  namespace stark = exchange::dydx::stark;
  stark::OrderSigner signer(*stark::CollateralAssetID(stark::kMainnet));
  stark::OrderParams params{.position_id = 12345,
                            .market = "ETH-USD",
                            .side = "BUY",
                            .size = "145.0005",
                            .price = "350.00067",
                            .limit_fee = "0.125",
                            .client_id = "",
                            .expiration = "2020-09-17T04:15:55.028Z"};
  const char* key = "58c7d5a90b1776bde86ebac077e053ed85b0f7164f53b080304a531947f46e3";
  (void)signer.SignHex(key, params);  // the curve's tables are built once, before timing
  int64_t n = 0;
  for (auto _ : state) {
    params.client_id = "order-" + std::to_string(n++);  // a new nonce, a new message
    auto signature = signer.SignHex(key, params);
    if (!signature.ok()) state.SkipWithError(signature.err().Message().c_str());
    benchmark::DoNotOptimize(signature);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DydxOrderSignature)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
