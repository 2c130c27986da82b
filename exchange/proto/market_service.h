// The market service: market data of every bootstrapped exchange for the
// worker, answered by one MarketLoader (the market aggregator in the host).
//
// Server style, chosen by measurement (bench/monitor_scale.cpp,
// bench/grpc_write_floor.cpp): the unary rpcs are synchronous, because they
// may wait seconds on an exchange's REST interface and gRPC's synchronous
// pool grows a thread per waiting call instead of starving other threads;
// the three monitor streams are asynchronous calls completed by one thread
// of the service (async_stream.h), so a thousand open streams hold no thread
// each and a stream's chain of writes costs no thread hop per message.
//
// Threads: unary rpcs run on gRPC's synchronous pool; monitor handlers and
// write completions on the service's stream thread; records are converted
// (once per record, whatever the number of streams) and queued on the
// connectors' stream threads, which never wait for a client: a stream whose
// client falls behind conflates its queue by symbol. Each stream owns its
// monitor (see stream.h).
#pragma once

#include <cstddef>
#include <memory>

#include "exchange/loaders.h"
#include "exchange/proto/async_stream.h"
#include "exchange/proto/exchange.grpc.pb.h"

namespace exchange::proto {

using MarketService =
    pb::Market::WithAsyncMethod_MonitorTicker<pb::Market::WithAsyncMethod_MonitorKLine<
        pb::Market::WithAsyncMethod_MonitorDepth<pb::Market::Service>>>;

// Messages a market stream keeps behind its write in flight before it
// conflates.
inline constexpr size_t kMarketStreamQueue = 1024;

class MarketImpl final : public MarketService, public QueuedService {
 public:
  // Tests make the queue small.
  explicit MarketImpl(std::shared_ptr<MarketLoader> loader,
                      size_t monitor_queue = kMarketStreamQueue)
      : Loader(std::move(loader)), MonitorQueue(monitor_queue) {}

  const std::shared_ptr<MarketLoader> Loader;
  const size_t MonitorQueue;

  grpc::Status LoadSymbol(grpc::ServerContext* context, const pb::SymbolArg* request,
                          pb::SymbolInfo* reply) override;
  grpc::Status ListSymbol(grpc::ServerContext* context, const pb::SymbolArg* request,
                          pb::SymbolInfoList* reply) override;

  grpc::Status ListLatestTicker(grpc::ServerContext* context, const pb::TickerArg* request,
                                pb::TickerMap* reply) override;
  grpc::Status LoadLatestTicker(grpc::ServerContext* context, const pb::TickerArg* request,
                                pb::Ticker* reply) override;
  grpc::Status StartCacheTicker(grpc::ServerContext* context, const pb::TickerArg* request,
                                pb::Bool* reply) override;
  grpc::Status StopCacheTicker(grpc::ServerContext* context, const pb::TickerArg* request,
                               pb::Bool* reply) override;

  grpc::Status ListKLine(grpc::ServerContext* context, const pb::KLineArg* request,
                         pb::KLineList* reply) override;
  grpc::Status LoadKLine(grpc::ServerContext* context, const pb::KLineArg* request,
                         pb::KLine* reply) override;
  grpc::Status StartCacheKLine(grpc::ServerContext* context, const pb::KLineArg* request,
                               pb::Bool* reply) override;
  grpc::Status StopCacheKLine(grpc::ServerContext* context, const pb::KLineArg* request,
                              pb::Bool* reply) override;

  grpc::Status LoadLatestDepth(grpc::ServerContext* context, const pb::DepthArg* request,
                               pb::Depth* reply) override;
  grpc::Status StartCacheDepth(grpc::ServerContext* context, const pb::DepthArg* request,
                               pb::Bool* reply) override;
  grpc::Status StopCacheDepth(grpc::ServerContext* context, const pb::DepthArg* request,
                              pb::Bool* reply) override;

  // The monitor streams' queue and thread (see QueuedService).
  void AddQueue(grpc::ServerBuilder& builder) override;
  void Start() override;
  void Stop() override;

 private:
  StreamDriver driver_;
};

}  // namespace exchange::proto
