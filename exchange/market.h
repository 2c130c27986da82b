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
// A loader is looked up under its lock and called after the lock is released,
// so a slow exchange holds no market lock. The monitors registered with the
// connectors hold the market weakly, so connectors and market do not keep
// each other alive.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "exchange/model/interval.h"
#include "exchange/loaders.h"

namespace exchange {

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

  // Stores each present loader under the key (replacing an earlier one) and
  // registers the market as an all-symbols monitor of the candlestick, depth
  // and ticker loaders.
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

 private:
  Market(Duration notify_delay, Duration wait_timeout);

  template <class L>
  using LoaderMap = std::map<std::string, std::shared_ptr<L>>;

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
};

}  // namespace exchange
