// Tickers of the connector base: the ticker stream's set-up, the per-symbol
// caches, the monitors and the REST fall-back.
#include <mutex>

#include "exchange/base/base.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::base {
namespace {

const std::string kAllTickerKey = SymbolAll.String();

}  // namespace

void Base::SetupTicker(TickerLoader* loader, std::shared_ptr<WsKeepper> keeper) {
  LabelKeeper(keeper.get(), "ticker");
  std::unique_lock<std::shared_mutex> guard(tickerLock_);
  tickerLoader_ = loader;
  tickerCached_ = keeper != nullptr;
  tickerClient_ = std::move(keeper);
}

void Base::SetTickerCached(bool cached) {
  std::unique_lock<std::shared_mutex> guard(tickerLock_);
  tickerCached_ = cached;
}

std::shared_ptr<WsKeepper> Base::TickerClient() const {
  std::shared_lock<std::shared_mutex> guard(tickerLock_);
  return tickerClient_;
}

void Base::StartTicker() {
  auto keeper = TickerClient();
  if (!keeper || keeper->Running()) return;
  Infof("Base(%v) start init ticker ws client", String());
  keeper->Start();
}

// The keeper is stopped after it is taken out: its read thread may be
// waiting for the ticker lock to deliver a record.
void Base::StopTicker() {
  std::shared_ptr<WsKeepper> keeper;
  {
    std::unique_lock<std::shared_mutex> guard(tickerLock_);
    keeper = std::move(tickerClient_);
    tickerClient_ = nullptr;
    tickerLoader_ = nullptr;
  }
  if (keeper) keeper->Stop();
}

// TickerSubscribe runs without the lock: it may wait for an acknowledgement
// that the keeper's thread delivers only after taking the ticker lock.
Error Base::StartCacheTicker(const Symbol& symbol) {
  TickerLoader* hooks;
  {
    std::shared_lock<std::shared_mutex> guard(tickerLock_);
    if (!tickerCached_ || !tickerLoader_) return ErrNotSupported;
    hooks = tickerLoader_;
  }
  StartTicker();
  std::string key = symbol.String();
  // The cache exists before the subscription is sent: the first records may
  // arrive on the stream before TickerSubscribe returns, and a record without
  // a cache would make the stream reconnect. A refused subscription takes
  // back the cache it made.
  bool created;
  {
    std::unique_lock<std::shared_mutex> guard(tickerLock_);
    created = tickerCache_.try_emplace(key, TickerCache{symbol, nullptr}).second;
  }
  if (Error err = hooks->TickerSubscribe(true, key, symbol)) {
    if (created) {
      std::unique_lock<std::shared_mutex> guard(tickerLock_);
      tickerCache_.erase(key);
    }
    return err;
  }
  return {};
}

Error Base::StopCacheTicker(const Symbol& symbol) {
  std::string key = symbol.String();
  TickerLoader* hooks;
  {
    std::unique_lock<std::shared_mutex> guard(tickerLock_);
    if (!tickerCached_ || !tickerLoader_) return ErrNotSupported;
    hooks = tickerLoader_;
  }
  // Unsubscribed first: records still on their way find the cache, and
  // those after it find none and are dropped by the stream's receiver.
  Error err = hooks->TickerSubscribe(false, key, symbol);
  std::unique_lock<std::shared_mutex> guard(tickerLock_);
  tickerCache_.erase(key);
  return err;
}

Error Base::AddTickerMonitor(const Symbol& symbol, const TickerMonitorPtr& monitor) {
  std::unique_lock<std::shared_mutex> guard(tickerLock_);
  AddMonitor(tickerMonitor_, symbol.String(), monitor);
  return {};
}

Error Base::RemoveTickerMonitor(const Symbol& symbol, const TickerMonitorPtr& monitor) {
  std::unique_lock<std::shared_mutex> guard(tickerLock_);
  RemoveMonitor(tickerMonitor_, symbol.String(), monitor);
  return {};
}

Error Base::ReceiveTicker(const TickerPtr& ticker) {
  std::string key = ticker->Symbol.String();
  MonitorList<TickerMonitor> symbol_monitors;
  MonitorList<TickerMonitor> all_monitors;
  std::optional<Progress::Line> progress;
  {
    std::unique_lock<std::shared_mutex> guard(tickerLock_);
    if (!tickerLoader_) return ErrNotSupported;
    auto cache = tickerCache_.find(key);
    if (cache == tickerCache_.end()) return ErrTickerCacheMissing;
    cache->second.Latest = ticker;
    symbol_monitors = FindMonitors(tickerMonitor_, key);
    all_monitors = FindMonitors(tickerMonitor_, kAllTickerKey);
    progress = tickerProgress_.Count(clock_->Now());
  }
  if (progress) {
    Infof("Base(%v) receive %v time ticker update in past %v", String(), progress->count,
          progress->elapsed);
  }
  std::span<const TickerPtr> records(&ticker, 1);
  auto call = [&](TickerMonitor& m) { (void)m.OnTicker(records); };
  auto fault = [this](const char* what) { MonitorFault(what); };
  CallEach(symbol_monitors, call, fault);
  CallEach(all_monitors, call, fault);
  return {};
}

Result<TickerMap> Base::ListLatestTicker(std::span<const Symbol> symbols) {
  TickerLoader* hooks;
  {
    std::shared_lock<std::shared_mutex> guard(tickerLock_);
    hooks = tickerLoader_;
  }
  if (!hooks) return ErrNotSupported;
  Result<TickerMap> all = MarketCaller->Call([&] { return hooks->TickerListLatest(symbols); });
  if (!all.ok() || symbols.empty()) return all;
  // Symbols without a ticker stay absent, as the loader contract says.
  TickerMap picked;
  for (const auto& symbol : symbols) {
    std::string key = symbol.String();
    auto it = all->find(key);
    if (it != all->end() && it->second) picked.emplace(std::move(key), it->second);
  }
  return picked;
}

Result<TickerPtr> Base::LoadLatestTicker(const Symbol& symbol) {
  std::string key = symbol.String();
  {
    std::shared_lock<std::shared_mutex> guard(tickerLock_);
    auto cache = tickerCache_.find(key);
    if (cache != tickerCache_.end() && cache->second.Latest) return cache->second.Latest;
  }
  Result<TickerMap> listed = ListLatestTicker(std::span<const Symbol>(&symbol, 1));
  if (!listed.ok()) return listed.err();
  auto it = listed->find(key);
  return it == listed->end() ? TickerPtr() : it->second;
}

}  // namespace exchange::base
