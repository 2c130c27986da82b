// Connector: the shared part of every exchange connector. It owns the
// connector's Base and offers the base's operations as the connector's own
// MarketLoader and Wallet operations, so a connector class derives from it,
// installs its hooks and keepers into base() and writes only its own Start,
// Stop and Wait (and whatever it answers differently):
//
//   class Binance : public base::Connector, base::TickerLoader, ... {
//    public:
//     explicit Binance(const exchange::Owner& owner) : Connector(base::NewBase(owner)) {}
//     Error Start(const ValueMap& options) override;
//     ...
//   };
//
// Every operation may be called from any thread; the Base locks its state.
#pragma once

#include <memory>

#include "exchange/base/base.h"
#include "exchange/loaders.h"
#include "exchange/wallet.h"

namespace exchange::base {

class Connector : public MarketLoader, public Wallet {
 public:
  explicit Connector(std::unique_ptr<Base> base) : base_(std::move(base)) {}

  Base& base() const { return *base_; }

  // MarketLoader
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
  Result<TickerMap> ListLatestTicker(std::span<const Symbol> symbols) override;
  Result<TickerPtr> LoadLatestTicker(const Symbol& symbol) override;
  Error StartCacheTicker(const Symbol& symbol) override;
  Error StopCacheTicker(const Symbol& symbol) override;
  Error AddTickerMonitor(const Symbol& symbol, TickerMonitorPtr m) override;
  Error RemoveTickerMonitor(const Symbol& symbol, TickerMonitorPtr m) override;

  // Wallet (Start, Stop and Wait are the connector's)
  exchange::Owner Owner() const override;
  void SetOwner(const exchange::Owner& owner) override;
  WalletInfo Info() const override;
  Setting LoadSetting() override;
  Time ServerNow() override;
  Result<AccountInfo> LoadAccountInfo() override;
  Result<std::map<std::string, BalancePtr>> ListBalance(bool sync) override;
  BalancePtr LoadBalance(const std::string& asset, bool sync) override;
  Error ClearBalance(std::span<const std::string> assets) override;
  Result<std::map<std::string, HoldingPtr>> ListHolding(bool sync) override;
  HoldingPtr LoadHolding(const std::string& position, const Symbol& symbol, bool sync) override;
  Error ClearHolding(std::span<const Symbol> symbols) override;
  Result<OrderResponsePtr> PlaceOrder(OrderRequestPtr request) override;
  Result<OrderResponsePtr> CancelOrder(const Symbol& symbol, const std::string& client_order_id,
                                       const std::string& order_id) override;
  Result<OrderResponsePtr> QueryOrder(const Symbol& symbol, const std::string& client_order_id,
                                      const std::string& order_id, bool sync) override;
  Result<std::vector<OrderResponsePtr>> ListOrder(const Symbol& symbol, bool open_only,
                                                  int limit) override;
  Error ClearOrder(const Symbol& symbol) override;
  Result<std::vector<TransferPtr>> ListTransfer(const std::string& side, Time start,
                                                Time end) override;
  Result<Withdrawal> Withdraw(const std::string& asset, const Decimal& amount,
                              const std::string& method, const std::string& password,
                              const std::string& code, const std::string& to,
                              const std::string& tag) override;
  void AddWalletMonitor(WalletMonitorPtr monitor) override;
  void RemoveWalletMonitor(WalletMonitorPtr monitor) override;

 private:
  const std::unique_ptr<Base> base_;
};

}  // namespace exchange::base
