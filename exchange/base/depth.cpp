// Depths of the connector base: the depth stream's set-up, the per-symbol
// caches and the monitors. There is no REST fall-back for depths.
#include <mutex>

#include "exchange/base/base.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::base {
namespace {

const std::string kAllDepthKey = SymbolAll.String();

}  // namespace

void Base::SetupDepth(DepthLoader* loader, std::shared_ptr<WsKeepper> keeper) {
  LabelKeeper(keeper.get(), "depth");
  std::unique_lock<std::shared_mutex> guard(depthLock_);
  depthLoader_ = loader;
  depthClient_ = std::move(keeper);
}

std::shared_ptr<WsKeepper> Base::DepthClient() const {
  std::shared_lock<std::shared_mutex> guard(depthLock_);
  return depthClient_;
}

// Unlike tickers and k-lines the line is logged on every call; starting a
// running keeper does nothing.
void Base::StartDepth() {
  auto keeper = DepthClient();
  if (!keeper) return;
  Infof("Base(%v) start init depth ws client", String());
  keeper->Start();
}

void Base::StopDepth() {
  std::shared_ptr<WsKeepper> keeper;
  {
    std::unique_lock<std::shared_mutex> guard(depthLock_);
    keeper = std::move(depthClient_);
    depthClient_ = nullptr;
    depthLoader_ = nullptr;
  }
  if (keeper) keeper->Stop();
}

Error Base::StartCacheDepth(const Symbol& symbol) {
  std::string name = String();  // before the lock: no two base locks at once
  std::unique_lock<std::shared_mutex> guard(depthLock_);
  if (!depthClient_ || !depthLoader_) return ErrNotSupported;
  std::string key = symbol.String();
  auto command = depthLoader_->DepthBuildWsCommand(true, symbol);
  if (!command) return Error::New("subscribe command is nil");
  Infof("Base(%v) start init depth ws client", name);
  depthClient_->Start();
  depthCache_.try_emplace(key, DepthCache{symbol, nullptr});
  depthClient_->Subscribe(key, *command);
  return {};
}

Error Base::StopCacheDepth(const Symbol& symbol) {
  std::unique_lock<std::shared_mutex> guard(depthLock_);
  if (!depthClient_ || !depthLoader_) return ErrNotSupported;
  std::string key = symbol.String();
  auto command = depthLoader_->DepthBuildWsCommand(false, symbol);
  if (!command) return Error::New("unsubscribe command is nil");
  depthClient_->UnSubscribe(key, *command);
  depthCache_.erase(key);
  return {};
}

Error Base::AddDepthMonitor(const Symbol& symbol, const DepthMonitorPtr& monitor) {
  std::unique_lock<std::shared_mutex> guard(depthLock_);
  AddMonitor(depthMonitor_, symbol.String(), monitor);
  return {};
}

Error Base::RemoveDepthMonitor(const Symbol& symbol, const DepthMonitorPtr& monitor) {
  std::unique_lock<std::shared_mutex> guard(depthLock_);
  RemoveMonitor(depthMonitor_, symbol.String(), monitor);
  return {};
}

Error Base::ReceiveDepth(const DepthPtr& depth) {
  std::string key = depth->Symbol.String();
  MonitorList<DepthMonitor> symbol_monitors;
  MonitorList<DepthMonitor> all_monitors;
  std::optional<Progress::Line> progress;
  {
    std::unique_lock<std::shared_mutex> guard(depthLock_);
    auto cache = depthCache_.find(key);
    if (cache == depthCache_.end()) return ErrDepthCacheMissing;
    cache->second.Latest = depth;
    symbol_monitors = FindMonitors(depthMonitor_, key);
    all_monitors = FindMonitors(depthMonitor_, kAllDepthKey);
    progress = depthProgress_.Count(clock_->Now());
  }
  if (progress) {
    Infof("Base(%v) receive %v time depth update in past %v", String(), progress->count,
          progress->elapsed);
  }
  std::span<const DepthPtr> records(&depth, 1);
  auto call = [&](DepthMonitor& m) { (void)m.OnDepth(records); };
  auto fault = [this](const char* what) { MonitorFault(what); };
  CallEach(symbol_monitors, call, fault);
  CallEach(all_monitors, call, fault);
  return {};
}

Result<DepthPtr> Base::LoadLatestDepth(const Symbol& symbol) {
  std::shared_lock<std::shared_mutex> guard(depthLock_);
  auto cache = depthCache_.find(symbol.String());
  if (cache == depthCache_.end() || !cache->second.Latest) return ErrNotFound;
  return cache->second.Latest;
}

}  // namespace exchange::base
