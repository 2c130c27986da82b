// The wallet contract: the operations of one trading account and the
// receiver of its events.
//
// Account records come back as shared pointers to immutable records; "none"
// is a null pointer. A connector that lacks an operation returns
// ErrNotSupported (or its own "not supported" error).
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "exchange/model/account_records.h"
#include "exchange/model/error.h"
#include "exchange/model/json.h"
#include "exchange/loaders.h"
#include "exchange/model/owner.h"
#include "exchange/model/symbol.h"
#include "exchange/model/value_map.h"

namespace exchange {

// Receives wallet events; the event names are fixed by the wallet base
// ("balance_updated", "conn_ready", ...).
class WalletMonitor {
 public:
  virtual ~WalletMonitor() = default;
  virtual void OnBalance(const std::string& event, const std::string& asset) = 0;
  virtual void OnHolding(const std::string& event, const std::string& position,
                         const Symbol& symbol) = 0;
  virtual void OnOrder(const std::string& event, const std::string& client_order_id,
                       const std::string& order_id) = 0;
  virtual void OnConn(const std::string& event, const std::string& connection) = 0;
};
using WalletMonitorPtr = std::shared_ptr<WalletMonitor>;

// The result of a withdrawal: the transaction id and the exchange's reply.
struct Withdrawal {
  std::string TxID;
  ValueMap Raw;
};

class Wallet : public Startable {
 public:
  virtual exchange::Owner Owner() const = 0;
  virtual void SetOwner(const exchange::Owner& owner) = 0;
  virtual WalletInfo Info() const = 0;
  virtual Setting LoadSetting() = 0;
  // The exchange's clock: local time corrected by the measured offset.
  virtual Time ServerNow() = 0;

  virtual Result<AccountInfo> LoadAccountInfo() = 0;
  // sync: ask the exchange instead of the cache.
  virtual Result<std::map<std::string, BalancePtr>> ListBalance(bool sync) = 0;
  virtual BalancePtr LoadBalance(const std::string& asset, bool sync) = 0;
  virtual Error ClearBalance(std::span<const std::string> assets) = 0;
  virtual Result<std::map<std::string, HoldingPtr>> ListHolding(bool sync) = 0;
  virtual HoldingPtr LoadHolding(const std::string& position, const Symbol& symbol, bool sync) = 0;
  virtual Error ClearHolding(std::span<const Symbol> symbols) = 0;

  virtual Result<OrderResponsePtr> PlaceOrder(OrderRequestPtr request) = 0;
  virtual Result<OrderResponsePtr> CancelOrder(const Symbol& symbol,
                                               const std::string& client_order_id,
                                               const std::string& order_id) = 0;
  virtual Result<OrderResponsePtr> QueryOrder(const Symbol& symbol,
                                              const std::string& client_order_id,
                                              const std::string& order_id, bool sync) = 0;
  virtual Result<std::vector<OrderResponsePtr>> ListOrder(const Symbol& symbol, bool open_only,
                                                          int limit) = 0;
  virtual Error ClearOrder(const Symbol& symbol) = 0;
  virtual Result<std::vector<TransferPtr>> ListTransfer(const std::string& side, Time start,
                                                        Time end) = 0;
  virtual Result<Withdrawal> Withdraw(const std::string& asset, const Decimal& amount,
                                      const std::string& method, const std::string& password,
                                      const std::string& code, const std::string& to,
                                      const std::string& tag) = 0;

  virtual void AddWalletMonitor(WalletMonitorPtr monitor) = 0;
  virtual void RemoveWalletMonitor(WalletMonitorPtr monitor) = 0;
};

}  // namespace exchange
