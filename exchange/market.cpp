// Routing of market calls by exchange key, and the latest-record maps.
#include "exchange/market.h"

#include <mutex>
#include <utility>

namespace exchange {
namespace {

template <class L>
std::shared_ptr<L> Lookup(std::shared_mutex& lock,
                          const std::map<std::string, std::shared_ptr<L>>& m,
                          const std::string& key) {
  std::shared_lock guard(lock);
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

Error NotFound(const std::string& key) { return Errorf("exchange %v is not found", key); }

}  // namespace

Market::Market(Duration notify_delay, Duration wait_timeout)
    : NotifyDelay(notify_delay), WaitTimeout(wait_timeout) {}

std::shared_ptr<Market> Market::New(Duration notify_delay, Duration wait_timeout) {
  std::shared_ptr<Market> m(new Market(notify_delay, wait_timeout));
  std::weak_ptr<Market> weak = m;
  m->kline_monitor_ = std::make_shared<KLineMonitorF>([weak](std::span<const KLinePtr> k) {
    auto market = weak.lock();
    return market ? market->OnKLine(k) : Error();
  });
  m->depth_monitor_ = std::make_shared<DepthMonitorF>([weak](std::span<const DepthPtr> d) {
    auto market = weak.lock();
    return market ? market->OnDepth(d) : Error();
  });
  m->ticker_monitor_ = std::make_shared<TickerMonitorF>([weak](std::span<const TickerPtr> t) {
    auto market = weak.lock();
    return market ? market->OnTicker(t) : Error();
  });
  return m;
}

void Market::AddExchange(const std::string& key, std::shared_ptr<SymbolLoader> symbols,
                         std::shared_ptr<KLineLoader> klines, std::shared_ptr<DepthLoader> depths,
                         std::shared_ptr<TickerLoader> tickers) {
  if (symbols) {
    std::unique_lock guard(symbol_lock_);
    symbol_loaders_[key] = std::move(symbols);
  }
  // Registration calls the connector, so it happens after the lock is released.
  if (klines) {
    {
      std::unique_lock guard(kline_lock_);
      kline_loaders_[key] = klines;
    }
    klines->AddKLineMonitor(SymbolAll, Duration(), kline_monitor_);
  }
  if (depths) {
    {
      std::unique_lock guard(depth_lock_);
      depth_loaders_[key] = depths;
    }
    depths->AddDepthMonitor(SymbolAll, depth_monitor_);
  }
  if (tickers) {
    {
      std::unique_lock guard(ticker_lock_);
      ticker_loaders_[key] = tickers;
    }
    tickers->AddTickerMonitor(SymbolAll, ticker_monitor_);
  }
}

std::shared_ptr<KLineLoader> Market::KLineLoaderOf(const std::string& key) const {
  return Lookup(kline_lock_, kline_loaders_, key);
}
std::shared_ptr<DepthLoader> Market::DepthLoaderOf(const std::string& key) const {
  return Lookup(depth_lock_, depth_loaders_, key);
}
std::shared_ptr<TickerLoader> Market::TickerLoaderOf(const std::string& key) const {
  return Lookup(ticker_lock_, ticker_loaders_, key);
}

Result<std::vector<SymbolInfoPtr>> Market::ListSymbol(const std::string& ex) {
  auto loader = Lookup(symbol_lock_, symbol_loaders_, ex);
  if (!loader) return NotFound(ex);
  return loader->ListSymbol(ex);
}

SymbolInfoPtr Market::LoadSymbol(const Symbol& symbol) {
  auto loader = Lookup(symbol_lock_, symbol_loaders_, symbol.Ex);
  return loader ? loader->LoadSymbol(symbol) : nullptr;
}

Result<std::vector<KLinePtr>> Market::ListKLine(const Symbol& symbol, Duration interval,
                                                int limit) {
  auto loader = KLineLoaderOf(symbol.Ex);
  if (!loader) return NotFound(symbol.Ex);
  return loader->ListKLine(symbol, interval, limit);
}

Result<KLinePtr> Market::LoadKLine(const Symbol& symbol, Duration interval) {
  auto loader = KLineLoaderOf(symbol.Ex);
  if (!loader) return NotFound(symbol.Ex);
  return loader->LoadKLine(symbol, interval);
}

Error Market::StartCacheKLine(const Symbol& symbol, Duration interval) {
  auto loader = KLineLoaderOf(symbol.Ex);
  return loader ? loader->StartCacheKLine(symbol, interval) : NotFound(symbol.Ex);
}

Error Market::StopCacheKLine(const Symbol& symbol, Duration interval) {
  auto loader = KLineLoaderOf(symbol.Ex);
  return loader ? loader->StopCacheKLine(symbol, interval) : NotFound(symbol.Ex);
}

Error Market::AddKLineMonitor(const Symbol& symbol, Duration interval, KLineMonitorPtr m) {
  auto loader = KLineLoaderOf(symbol.Ex);
  return loader ? loader->AddKLineMonitor(symbol, interval, std::move(m)) : NotFound(symbol.Ex);
}

Error Market::RemoveKLineMonitor(const Symbol& symbol, Duration interval, KLineMonitorPtr m) {
  auto loader = KLineLoaderOf(symbol.Ex);
  return loader ? loader->RemoveKLineMonitor(symbol, interval, std::move(m)) : NotFound(symbol.Ex);
}

Result<DepthPtr> Market::LoadLatestDepth(const Symbol& symbol) {
  auto loader = DepthLoaderOf(symbol.Ex);
  if (!loader) return NotFound(symbol.Ex);
  return loader->LoadLatestDepth(symbol);
}

Error Market::StartCacheDepth(const Symbol& symbol) {
  auto loader = DepthLoaderOf(symbol.Ex);
  return loader ? loader->StartCacheDepth(symbol) : NotFound(symbol.Ex);
}

Error Market::StopCacheDepth(const Symbol& symbol) {
  auto loader = DepthLoaderOf(symbol.Ex);
  return loader ? loader->StopCacheDepth(symbol) : NotFound(symbol.Ex);
}

Error Market::AddDepthMonitor(const Symbol& symbol, DepthMonitorPtr m) {
  auto loader = DepthLoaderOf(symbol.Ex);
  return loader ? loader->AddDepthMonitor(symbol, std::move(m)) : NotFound(symbol.Ex);
}

Error Market::RemoveDepthMonitor(const Symbol& symbol, DepthMonitorPtr m) {
  auto loader = DepthLoaderOf(symbol.Ex);
  return loader ? loader->RemoveDepthMonitor(symbol, std::move(m)) : NotFound(symbol.Ex);
}

Result<TickerMap> Market::ListLatestTicker(std::span<const Symbol> symbols) {
  // Groups in order of first appearance, symbols in request order.
  std::vector<std::pair<std::string, std::vector<Symbol>>> groups;
  std::map<std::string, size_t> group_of;
  for (const auto& s : symbols) {
    auto [it, added] = group_of.try_emplace(s.Ex, groups.size());
    if (added) groups.push_back({s.Ex, {}});
    groups[it->second].second.push_back(s);
  }
  std::vector<std::shared_ptr<TickerLoader>> loaders;
  {
    std::shared_lock guard(ticker_lock_);
    for (const auto& [key, group] : groups) {
      auto it = ticker_loaders_.find(key);
      if (it == ticker_loaders_.end()) return NotFound(key);
      loaders.push_back(it->second);
    }
  }
  TickerMap result;
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& group = groups[i].second;
    // The connector's error is not looked at: its group just contributes nothing.
    auto answer = loaders[i]->ListLatestTicker(group);
    for (const auto& s : group) {
      auto found = answer->find(s.String());
      if (found != answer->end()) result[found->first] = found->second;
    }
  }
  return result;
}

Result<TickerPtr> Market::LoadLatestTicker(const Symbol& symbol) {
  auto loader = TickerLoaderOf(symbol.Ex);
  if (!loader) return NotFound(symbol.Ex);
  return loader->LoadLatestTicker(symbol);
}

Error Market::StartCacheTicker(const Symbol& symbol) {
  auto loader = TickerLoaderOf(symbol.Ex);
  return loader ? loader->StartCacheTicker(symbol) : NotFound(symbol.Ex);
}

Error Market::StopCacheTicker(const Symbol& symbol) {
  auto loader = TickerLoaderOf(symbol.Ex);
  return loader ? loader->StopCacheTicker(symbol) : NotFound(symbol.Ex);
}

Error Market::AddTickerMonitor(const Symbol& symbol, TickerMonitorPtr m) {
  auto loader = TickerLoaderOf(symbol.Ex);
  return loader ? loader->AddTickerMonitor(symbol, std::move(m)) : NotFound(symbol.Ex);
}

Error Market::RemoveTickerMonitor(const Symbol& symbol, TickerMonitorPtr m) {
  auto loader = TickerLoaderOf(symbol.Ex);
  return loader ? loader->RemoveTickerMonitor(symbol, std::move(m)) : NotFound(symbol.Ex);
}

Error Market::OnKLine(std::span<const KLinePtr> klines) {
  std::unique_lock guard(kline_lock_);
  for (const auto& k : klines) {
    latest_klines_[k->Symbol.String()][IntervalString(k->Interval)] = k;
  }
  return {};
}

Error Market::OnDepth(std::span<const DepthPtr> depths) {
  std::unique_lock guard(depth_lock_);
  for (const auto& d : depths) {
    latest_depths_[d->Symbol.String()] = d;
  }
  return {};
}

Error Market::OnTicker(std::span<const TickerPtr> tickers) {
  std::unique_lock guard(ticker_lock_);
  for (const auto& t : tickers) {
    latest_tickers_[t->Symbol.String()] = t;
  }
  return {};
}

std::map<std::string, std::map<std::string, KLinePtr>> Market::LatestKLines() const {
  std::shared_lock guard(kline_lock_);
  return latest_klines_;
}

std::map<std::string, DepthPtr> Market::LatestDepths() const {
  std::shared_lock guard(depth_lock_);
  return latest_depths_;
}

TickerMap Market::LatestTickers() const {
  std::shared_lock guard(ticker_lock_);
  return latest_tickers_;
}

}  // namespace exchange
