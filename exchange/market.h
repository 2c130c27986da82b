// Market: every connected exchange behind one MarketLoader.
//
// Each call names a symbol (or an exchange key) and is routed to the
// connector registered under that exchange key. The market also registers
// itself with each connector as a monitor of all symbols and keeps the latest
// candlestick, depth and ticker per symbol, sharing the connectors' record
// objects.
//
// Threads: routed calls come from the gRPC service's threads, monitor calls
// from the connectors' stream threads. Locks, each named by what it guards:
//   symbol_lock_  symbol_loaders_
//   kline_lock_   kline_loaders_, latest_klines_
//   depth_lock_   depth_loaders_, latest_depths_
//   ticker_lock_  ticker_loaders_, latest_tickers_
//   requests_lock_  requests_ (what workers asked of each connector)
//   add_lock_       serialises AddExchange
// A loader is looked up under its lock and called after the lock is released,
// so a slow exchange holds no family lock. Two locks are held across connector
// calls: add_lock_, which only AddExchange takes (its cache starts on a new
// connector included), and requests_lock_, across monitor registrations and
// removals, which touch only the connector's monitor lists (no I/O, no monitor
// callback), so that a registration and a replacement cannot interleave.
// Neither is taken on a stream thread. Lock order: add_lock_, requests_lock_,
// a family lock. The monitors registered with the connectors hold the market weakly, so
// connectors and market do not keep each other alive.
//
// The WebSocket clients and their push loop live in MarketWs (market_ws.h),
// made when first needed; the HTTP endpoints are registered by Handler
// (market_http.cpp).
//
// Replacing a connector: the caches the workers started through the market
// are started on the new connector first, then, under requests_lock_, the
// loaders are swapped and the workers' monitors move from the old connector
// to the new one. A replaced connector is released after every lock, never
// under one: its stream threads may be waiting for a family lock in OnTicker
// and the like, and releasing the last reference stops and joins them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exchange/loaders.h"
#include "exchange/model/interval.h"

namespace exchange {

class HttpMux;
class MarketWs;

class Market : public MarketLoader,
               public KLineMonitor,
               public DepthMonitor,
               public TickerMonitor,
               public std::enable_shared_from_this<Market> {
 public:
  // notify_delay: period of the WebSocket push; wait_timeout: how long a
  // WebSocket client may stay without a subscription.
  static std::shared_ptr<Market> New(Duration notify_delay, Duration wait_timeout);

  const Duration NotifyDelay;
  const Duration WaitTimeout;

  // Stores each present loader under the key and registers the market as an
  // all-symbols monitor of the candlestick, depth and ticker loaders. A loader
  // that replaces an earlier one takes over the caches started and the
  // monitors added through the market; the earlier one loses them and the
  // market's own monitors, and is left for the caller to stop.
  void AddExchange(const std::string& key, std::shared_ptr<SymbolLoader> symbols,
                   std::shared_ptr<KLineLoader> klines, std::shared_ptr<DepthLoader> depths,
                   std::shared_ptr<TickerLoader> tickers);

  Result<std::vector<SymbolInfoPtr>> ListSymbol(const std::string& ex) override;
  SymbolInfoPtr LoadSymbol(const Symbol& symbol) override;

  Result<std::vector<KLinePtr>> ListKLine(const Symbol& symbol, Duration interval,
                                          int limit) override;
  Result<KLinePtr> LoadKLine(const Symbol& symbol, Duration interval) override;
  Error StartCacheKLine(const Symbol& symbol, Duration interval) override;
  Error StopCacheKLine(const Symbol& symbol, Duration interval) override;
  Error AddKLineMonitor(const Symbol& symbol, Duration interval, KLineMonitorPtr m) override;
  Error RemoveKLineMonitor(const Symbol& symbol, Duration interval, KLineMonitorPtr m) override;

  Result<DepthPtr> LoadLatestDepth(const Symbol& symbol) override;
  Error StartCacheDepth(const Symbol& symbol) override;
  Error StopCacheDepth(const Symbol& symbol) override;
  Error AddDepthMonitor(const Symbol& symbol, DepthMonitorPtr m) override;
  Error RemoveDepthMonitor(const Symbol& symbol, DepthMonitorPtr m) override;

  // Groups the symbols by exchange; an unknown exchange fails the whole call,
  // a failing connector only drops its own group.
  Result<TickerMap> ListLatestTicker(std::span<const Symbol> symbols) override;
  Result<TickerPtr> LoadLatestTicker(const Symbol& symbol) override;
  Error StartCacheTicker(const Symbol& symbol) override;
  Error StopCacheTicker(const Symbol& symbol) override;
  Error AddTickerMonitor(const Symbol& symbol, TickerMonitorPtr m) override;
  Error RemoveTickerMonitor(const Symbol& symbol, TickerMonitorPtr m) override;

  // Keep the latest record per symbol (and per interval text for candles).
  Error OnKLine(std::span<const KLinePtr> klines) override;
  Error OnDepth(std::span<const DepthPtr> depths) override;
  Error OnTicker(std::span<const TickerPtr> tickers) override;

  // Copies of the latest maps, keyed by symbol text (then interval text).
  std::map<std::string, std::map<std::string, KLinePtr>> LatestKLines() const;
  std::map<std::string, DepthPtr> LatestDepths() const;
  TickerMap LatestTickers() const;
  // One latest record by symbol text (and interval text), or none.
  KLinePtr LatestKLine(const std::string& symbol, const std::string& interval) const;
  DepthPtr LatestDepth(const std::string& symbol) const;
  TickerPtr LatestTicker(const std::string& symbol) const;

  // Registers the query endpoints and the WebSocket endpoint "/market/ws"
  // under the path prefix.
  void Handler(const std::string& prefix, HttpMux& mux);
  // Runs the WebSocket push loop, once per NotifyDelay, until Stop.
  void Start();
  void Stop();
  MarketWs& Ws();

 private:
  Market(Duration notify_delay, Duration wait_timeout);

  template <class L>
  using LoaderMap = std::map<std::string, std::shared_ptr<L>>;

  // What workers asked of one exchange's connector through the market.
  struct Requests {
    std::vector<std::pair<Symbol, TickerMonitorPtr>> ticker_monitors;
    std::vector<std::tuple<Symbol, Duration, KLineMonitorPtr>> kline_monitors;
    std::vector<std::pair<Symbol, DepthMonitorPtr>> depth_monitors;
    std::vector<Symbol> ticker_caches;
    std::vector<std::pair<Symbol, Duration>> kline_caches;
    std::vector<Symbol> depth_caches;
  };
  // The loaders an exchange is being given.
  struct Loaders {
    std::shared_ptr<KLineLoader> klines;
    std::shared_ptr<DepthLoader> depths;
    std::shared_ptr<TickerLoader> tickers;
  };

  Requests RequestsOf(const std::string& key) const;
  // Caches of `a` that `b` lacks; no monitors.
  static Requests CachesOnlyIn(const Requests& a, const Requests& b);
  // Starts, on the loaders that replace others, the caches of `start`, and
  // stops those of `stop`; failures are logged, not returned.
  void SyncCaches(const std::string& key, const Loaders& fresh, const Requests& start,
                  const Requests& stop);
  // Moves the workers' monitors of the key from `old` to `fresh` (each
  // family whose loader changed); requests_lock_ held.
  void MoveMonitorsLocked(const std::string& key, const Loaders& old, const Loaders& fresh);

  std::shared_ptr<KLineLoader> KLineLoaderOf(const std::string& key) const;
  std::shared_ptr<DepthLoader> DepthLoaderOf(const std::string& key) const;
  std::shared_ptr<TickerLoader> TickerLoaderOf(const std::string& key) const;

  // Forwarding monitors registered with the connectors.
  KLineMonitorPtr kline_monitor_;
  DepthMonitorPtr depth_monitor_;
  TickerMonitorPtr ticker_monitor_;

  mutable std::shared_mutex symbol_lock_;
  LoaderMap<SymbolLoader> symbol_loaders_;

  mutable std::shared_mutex kline_lock_;
  LoaderMap<KLineLoader> kline_loaders_;
  std::map<std::string, std::map<std::string, KLinePtr>> latest_klines_;

  mutable std::shared_mutex depth_lock_;
  LoaderMap<DepthLoader> depth_loaders_;
  std::map<std::string, DepthPtr> latest_depths_;

  mutable std::shared_mutex ticker_lock_;
  LoaderMap<TickerLoader> ticker_loaders_;
  TickerMap latest_tickers_;

  mutable std::mutex requests_lock_;
  std::map<std::string, Requests> requests_;

  std::mutex add_lock_;

  std::mutex ws_lock_;  // guards the making of ws_
  // Last, so that the push loop ends before the maps it reads go.
  std::shared_ptr<MarketWs> ws_;
};

}  // namespace exchange
