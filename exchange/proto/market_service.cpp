// The market service's rpcs: parse, call the loader, convert back.
#include "exchange/proto/market_service.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "exchange/proto/convert.h"
#include "exchange/proto/message_pool.h"
#include "exchange/proto/stream.h"
#include "log/format.h"

namespace exchange::proto {
namespace {

grpc::Status Unknown(const std::string& text) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, text);
}

// Cache starts and stops: a loader without that cache answers ok false.
grpc::Status CacheAnswer(const Error& err, pb::Bool* reply, std::string_view fail_text,
                         logging::FormatWithLocation log_text,
                         const google::protobuf::Message& request) {
  if (err.Is(ErrNotSupported)) {
    reply->set_ok(false);
    return grpc::Status::OK;
  }
  if (err) {
    ErrorLogf(log_text, RequestJSON(request), err);
    return Unknown(logging::Sprintf(fail_text, err));
  }
  reply->set_ok(true);
  return grpc::Status::OK;
}

// Market streams conflate by symbol; k-lines by symbol, interval and open
// time, so a finished period is never replaced by the next one.
std::string TickerKey(const pb::Ticker& m) { return m.symbol(); }
std::string DepthKey(const pb::Depth& m) { return m.symbol(); }
std::string KLineKey(const pb::KLine& m) {
  return m.symbol() + '|' + m.interval() + '|' + std::to_string(m.starttime());
}

template <class Msg>
typename StreamState<Msg>::Options MarketOptions(size_t limit,
                                                 typename StreamQueue<Msg>::KeyOf key,
                                                 const char* kind, const Symbol& symbol) {
  return {.limit = limit,
          .conflate = key,
          .overflow = {},
          .counters = StreamCountersFor(kind, symbol.Ex)};
}

// The base calls every monitor of a fan-out in turn, on one connector thread,
// with the same record: the first stream converts it and the others share the
// message. Holding the record keeps its address from being reused by another.
template <class Msg, class Record>
std::shared_ptr<const Msg> Converted(const std::shared_ptr<const Record>& record) {
  thread_local std::shared_ptr<const Record> last_record;
  thread_local std::shared_ptr<const Msg> last_message;
  if (record != last_record) {
    auto message = MessagePool<Msg>::Shared().Take();
    ToProto(*record, message.get());
    last_message = std::move(message);
    last_record = record;
  }
  return last_message;
}

// A monitor queues the first record of each call on its stream; the stream is
// held weakly so that a monitor still listed by a connector after its stream
// ended only fails its sends.
template <class Msg, class Record>
Error SendFirst(const std::weak_ptr<StreamState<Msg>>& weak,
                std::span<const std::shared_ptr<const Record>> records) {
  if (records.empty() || !records.front()) return {};
  auto stream = weak.lock();
  if (!stream) return ErrStreamClosed;
  return stream->Send(Converted<Msg>(records.front()));
}

// The close line of a market stream, with what its client missed.
void LogClose(std::string_view rpc, const std::string& arg, const std::string& peer,
              const StreamStats& stats) {
  Infof("MarketImpl %v(%v) of %v is closed: %v sent, %v conflated, %v dropped", rpc, arg, peer,
        stats.sent, stats.conflated, stats.dropped);
}

}  // namespace

grpc::Status MarketImpl::LoadSymbol(grpc::ServerContext*, const pb::SymbolArg* request,
                                    pb::SymbolInfo* reply) {
  SymbolInfoPtr info = Loader->LoadSymbol(SymbolFromText(request->symbol()));
  if (!info) {
    ErrorLogf("MarketImpl load symbol fail with %v", ErrNotFound);
    return Unknown(logging::Sprintf("LoadSymbol Fail:%v", ErrNotFound));
  }
  ToProto(*info, reply);
  return grpc::Status::OK;
}

grpc::Status MarketImpl::ListSymbol(grpc::ServerContext*, const pb::SymbolArg* request,
                                    pb::SymbolInfoList* reply) {
  auto infos = Loader->ListSymbol(request->exchange());
  if (!infos.ok()) {
    ErrorLogf("MarketImpl list symbol fail with %v", infos.err());
    return Unknown(logging::Sprintf("ListSymbol Fail:%v", infos.err()));
  }
  for (const SymbolInfoPtr& info : *infos) {
    if (info) ToProto(*info, reply->add_symbols());
  }
  return grpc::Status::OK;
}

grpc::Status MarketImpl::ListLatestTicker(grpc::ServerContext*, const pb::TickerArg* request,
                                          pb::TickerMap* reply) {
  std::vector<Symbol> symbols;
  symbols.reserve(request->symbols_size());
  for (const std::string& text : request->symbols()) symbols.push_back(SymbolFromText(text));
  auto tickers = Loader->ListLatestTicker(symbols);
  if (!tickers.ok()) {
    ErrorLogf("ListLatestTicker list latest ticker by %v fail with %v", RequestJSON(*request),
              tickers.err());
    return Unknown(logging::Sprintf("ListLatestTicker Fail:%v", tickers.err()));
  }
  auto& out = *reply->mutable_tickers();
  for (const auto& [key, ticker] : *tickers) {
    if (!ticker) continue;
    pb::Ticker message;
    ToProto(*ticker, &message);
    std::string symbol = message.symbol();
    out[symbol] = std::move(message);
  }
  return grpc::Status::OK;
}

grpc::Status MarketImpl::LoadLatestTicker(grpc::ServerContext*, const pb::TickerArg* request,
                                          pb::Ticker* reply) {
  auto ticker = Loader->LoadLatestTicker(SymbolFromText(request->symbol()));
  if (!ticker.ok()) {
    ErrorLogf("LoadLatestTicker load latest ticker by %v fail with %v", RequestJSON(*request),
              ticker.err());
    return Unknown(logging::Sprintf("LoadLatestTicker Fail:%v", ticker.err()));
  }
  if (*ticker) ToProto(**ticker, reply);
  return grpc::Status::OK;
}

grpc::Status MarketImpl::StartCacheTicker(grpc::ServerContext*, const pb::TickerArg* request,
                                          pb::Bool* reply) {
  Error err = Loader->StartCacheTicker(SymbolFromText(request->symbol()));
  return CacheAnswer(err, reply, "StartCacheTicker Fail:%v",
                     "StartCacheTicker start cache ticker by %v fail with %v", *request);
}

grpc::Status MarketImpl::StopCacheTicker(grpc::ServerContext*, const pb::TickerArg* request,
                                         pb::Bool* reply) {
  Error err = Loader->StopCacheTicker(SymbolFromText(request->symbol()));
  return CacheAnswer(err, reply, "StopCacheTicker Fail:%v",
                     "StopCacheTicker stop cache ticker by %v fail with %v", *request);
}

grpc::Status MarketImpl::ListKLine(grpc::ServerContext*, const pb::KLineArg* request,
                                   pb::KLineList* reply) {
  auto interval = IntervalFromText(request->interval());
  if (!interval.ok()) {
    ErrorLogf("ListKLine parse duration by %v fail with %v", request->interval(), interval.err());
    return Unknown(logging::Sprintf("ListKLine Fail:%v", interval.err()));
  }
  auto klines = Loader->ListKLine(SymbolFromText(request->symbol()), *interval, request->limit());
  if (!klines.ok()) {
    ErrorLogf("ListKLine list kline by %v fail with %v", RequestJSON(*request), klines.err());
    return Unknown(logging::Sprintf("ListKLine Fail:%v", klines.err()));
  }
  for (const KLinePtr& kline : *klines) {
    if (kline) ToProto(*kline, reply->add_klines());
  }
  return grpc::Status::OK;
}

grpc::Status MarketImpl::LoadKLine(grpc::ServerContext*, const pb::KLineArg* request,
                                   pb::KLine* reply) {
  auto interval = IntervalFromText(request->interval());
  if (!interval.ok()) {
    ErrorLogf("LoadKLine parse duration by %v fail with %v", request->interval(), interval.err());
    return Unknown(logging::Sprintf("LoadKLine Fail:%v", interval.err()));
  }
  auto kline = Loader->LoadKLine(SymbolFromText(request->symbol()), *interval);
  if (!kline.ok()) {
    ErrorLogf("LoadKLine load kline by %v fail with %v", RequestJSON(*request), kline.err());
    return Unknown(logging::Sprintf("LoadKLine Fail:%v", kline.err()));
  }
  if (*kline) ToProto(**kline, reply);
  return grpc::Status::OK;
}

grpc::Status MarketImpl::StartCacheKLine(grpc::ServerContext*, const pb::KLineArg* request,
                                         pb::Bool* reply) {
  auto interval = IntervalFromText(request->interval());
  if (!interval.ok()) {
    ErrorLogf("StartCacheKLine parse duration by %v fail with %v", request->interval(),
              interval.err());
    return Unknown(logging::Sprintf("StartCacheKLine Fail:%v", interval.err()));
  }
  Error err = Loader->StartCacheKLine(SymbolFromText(request->symbol()), *interval);
  return CacheAnswer(err, reply, "StartCacheKLine Fail:%v",
                     "StartCacheKLine start cache kline by %v fail with %v", *request);
}

grpc::Status MarketImpl::StopCacheKLine(grpc::ServerContext*, const pb::KLineArg* request,
                                        pb::Bool* reply) {
  auto interval = IntervalFromText(request->interval());
  if (!interval.ok()) {
    ErrorLogf("StopCacheKLine parse duration by %v fail with %v", request->interval(),
              interval.err());
    return Unknown(logging::Sprintf("StopCacheKLine Fail:%v", interval.err()));
  }
  Error err = Loader->StopCacheKLine(SymbolFromText(request->symbol()), *interval);
  return CacheAnswer(err, reply, "StopCacheKLine Fail:%v",
                     "StopCacheKLine stop cache kline by %v fail with %v", *request);
}

grpc::Status MarketImpl::LoadLatestDepth(grpc::ServerContext*, const pb::DepthArg* request,
                                         pb::Depth* reply) {
  auto depth = Loader->LoadLatestDepth(SymbolFromText(request->symbol()));
  if (depth.err().Is(ErrNotFound)) return grpc::Status::OK;
  if (!depth.ok()) {
    ErrorLogf("LoadLatestDepth load latest depth by %v fail with %v", RequestJSON(*request),
              depth.err());
    return Unknown(logging::Sprintf("LoadLatestDepth Fail:%v", depth.err()));
  }
  if (*depth) ToProto(**depth, reply);
  return grpc::Status::OK;
}

grpc::Status MarketImpl::StartCacheDepth(grpc::ServerContext*, const pb::DepthArg* request,
                                         pb::Bool* reply) {
  Error err = Loader->StartCacheDepth(SymbolFromText(request->symbol()));
  return CacheAnswer(err, reply, "StartCacheDepth Fail:%v",
                     "StartCacheDepth start cache depth by %v fail with %v", *request);
}

grpc::Status MarketImpl::StopCacheDepth(grpc::ServerContext*, const pb::DepthArg* request,
                                        pb::Bool* reply) {
  Error err = Loader->StopCacheDepth(SymbolFromText(request->symbol()));
  return CacheAnswer(err, reply, "StopCacheDepth Fail:%v",
                     "StopCacheDepth stop cache depth by %v fail with %v", *request);
}

void MarketImpl::AddQueue(grpc::ServerBuilder& builder) { driver_.AddQueue(builder); }

void MarketImpl::Stop() { driver_.Stop(); }

namespace {

// Takes the calls of one monitor method on the service's queue.
template <class Msg, class Arg, class Service>
void ListenMonitor(std::type_identity_t<Service>* service,
                   void (Service::*request)(grpc::ServerContext*, Arg*,
                                            grpc::ServerAsyncWriter<Msg>*, grpc::CompletionQueue*,
                                            grpc::ServerCompletionQueue*, void*),
                   typename AsyncStream<Msg, Arg>::Open open, StreamDriver& driver) {
  using Stream = AsyncStream<Msg, Arg>;
  auto take = [service, request](grpc::ServerContext* context, Arg* arg,
                                 grpc::ServerAsyncWriter<Msg>* writer,
                                 grpc::ServerCompletionQueue* queue, void* tag) {
    (service->*request)(context, arg, writer, queue, queue, tag);
  };
  Stream::Listen(std::make_shared<const typename Stream::Method>(
      typename Stream::Method{std::move(take), std::move(open), &driver}));
}

// A market stream fed by one monitor: `add` registers the monitor with the
// loader and `remove` takes it away when the stream closes. A registration
// that fails (an exchange without a connector) is not an error: the stream
// stays open and carries nothing until the client leaves.
template <class Msg, class MonitorF>
std::shared_ptr<StreamState<Msg>> OpenMonitored(
    StreamWriter<Msg>* writer, const typename StreamState<Msg>::Options& options,
    const std::function<void(const std::shared_ptr<MonitorF>&)>& add,
    std::function<void(const std::shared_ptr<MonitorF>&)> remove, const char* rpc,
    std::string arg, std::string peer) {
  auto stream = StreamState<Msg>::OpenOn(writer, options);
  std::weak_ptr<StreamState<Msg>> weak = stream;
  auto monitor =
      std::make_shared<MonitorF>([weak](auto records) { return SendFirst(weak, records); });
  stream->OnClose([remove = std::move(remove), monitor, rpc, arg = std::move(arg),
                   peer = std::move(peer)](const StreamStats& stats) {
    remove(monitor);
    LogClose(rpc, arg, peer, stats);
  });
  add(monitor);
  return stream;
}

// The opening of a stream whose monitor the loader keys by symbol alone
// (tickers, depths): `add` and `remove` are the loader's calls for it.
template <class Msg, class Arg, class MonitorF, class Loader, class MonitorPtr>
typename AsyncStream<Msg, Arg>::Open BySymbol(const MarketImpl& service,
                                              Error (Loader::*add)(const Symbol&, MonitorPtr),
                                              Error (Loader::*remove)(const Symbol&, MonitorPtr),
                                              typename StreamQueue<Msg>::KeyOf key,
                                              const char* kind, const char* rpc) {
  return [&service, add, remove, key, kind, rpc](const Arg& request, const std::string& peer,
                                                  StreamWriter<Msg>* writer) {
    using Monitor = std::shared_ptr<MonitorF>;
    Symbol symbol = SymbolFromText(request.symbol());
    auto stream = OpenMonitored<Msg, MonitorF>(
        writer, MarketOptions<Msg>(service.MonitorQueue, key, kind, symbol),
        [&](const Monitor& m) { (void)std::invoke(add, *service.Loader, symbol, m); },
        [loader = service.Loader, symbol, remove](const Monitor& m) {
          (void)std::invoke(remove, *loader, symbol, m);
        },
        rpc, symbol.String(), peer);
    return typename AsyncStream<Msg, Arg>::Opened{std::move(stream), grpc::Status::OK};
  };
}

}  // namespace

void MarketImpl::Start() {
  driver_.Start();

  ListenMonitor<pb::Ticker, pb::TickerArg>(
      this, &MarketService::RequestMonitorTicker,
      BySymbol<pb::Ticker, pb::TickerArg, TickerMonitorF>(
          *this, &MarketLoader::AddTickerMonitor, &MarketLoader::RemoveTickerMonitor, &TickerKey,
          "ticker", "MonitorTicker"),
      driver_);

  ListenMonitor<pb::Depth, pb::DepthArg>(
      this, &MarketService::RequestMonitorDepth,
      BySymbol<pb::Depth, pb::DepthArg, DepthMonitorF>(
          *this, &MarketLoader::AddDepthMonitor, &MarketLoader::RemoveDepthMonitor, &DepthKey,
          "depth", "MonitorDepth"),
      driver_);

  // K-lines are keyed by symbol and interval, and a bad interval ends the
  // call at once.
  using KLineStream = AsyncStream<pb::KLine, pb::KLineArg>;
  ListenMonitor<pb::KLine, pb::KLineArg>(
      this, &MarketService::RequestMonitorKLine,
      [this](const pb::KLineArg& request, const std::string& peer, auto* writer) {
        auto interval = IntervalFromText(request.interval());
        if (!interval.ok()) return KLineStream::Opened{nullptr, Unknown(interval.err().Message())};
        Symbol symbol = SymbolFromText(request.symbol());
        using Monitor = std::shared_ptr<KLineMonitorF>;
        auto stream = OpenMonitored<pb::KLine, KLineMonitorF>(
            writer, MarketOptions<pb::KLine>(MonitorQueue, &KLineKey, "kline", symbol),
            [&](const Monitor& m) { (void)Loader->AddKLineMonitor(symbol, *interval, m); },
            [loader = Loader, symbol, interval = *interval](const Monitor& m) {
              (void)loader->RemoveKLineMonitor(symbol, interval, m);
            },
            "MonitorKLine", symbol.String() + " " + request.interval(), peer);
        return KLineStream::Opened{std::move(stream), grpc::Status::OK};
      },
      driver_);
}

}  // namespace exchange::proto
