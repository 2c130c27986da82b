// K-lines of the connector base: the k-line stream's set-up, the merge of
// stream records into the per-interval caches, the monitors and the REST
// loads that fill a cold cache.
#include <algorithm>
#include <mutex>

#include "exchange/base/base.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::base {

// A record of an earlier period is a late update of a finished one: it
// replaces that period in History (if still kept) and leaves the running
// period alone, rather than writing old prices into it.
void KLineCache::Update(const KLinePtr& kline) {
  if (!Latest || Latest->StartTime == kline->StartTime) {
    Latest = kline;
    return;
  }
  if (Latest->StartTime < kline->StartTime) {
    History.push_front(std::move(Latest));
    Latest = kline;
    if (History.size() > static_cast<size_t>(std::max(Max, 0))) History.resize(Max);
    return;
  }
  for (auto& old : History) {
    if (old->StartTime == kline->StartTime) {
      old = kline;
      return;
    }
  }
}

Result<std::string> Base::KLineKeyLocked(const Symbol& symbol, Duration interval) const {
  std::string key = symbol.String() + "-";
  if (interval == Duration()) return key + "0";
  if (!klineLoader_) return ErrNotSupported;
  return key + klineLoader_->KLineInterval2String(interval);
}

void Base::SetupKLine(KLineLoader* loader, std::shared_ptr<WsKeepper> keeper) {
  LabelKeeper(keeper.get(), "kline");
  std::unique_lock<std::shared_mutex> guard(klineLock_);
  klineLoader_ = loader;
  klineClient_ = std::move(keeper);
}

std::shared_ptr<WsKeepper> Base::KLineClient() const {
  std::shared_lock<std::shared_mutex> guard(klineLock_);
  return klineClient_;
}

void Base::StartKLine() {
  auto keeper = KLineClient();
  if (!keeper || keeper->Running()) return;
  Infof("Base(%v) start init kline ws client", String());
  keeper->Start();
}

void Base::StopKLine() {
  std::shared_ptr<WsKeepper> keeper;
  {
    std::unique_lock<std::shared_mutex> guard(klineLock_);
    keeper = std::move(klineClient_);
    klineClient_ = nullptr;
    klineLoader_ = nullptr;
  }
  if (keeper) keeper->Stop();
}

Error Base::StartCacheKLine(const Symbol& symbol, Duration interval) {
  std::string name = String();  // before the lock: no two base locks at once
  std::shared_ptr<WsKeepper> keeper;
  {
    std::unique_lock<std::shared_mutex> guard(klineLock_);
    if (!klineClient_ || !klineLoader_) return ErrNotSupported;
    auto key = KLineKeyLocked(symbol, interval);
    if (!key.ok()) return key.err();
    auto command = klineLoader_->KLineBuildWsCommand(true, symbol, interval);
    if (!command) return Error::New("subscribe command is nil");
    keeper = klineClient_;
    if (!keeper->Running()) {
      Infof("Base(%v) start init kline ws client", name);
      keeper->Start();
    }
    klineCache_.try_emplace(*key, KLineCache{symbol, interval, klineMax_, nullptr, {}});
    keeper->Subscribe(*key, *command);
  }
  return {};
}

Error Base::StopCacheKLine(const Symbol& symbol, Duration interval) {
  std::unique_lock<std::shared_mutex> guard(klineLock_);
  if (!klineClient_ || !klineLoader_) return ErrNotSupported;
  auto key = KLineKeyLocked(symbol, interval);
  if (!key.ok()) return key.err();
  auto command = klineLoader_->KLineBuildWsCommand(false, symbol, interval);
  if (!command) return Error::New("unsubscribe command is nil");
  klineClient_->UnSubscribe(*key, *command);
  klineCache_.erase(*key);
  return {};
}

Error Base::AddKLineMonitor(const Symbol& symbol, Duration interval,
                            const KLineMonitorPtr& monitor) {
  std::unique_lock<std::shared_mutex> guard(klineLock_);
  auto key = KLineKeyLocked(symbol, interval);
  if (!key.ok()) return key.err();
  AddMonitor(klineMonitor_, *key, monitor);
  return {};
}

Error Base::RemoveKLineMonitor(const Symbol& symbol, Duration interval,
                               const KLineMonitorPtr& monitor) {
  std::unique_lock<std::shared_mutex> guard(klineLock_);
  auto key = KLineKeyLocked(symbol, interval);
  if (!key.ok()) return key.err();
  RemoveMonitor(klineMonitor_, *key, monitor);
  return {};
}

Error Base::ReceiveKLine(const KLinePtr& kline) {
  KLinePtr latest;
  MonitorList<KLineMonitor> lists[3];
  std::optional<Progress::Line> progress;
  {
    std::unique_lock<std::shared_mutex> guard(klineLock_);
    if (!klineLoader_) return ErrNotSupported;
    std::string text = klineLoader_->KLineInterval2String(kline->Interval);
    std::string key = kline->Symbol.String() + "-" + text;
    auto cache = klineCache_.find(key);
    if (cache == klineCache_.end()) return ErrKLineCacheMissing;
    cache->second.Update(kline);
    latest = cache->second.Latest;
    std::string all = SymbolAll.String() + "-";
    lists[0] = FindMonitors(klineMonitor_, key);
    lists[1] = FindMonitors(klineMonitor_, all + text);
    lists[2] = FindMonitors(klineMonitor_, all + "0");
    progress = klineProgress_.Count(clock_->Now());
  }
  if (progress) {
    Infof("Base(%v) receive %v time kline update in past %v", String(), progress->count,
          progress->elapsed);
  }
  std::span<const KLinePtr> records(&latest, 1);
  for (const auto& list : lists) {
    CallEach(
        list, [&](KLineMonitor& m) { (void)m.OnKLine(records); },
        [this](const char* what) { MonitorFault(what); });
  }
  return {};
}

Result<std::vector<KLinePtr>> Base::ListKLine(const Symbol& symbol, Duration interval, int limit) {
  KLineLoader* hooks;
  std::string key;
  bool cached = false;
  {
    std::shared_lock<std::shared_mutex> guard(klineLock_);
    auto k = KLineKeyLocked(symbol, interval);
    if (!k.ok()) return k.err();
    key = std::move(*k);
    hooks = klineLoader_;
    if (limit < 1) return std::vector<KLinePtr>();
    auto cache = klineCache_.find(key);
    if (cache != klineCache_.end()) {
      const KLineCache& c = cache->second;
      if (c.Max < limit) return Errorf("limit must be less %v", c.Max);
      if (c.Latest && c.History.size() >= static_cast<size_t>(limit - 1)) {
        std::vector<KLinePtr> out{c.Latest};
        out.insert(out.end(), c.History.begin(), c.History.begin() + (limit - 1));
        return out;
      }
      cached = true;
    }
  }
  if (!hooks) return ErrNotSupported;
  int n = cached ? klineMax_ : limit;
  Result<std::vector<KLinePtr>> listed =
      MarketCaller->Call([&] { return hooks->KLineList(symbol, interval, n); });
  if (!listed.ok()) return listed.err();
  std::vector<KLinePtr>& answer = *listed;
  if (cached && !answer.empty()) {
    std::unique_lock<std::shared_mutex> guard(klineLock_);
    auto cache = klineCache_.find(key);
    if (cache != klineCache_.end()) {
      KLineCache& c = cache->second;
      c.Latest = answer.front();
      if (answer.size() - 1 > c.History.size()) {
        size_t keep = std::min(answer.size() - 1, static_cast<size_t>(std::max(c.Max, 0)));
        c.History.assign(answer.begin() + 1, answer.begin() + 1 + keep);
      }
    }
  }
  if (answer.size() > static_cast<size_t>(limit)) answer.resize(limit);
  return listed;
}

Result<KLinePtr> Base::LoadKLine(const Symbol& symbol, Duration interval) {
  {
    std::shared_lock<std::shared_mutex> guard(klineLock_);
    auto key = KLineKeyLocked(symbol, interval);
    if (!key.ok()) return key.err();
    auto cache = klineCache_.find(*key);
    if (cache != klineCache_.end() && cache->second.Latest) return cache->second.Latest;
  }
  auto listed = ListKLine(symbol, interval, 1);
  if (!listed.ok()) return listed.err();
  return listed->empty() ? KLinePtr() : listed->front();
}

}  // namespace exchange::base
