// The contracts between market connectors and their users: monitors that
// receive pushed records, the loaders that answer and cache market data, and
// the start and stop contract.
//
// Records reach monitors as shared pointers to immutable records
// (TickerPtr, ...): one record object is shared by the connector's cache, the
// market aggregator and every monitor, never copied. Monitors are registered
// and removed by pointer identity.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exchange/model/error.h"
#include "exchange/model/interval.h"
#include "exchange/model/market_records.h"
#include "exchange/model/symbol.h"
#include "exchange/model/value_map.h"

namespace exchange {

// A monitor gets one or more records per call; its error is its own business.
class KLineMonitor {
 public:
  virtual ~KLineMonitor() = default;
  virtual Error OnKLine(std::span<const KLinePtr> klines) = 0;
};

class DepthMonitor {
 public:
  virtual ~DepthMonitor() = default;
  virtual Error OnDepth(std::span<const DepthPtr> depths) = 0;
};

class TickerMonitor {
 public:
  virtual ~TickerMonitor() = default;
  virtual Error OnTicker(std::span<const TickerPtr> tickers) = 0;
};

using KLineMonitorPtr = std::shared_ptr<KLineMonitor>;
using DepthMonitorPtr = std::shared_ptr<DepthMonitor>;
using TickerMonitorPtr = std::shared_ptr<TickerMonitor>;

// Function adapters: a plain function as a monitor.
class KLineMonitorF : public KLineMonitor {
 public:
  using Func = std::function<Error(std::span<const KLinePtr>)>;
  explicit KLineMonitorF(Func f) : f_(std::move(f)) {}
  Error OnKLine(std::span<const KLinePtr> klines) override { return f_(klines); }

 private:
  Func f_;
};

class DepthMonitorF : public DepthMonitor {
 public:
  using Func = std::function<Error(std::span<const DepthPtr>)>;
  explicit DepthMonitorF(Func f) : f_(std::move(f)) {}
  Error OnDepth(std::span<const DepthPtr> depths) override { return f_(depths); }

 private:
  Func f_;
};

class TickerMonitorF : public TickerMonitor {
 public:
  using Func = std::function<Error(std::span<const TickerPtr>)>;
  explicit TickerMonitorF(Func f) : f_(std::move(f)) {}
  Error OnTicker(std::span<const TickerPtr> tickers) override { return f_(tickers); }

 private:
  Func f_;
};

// A monitor registered under SymbolAll gets every symbol of the connector;
// for candlesticks the interval 0 stands for every interval.

class SymbolLoader {
 public:
  virtual ~SymbolLoader() = default;
  // Every market of the exchange.
  virtual Result<std::vector<SymbolInfoPtr>> ListSymbol(const std::string& ex) = 0;
  // Null when the market is unknown.
  virtual SymbolInfoPtr LoadSymbol(const Symbol& symbol) = 0;
};

class KLineLoader {
 public:
  virtual ~KLineLoader() = default;
  // Recent candles from the exchange, at most `limit`.
  virtual Result<std::vector<KLinePtr>> ListKLine(const Symbol& symbol, Duration interval,
                                                  int limit) = 0;
  // The latest candle of the connector's cache.
  virtual Result<KLinePtr> LoadKLine(const Symbol& symbol, Duration interval) = 0;
  virtual Error StartCacheKLine(const Symbol& symbol, Duration interval) = 0;
  virtual Error StopCacheKLine(const Symbol& symbol, Duration interval) = 0;
  virtual Error AddKLineMonitor(const Symbol& symbol, Duration interval,
                                KLineMonitorPtr monitor) = 0;
  virtual Error RemoveKLineMonitor(const Symbol& symbol, Duration interval,
                                   KLineMonitorPtr monitor) = 0;
};

class DepthLoader {
 public:
  virtual ~DepthLoader() = default;
  virtual Result<DepthPtr> LoadLatestDepth(const Symbol& symbol) = 0;
  virtual Error StartCacheDepth(const Symbol& symbol) = 0;
  virtual Error StopCacheDepth(const Symbol& symbol) = 0;
  virtual Error AddDepthMonitor(const Symbol& symbol, DepthMonitorPtr monitor) = 0;
  virtual Error RemoveDepthMonitor(const Symbol& symbol, DepthMonitorPtr monitor) = 0;
};

// Tickers keyed by the symbol's text form ("ba-sp.BTCUSDT").
using TickerMap = std::map<std::string, TickerPtr>;

class TickerLoader {
 public:
  virtual ~TickerLoader() = default;
  // Symbols without a ticker are absent from the map.
  virtual Result<TickerMap> ListLatestTicker(std::span<const Symbol> symbols) = 0;
  virtual Result<TickerPtr> LoadLatestTicker(const Symbol& symbol) = 0;
  virtual Error StartCacheTicker(const Symbol& symbol) = 0;
  virtual Error StopCacheTicker(const Symbol& symbol) = 0;
  virtual Error AddTickerMonitor(const Symbol& symbol, TickerMonitorPtr monitor) = 0;
  virtual Error RemoveTickerMonitor(const Symbol& symbol, TickerMonitorPtr monitor) = 0;
};

// What a market connector offers as a whole.
class MarketLoader : public SymbolLoader,
                     public KLineLoader,
                     public DepthLoader,
                     public TickerLoader {};

// Started by the bootstrap (markets) and the wallet service (wallets); a
// market connector made by a factory is started through a cast to Startable.
class Startable {
 public:
  virtual ~Startable() = default;
  virtual Error Start(const ValueMap& options) = 0;
  virtual Error Stop(const ValueMap& options) = 0;
  virtual Error Wait(const ValueMap& options) = 0;
};

}  // namespace exchange
