// The wallet half of the connector base: the account-stream set-up, balances,
// holdings, the wallet monitors and the operations forwarded to the
// connector's wallet hooks.
#include "exchange/base/wallet.h"

#include <mutex>

#include "exchange/base/base.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::base {

void Base::SetupWallet(WalletLoader* loader, std::shared_ptr<WsKeepper> keeper) {
  LabelKeeper(keeper.get(), "wallet");
  {
    std::unique_lock<std::shared_mutex> guard(walletLock_);
    walletLoader_ = loader;
    walletClient_ = keeper;
  }
  if (keeper) keeper->Start();
}

// The keeper stops before it is cleared: its last ConnClosed still names it.
void Base::StopWallet() {
  if (auto keeper = WalletClient()) keeper->Stop();
  std::unique_lock<std::shared_mutex> guard(walletLock_);
  walletClient_ = nullptr;
  walletLoader_ = nullptr;
}

std::shared_ptr<WsKeepper> Base::WalletClient() const {
  std::shared_lock<std::shared_mutex> guard(walletLock_);
  return walletClient_;
}

Result<AccountInfo> Base::LoadAccountInfo() {
  WalletLoader* hooks = WalletHooks();
  if (!hooks) return ErrNotSupported;
  return hooks->LoadAccountInfoCall();
}

Result<BalanceMap> Base::ListBalance(bool) {
  WalletLoader* hooks = WalletHooks();
  if (!hooks) return ErrNotSupported;
  Result<BalanceMap> listed = hooks->ListBalanceCall();
  if (!listed.ok()) return listed;
  std::unique_lock<std::shared_mutex> guard(balanceLock_);
  for (const auto& [asset, balance] : *listed) balanceInfo_[asset] = balance;
  return listed;
}

BalancePtr Base::LoadBalance(const std::string& asset, bool sync) {
  if (!sync) {
    std::shared_lock<std::shared_mutex> guard(balanceLock_);
    auto it = balanceInfo_.find(asset);
    if (it != balanceInfo_.end()) return it->second;
  }
  Result<BalanceMap> listed = ListBalance(sync);
  if (!listed.ok()) {
    Warnf("Base(%v) list balance fail with %v", String(), listed.err());
    return nullptr;
  }
  auto it = listed->find(asset);
  return it == listed->end() ? nullptr : it->second;
}

Result<HoldingMap> Base::ListHolding(bool) {
  WalletLoader* hooks = WalletHooks();
  if (!hooks) return ErrNotSupported;
  Result<HoldingMap> listed = hooks->ListHoldingCall();
  if (!listed.ok()) return listed;
  std::unique_lock<std::shared_mutex> guard(holdingLock_);
  for (const auto& [key, holding] : *listed) holdingInfo_[key] = holding;
  return listed;
}

HoldingPtr Base::LoadHolding(const std::string& position, const Symbol& symbol, bool sync) {
  std::string key = UniqueHoldingKey(position, symbol);
  if (!sync) {
    std::shared_lock<std::shared_mutex> guard(holdingLock_);
    auto it = holdingInfo_.find(key);
    if (it != holdingInfo_.end()) return it->second;
  }
  Result<HoldingMap> listed = ListHolding(sync);
  if (!listed.ok()) {
    Warnf("Base(%v) list holding fail with %v", String(), listed.err());
    return nullptr;
  }
  auto it = listed->find(key);
  return it == listed->end() ? nullptr : it->second;
}

Result<Withdrawal> Base::Withdraw(const std::string& asset, const Decimal& amount,
                                  const std::string& method, const std::string& password,
                                  const std::string& code, const std::string& to,
                                  const std::string& tag) {
  WalletLoader* hooks = WalletHooks();
  if (!hooks) return ErrNotSupported;
  return hooks->WithdrawCall(asset, amount, method, password, code, to, tag);
}

Result<std::vector<TransferPtr>> Base::ListTransfer(const std::string& side, Time start, Time end) {
  WalletLoader* hooks = WalletHooks();
  if (!hooks) return ErrNotSupported;
  return hooks->ListTransferCall(side, start, end);
}

void Base::AddWalletMonitor(const WalletMonitorPtr& monitor) {
  std::unique_lock<std::shared_mutex> guard(walletLock_);
  auto next = walletMonitor_ ? std::make_shared<std::vector<WalletMonitorPtr>>(*walletMonitor_)
                             : std::make_shared<std::vector<WalletMonitorPtr>>();
  if (std::find(next->begin(), next->end(), monitor) == next->end()) next->push_back(monitor);
  walletMonitor_ = std::move(next);
}

void Base::RemoveWalletMonitor(const WalletMonitorPtr& monitor) {
  std::unique_lock<std::shared_mutex> guard(walletLock_);
  if (!walletMonitor_) return;
  auto next = std::make_shared<std::vector<WalletMonitorPtr>>();
  for (const auto& m : *walletMonitor_) {
    if (m != monitor) next->push_back(m);
  }
  walletMonitor_ = std::move(next);
}

void Base::NotifyWallet(const std::function<void(WalletMonitor&)>& call) {
  MonitorList<WalletMonitor> monitors;
  {
    std::shared_lock<std::shared_mutex> guard(walletLock_);
    monitors = walletMonitor_;
  }
  CallEach(monitors, call, [this](const char* what) { MonitorFault(what); });
}

void Base::ReceiveBalance(const BalancePtr& balance) {
  {
    std::unique_lock<std::shared_mutex> guard(balanceLock_);
    balanceInfo_[balance->Asset] = balance;
  }
  NotifyWallet([&](WalletMonitor& m) { m.OnBalance("balance_updated", balance->Asset); });
}

void Base::ReceiveHolding(const HoldingPtr& holding) {
  {
    std::unique_lock<std::shared_mutex> guard(holdingLock_);
    holdingInfo_[UniqueHoldingKey(holding->Position, holding->Symbol)] = holding;
  }
  NotifyWallet([&](WalletMonitor& m) {
    m.OnHolding("holding_updated", holding->Position, holding->Symbol);
  });
}

void Base::ConnReady() {
  Infof("Base(%v) wallet ws is ready", String());
  auto keeper = WalletClient();
  std::string conn = keeper ? keeper->String() : std::string();
  NotifyWallet([&](WalletMonitor& m) { m.OnConn("conn_ready", conn); });
}

void Base::ConnClosed() {
  Infof("Base(%v) wallet ws is closed", String());
  auto keeper = WalletClient();
  std::string conn = keeper ? keeper->String() : std::string();
  NotifyWallet([&](WalletMonitor& m) { m.OnConn("conn_closed", conn); });
}

}  // namespace exchange::base
