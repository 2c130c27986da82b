// Routing of market calls by exchange key, and the latest-record maps.
#include "exchange/market.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "exchange/market_ws.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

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

// The loader `next` when it replaces a different one, else none.
template <class L>
std::shared_ptr<L> Replacing(const std::shared_ptr<L>& current, const std::shared_ptr<L>& next) {
  return current && next && current != next ? next : nullptr;
}

template <class T>
void AddOnce(std::vector<T>& list, T entry) {
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
}

template <class T>
void EraseOne(std::vector<T>& list, const T& entry) {
  auto found = std::find(list.begin(), list.end(), entry);
  if (found != list.end()) list.erase(found);
}

template <class T>
std::vector<T> Minus(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  for (const T& each : a) {
    if (std::find(b.begin(), b.end(), each) == b.end()) out.push_back(each);
  }
  return out;
}

// A cache start through the market: made on the exchange's current loader and
// filed (under `lock`) for a replacement connector. When the loader was
// replaced during the call, the new one is asked too, since the replacement
// may have missed the cache.
template <class Lookup, class Start, class File>
Error StartCache(std::mutex& lock, const std::string& key, Lookup lookup, Start start, File file) {
  auto loader = lookup();
  if (!loader) return NotFound(key);
  while (true) {
    if (Error err = start(*loader)) return err;
    std::lock_guard guard(lock);
    auto current = lookup();
    if (current == loader) {
      file();
      return {};
    }
    loader = std::move(current);
  }
}

// A cache stop through the market; a replacement that happened during the
// call may have started the cache on the new loader, which is stopped too.
template <class Lookup, class Stop, class Unfile>
Error StopCache(std::mutex& lock, const std::string& key, Lookup lookup, Stop stop, Unfile unfile) {
  auto loader = lookup();
  if (!loader) return NotFound(key);
  Error err = stop(*loader);
  decltype(loader) current;
  {
    std::lock_guard guard(lock);
    unfile();
    current = lookup();
  }
  if (current != loader) (void)stop(*current);
  return err;
}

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
  std::lock_guard adding(add_lock_);
  // Declared before every lock guard, so what is replaced is released after all of them.
  std::shared_ptr<SymbolLoader> old_symbols;
  Loaders old;
  // Only a loader that replaces a different one takes over caches and monitors.
  Loaders fresh{Replacing(KLineLoaderOf(key), klines), Replacing(DepthLoaderOf(key), depths),
                Replacing(TickerLoaderOf(key), tickers)};
  // The new connector streams before the monitors move to it.
  Requests before = RequestsOf(key);
  SyncCaches(key, fresh, before, Requests());
  Requests after;
  {
    std::lock_guard requests(requests_lock_);
    if (symbols) {
      std::unique_lock guard(symbol_lock_);
      old_symbols = std::exchange(symbol_loaders_[key], std::move(symbols));
    }
    // Registration calls the connector, so it happens after the family lock is released.
    if (klines) {
      {
        std::unique_lock guard(kline_lock_);
        old.klines = std::exchange(kline_loaders_[key], klines);
      }
      (void)klines->AddKLineMonitor(SymbolAll, Duration(), kline_monitor_);
    }
    if (depths) {
      {
        std::unique_lock guard(depth_lock_);
        old.depths = std::exchange(depth_loaders_[key], depths);
      }
      (void)depths->AddDepthMonitor(SymbolAll, depth_monitor_);
    }
    if (tickers) {
      {
        std::unique_lock guard(ticker_lock_);
        old.tickers = std::exchange(ticker_loaders_[key], tickers);
      }
      (void)tickers->AddTickerMonitor(SymbolAll, ticker_monitor_);
    }
    MoveMonitorsLocked(key, old, fresh);
    if (auto found = requests_.find(key); found != requests_.end()) after = found->second;
  }
  // Caches that workers started or stopped while the first ones were being started.
  SyncCaches(key, fresh, CachesOnlyIn(after, before), CachesOnlyIn(before, after));
}

Market::Requests Market::CachesOnlyIn(const Requests& a, const Requests& b) {
  Requests out;
  out.ticker_caches = Minus(a.ticker_caches, b.ticker_caches);
  out.kline_caches = Minus(a.kline_caches, b.kline_caches);
  out.depth_caches = Minus(a.depth_caches, b.depth_caches);
  return out;
}

Market::Requests Market::RequestsOf(const std::string& key) const {
  std::lock_guard guard(requests_lock_);
  auto found = requests_.find(key);
  return found == requests_.end() ? Requests() : found->second;
}

void Market::SyncCaches(const std::string& key, const Loaders& fresh, const Requests& start,
                        const Requests& stop) {
  auto failed = [&key](const char* kind, const std::string& what, const Error& err) {
    if (err && !err.Is(ErrNotSupported)) {
      Warnf("Market(%v) start %v cache %v on the new connector fail with %v", key, kind, what, err);
    }
  };
  if (fresh.tickers) {
    for (const Symbol& s : start.ticker_caches) {
      failed("ticker", s.String(), fresh.tickers->StartCacheTicker(s));
    }
    for (const Symbol& s : stop.ticker_caches) (void)fresh.tickers->StopCacheTicker(s);
  }
  if (fresh.klines) {
    for (const auto& [s, interval] : start.kline_caches) {
      failed("kline", s.String() + " " + IntervalString(interval),
             fresh.klines->StartCacheKLine(s, interval));
    }
    for (const auto& [s, interval] : stop.kline_caches) {
      (void)fresh.klines->StopCacheKLine(s, interval);
    }
  }
  if (fresh.depths) {
    for (const Symbol& s : start.depth_caches) {
      failed("depth", s.String(), fresh.depths->StartCacheDepth(s));
    }
    for (const Symbol& s : stop.depth_caches) (void)fresh.depths->StopCacheDepth(s);
  }
}

void Market::MoveMonitorsLocked(const std::string& key, const Loaders& old, const Loaders& fresh) {
  static const Requests kNone;
  auto found = requests_.find(key);
  const Requests& asked = found == requests_.end() ? kNone : found->second;
  if (fresh.klines) {
    for (const auto& [s, interval, m] : asked.kline_monitors) {
      (void)fresh.klines->AddKLineMonitor(s, interval, m);
      (void)old.klines->RemoveKLineMonitor(s, interval, m);
    }
    (void)old.klines->RemoveKLineMonitor(SymbolAll, Duration(), kline_monitor_);
  }
  if (fresh.depths) {
    for (const auto& [s, m] : asked.depth_monitors) {
      (void)fresh.depths->AddDepthMonitor(s, m);
      (void)old.depths->RemoveDepthMonitor(s, m);
    }
    (void)old.depths->RemoveDepthMonitor(SymbolAll, depth_monitor_);
  }
  if (fresh.tickers) {
    for (const auto& [s, m] : asked.ticker_monitors) {
      (void)fresh.tickers->AddTickerMonitor(s, m);
      (void)old.tickers->RemoveTickerMonitor(s, m);
    }
    (void)old.tickers->RemoveTickerMonitor(SymbolAll, ticker_monitor_);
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
  return StartCache(
      requests_lock_, symbol.Ex, [&] { return KLineLoaderOf(symbol.Ex); },
      [&](KLineLoader& l) { return l.StartCacheKLine(symbol, interval); },
      [&] {
        AddOnce(requests_[symbol.Ex].kline_caches, {symbol, interval});
      });
}

Error Market::StopCacheKLine(const Symbol& symbol, Duration interval) {
  return StopCache(
      requests_lock_, symbol.Ex, [&] { return KLineLoaderOf(symbol.Ex); },
      [&](KLineLoader& l) { return l.StopCacheKLine(symbol, interval); },
      [&] {
        EraseOne(requests_[symbol.Ex].kline_caches, {symbol, interval});
      });
}

Error Market::AddKLineMonitor(const Symbol& symbol, Duration interval, KLineMonitorPtr m) {
  std::lock_guard guard(requests_lock_);
  auto loader = KLineLoaderOf(symbol.Ex);
  if (!loader) return NotFound(symbol.Ex);
  Error err = loader->AddKLineMonitor(symbol, interval, m);
  if (!err) AddOnce(requests_[symbol.Ex].kline_monitors, {symbol, interval, std::move(m)});
  return err;
}

Error Market::RemoveKLineMonitor(const Symbol& symbol, Duration interval, KLineMonitorPtr m) {
  std::lock_guard guard(requests_lock_);
  auto loader = KLineLoaderOf(symbol.Ex);
  if (!loader) return NotFound(symbol.Ex);
  EraseOne(requests_[symbol.Ex].kline_monitors, {symbol, interval, m});
  return loader->RemoveKLineMonitor(symbol, interval, std::move(m));
}

Result<DepthPtr> Market::LoadLatestDepth(const Symbol& symbol) {
  auto loader = DepthLoaderOf(symbol.Ex);
  if (!loader) return NotFound(symbol.Ex);
  return loader->LoadLatestDepth(symbol);
}

Error Market::StartCacheDepth(const Symbol& symbol) {
  return StartCache(
      requests_lock_, symbol.Ex, [&] { return DepthLoaderOf(symbol.Ex); },
      [&](DepthLoader& l) { return l.StartCacheDepth(symbol); },
      [&] { AddOnce(requests_[symbol.Ex].depth_caches, symbol); });
}

Error Market::StopCacheDepth(const Symbol& symbol) {
  return StopCache(
      requests_lock_, symbol.Ex, [&] { return DepthLoaderOf(symbol.Ex); },
      [&](DepthLoader& l) { return l.StopCacheDepth(symbol); },
      [&] { EraseOne(requests_[symbol.Ex].depth_caches, symbol); });
}

Error Market::AddDepthMonitor(const Symbol& symbol, DepthMonitorPtr m) {
  std::lock_guard guard(requests_lock_);
  auto loader = DepthLoaderOf(symbol.Ex);
  if (!loader) return NotFound(symbol.Ex);
  Error err = loader->AddDepthMonitor(symbol, m);
  if (!err) AddOnce(requests_[symbol.Ex].depth_monitors, {symbol, std::move(m)});
  return err;
}

Error Market::RemoveDepthMonitor(const Symbol& symbol, DepthMonitorPtr m) {
  std::lock_guard guard(requests_lock_);
  auto loader = DepthLoaderOf(symbol.Ex);
  if (!loader) return NotFound(symbol.Ex);
  EraseOne(requests_[symbol.Ex].depth_monitors, {symbol, m});
  return loader->RemoveDepthMonitor(symbol, std::move(m));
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
  return StartCache(
      requests_lock_, symbol.Ex, [&] { return TickerLoaderOf(symbol.Ex); },
      [&](TickerLoader& l) { return l.StartCacheTicker(symbol); },
      [&] { AddOnce(requests_[symbol.Ex].ticker_caches, symbol); });
}

Error Market::StopCacheTicker(const Symbol& symbol) {
  return StopCache(
      requests_lock_, symbol.Ex, [&] { return TickerLoaderOf(symbol.Ex); },
      [&](TickerLoader& l) { return l.StopCacheTicker(symbol); },
      [&] { EraseOne(requests_[symbol.Ex].ticker_caches, symbol); });
}

Error Market::AddTickerMonitor(const Symbol& symbol, TickerMonitorPtr m) {
  std::lock_guard guard(requests_lock_);
  auto loader = TickerLoaderOf(symbol.Ex);
  if (!loader) return NotFound(symbol.Ex);
  Error err = loader->AddTickerMonitor(symbol, m);
  if (!err) AddOnce(requests_[symbol.Ex].ticker_monitors, {symbol, std::move(m)});
  return err;
}

Error Market::RemoveTickerMonitor(const Symbol& symbol, TickerMonitorPtr m) {
  std::lock_guard guard(requests_lock_);
  auto loader = TickerLoaderOf(symbol.Ex);
  if (!loader) return NotFound(symbol.Ex);
  EraseOne(requests_[symbol.Ex].ticker_monitors, {symbol, m});
  return loader->RemoveTickerMonitor(symbol, std::move(m));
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

KLinePtr Market::LatestKLine(const std::string& symbol, const std::string& interval) const {
  std::shared_lock guard(kline_lock_);
  auto found = latest_klines_.find(symbol);
  if (found == latest_klines_.end()) return nullptr;
  auto kline = found->second.find(interval);
  return kline == found->second.end() ? nullptr : kline->second;
}

DepthPtr Market::LatestDepth(const std::string& symbol) const {
  std::shared_lock guard(depth_lock_);
  auto found = latest_depths_.find(symbol);
  return found == latest_depths_.end() ? nullptr : found->second;
}

TickerPtr Market::LatestTicker(const std::string& symbol) const {
  std::shared_lock guard(ticker_lock_);
  auto found = latest_tickers_.find(symbol);
  return found == latest_tickers_.end() ? nullptr : found->second;
}

MarketWs& Market::Ws() {
  std::lock_guard guard(ws_lock_);
  if (!ws_) ws_ = std::make_shared<MarketWs>(*this);
  return *ws_;
}

void Market::Start() { Ws().Start(); }

void Market::Stop() {
  std::shared_ptr<MarketWs> ws;
  {
    std::lock_guard guard(ws_lock_);
    ws = ws_;
  }
  if (ws) ws->Stop();
}

}  // namespace exchange
