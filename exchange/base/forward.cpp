// The connector's shared operations, forwarded unchanged to its Base.
#include "exchange/base/forward.h"

namespace exchange::base {

Result<std::vector<SymbolInfoPtr>> Connector::ListSymbol(const std::string& ex) {
  return base_->ListSymbol(ex);
}
SymbolInfoPtr Connector::LoadSymbol(const Symbol& symbol) { return base_->LoadSymbol(symbol); }
Result<std::vector<KLinePtr>> Connector::ListKLine(const Symbol& symbol, Duration interval,
                                                   int limit) {
  return base_->ListKLine(symbol, interval, limit);
}
Result<KLinePtr> Connector::LoadKLine(const Symbol& symbol, Duration interval) {
  return base_->LoadKLine(symbol, interval);
}
Error Connector::StartCacheKLine(const Symbol& symbol, Duration interval) {
  return base_->StartCacheKLine(symbol, interval);
}
Error Connector::StopCacheKLine(const Symbol& symbol, Duration interval) {
  return base_->StopCacheKLine(symbol, interval);
}
Error Connector::AddKLineMonitor(const Symbol& symbol, Duration interval, KLineMonitorPtr m) {
  return base_->AddKLineMonitor(symbol, interval, m);
}
Error Connector::RemoveKLineMonitor(const Symbol& symbol, Duration interval, KLineMonitorPtr m) {
  return base_->RemoveKLineMonitor(symbol, interval, m);
}
Result<DepthPtr> Connector::LoadLatestDepth(const Symbol& symbol) {
  return base_->LoadLatestDepth(symbol);
}
Error Connector::StartCacheDepth(const Symbol& symbol) { return base_->StartCacheDepth(symbol); }
Error Connector::StopCacheDepth(const Symbol& symbol) { return base_->StopCacheDepth(symbol); }
Error Connector::AddDepthMonitor(const Symbol& symbol, DepthMonitorPtr m) {
  return base_->AddDepthMonitor(symbol, m);
}
Error Connector::RemoveDepthMonitor(const Symbol& symbol, DepthMonitorPtr m) {
  return base_->RemoveDepthMonitor(symbol, m);
}
Result<TickerMap> Connector::ListLatestTicker(std::span<const Symbol> symbols) {
  return base_->ListLatestTicker(symbols);
}
Result<TickerPtr> Connector::LoadLatestTicker(const Symbol& symbol) {
  return base_->LoadLatestTicker(symbol);
}
Error Connector::StartCacheTicker(const Symbol& symbol) { return base_->StartCacheTicker(symbol); }
Error Connector::StopCacheTicker(const Symbol& symbol) { return base_->StopCacheTicker(symbol); }
Error Connector::AddTickerMonitor(const Symbol& symbol, TickerMonitorPtr m) {
  return base_->AddTickerMonitor(symbol, m);
}
Error Connector::RemoveTickerMonitor(const Symbol& symbol, TickerMonitorPtr m) {
  return base_->RemoveTickerMonitor(symbol, m);
}

exchange::Owner Connector::Owner() const { return base_->Owner(); }
void Connector::SetOwner(const exchange::Owner& owner) { base_->SetOwner(owner); }
WalletInfo Connector::Info() const { return base_->Info(); }
Setting Connector::LoadSetting() { return base_->LoadSetting(); }
Time Connector::ServerNow() { return base_->ServerNow(); }
Result<AccountInfo> Connector::LoadAccountInfo() { return base_->LoadAccountInfo(); }
Result<std::map<std::string, BalancePtr>> Connector::ListBalance(bool sync) {
  return base_->ListBalance(sync);
}
BalancePtr Connector::LoadBalance(const std::string& asset, bool sync) {
  return base_->LoadBalance(asset, sync);
}
Error Connector::ClearBalance(std::span<const std::string> assets) {
  return base_->ClearBalance(assets);
}
Result<std::map<std::string, HoldingPtr>> Connector::ListHolding(bool sync) {
  return base_->ListHolding(sync);
}
HoldingPtr Connector::LoadHolding(const std::string& position, const Symbol& symbol, bool sync) {
  return base_->LoadHolding(position, symbol, sync);
}
Error Connector::ClearHolding(std::span<const Symbol> symbols) {
  return base_->ClearHolding(symbols);
}
Result<OrderResponsePtr> Connector::PlaceOrder(OrderRequestPtr request) {
  return base_->PlaceOrder(request);
}
Result<OrderResponsePtr> Connector::CancelOrder(const Symbol& symbol,
                                                const std::string& client_order_id,
                                                const std::string& order_id) {
  return base_->CancelOrder(symbol, client_order_id, order_id);
}
Result<OrderResponsePtr> Connector::QueryOrder(const Symbol& symbol,
                                               const std::string& client_order_id,
                                               const std::string& order_id, bool sync) {
  return base_->QueryOrder(symbol, client_order_id, order_id, sync);
}
Result<std::vector<OrderResponsePtr>> Connector::ListOrder(const Symbol& symbol, bool open_only,
                                                           int limit) {
  return base_->ListOrder(symbol, open_only, limit);
}
Error Connector::ClearOrder(const Symbol& symbol) { return base_->ClearOrder(symbol); }
Result<std::vector<TransferPtr>> Connector::ListTransfer(const std::string& side, Time start,
                                                         Time end) {
  return base_->ListTransfer(side, start, end);
}
Result<Withdrawal> Connector::Withdraw(const std::string& asset, const Decimal& amount,
                                       const std::string& method, const std::string& password,
                                       const std::string& code, const std::string& to,
                                       const std::string& tag) {
  return base_->Withdraw(asset, amount, method, password, code, to, tag);
}
void Connector::AddWalletMonitor(WalletMonitorPtr monitor) { base_->AddWalletMonitor(monitor); }
void Connector::RemoveWalletMonitor(WalletMonitorPtr monitor) {
  base_->RemoveWalletMonitor(monitor);
}

}  // namespace exchange::base
