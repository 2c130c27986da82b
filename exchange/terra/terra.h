// The Terra connector ("tr-sp"): swaps of Terra assets through the bridge
// service, a local process that holds the chain wallet, signs and broadcasts
// transactions and answers plain HTTP calls with JSON. It lists symbols,
// polls tickers, lists balances, places swaps and makes withdrawals; it has
// no streams, no k-lines and no book.
//
// A swap is placed once and never sent again: the placement carries the
// client order id ("cid"), by which the bridge files the swap, so a swap
// whose answer was lost is found again with the order query. A swap the
// bridge has broadcast but the chain has not yet included is pending; the
// swap watcher asks for it until it is final and reports it once.
//
// Threads. Operations come from gRPC and base threads at once; the ticker
// loop and the swap watcher run on tasks of their own from the start until
// Stop.
//   bridgeLock_  serialises the ticker list, balance list, withdrawals, swaps
//                and swap queries of this connector
//   keyLock_     address_, mnemonic_
//   swapLock_    pending_, reported_
//   lifeLock_    Start and Stop, tickerRunning_
// symbolSync_ and running_ are atomics; the tasks lock themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/base/forward.h"
#include "exchange/base/hooks.h"
#include "exchange/base/periodic_task.h"
#include "exchange/base/registration.h"
#include "exchange/model/json.h"
#include "exchange/model/value_map.h"
#include "exchange/terra/swap.h"

namespace exchange {
class HttpClient;
}

namespace exchange::terra {

class BridgeDialer;

// The pseudo host of the default BaseURL and its port.
inline constexpr std::string_view kBridgePseudoAddress = "terra-bridge:80";
// The bridge address when TERRA_ADDR is not set.
inline constexpr std::string_view kDefaultBridgeAddress = "127.0.0.1:30800";

// TERRA_ADDR when set and not empty, else the default; read once, when the
// first connector is made.
const std::string& BridgeAddress();

// The endpoint record. BaseURL's default host is a pseudo host that only the
// connector's own dialer knows: it leads to the bridge address.
struct TerraConf {
  std::string BaseURL;
  std::string Exchange;

  static const std::vector<base::ConfField<TerraConf>>& Fields();
};

extern TerraConf TerraSPConf;

class Terra : public base::Connector, public base::TickerLoader, public base::WalletLoader {
 public:
  using Span = std::chrono::nanoseconds;

  Terra(const exchange::Owner& owner, const TerraConf& conf);
  ~Terra() override;

  TerraConf Conf;  // set before Start
  bool BothSide = true;
  // Period of the ticker loop.
  Span TickerDelay = std::chrono::seconds(1);
  // Period of the swap watcher's questions about pending swaps.
  Span SwapPoll = std::chrono::seconds(1);
  // Deadline of every bridge call; set before Start.
  Span CallTimeout = std::chrono::seconds(10);
  // Where the pseudo host leads; the process's bridge address by default.
  std::string BridgeAddr = BridgeAddress();

  // Startable
  Error Start(const ValueMap& options) override;
  Error Stop(const ValueMap& options) override;
  Error Wait(const ValueMap& options) override;
  // Owner type, owner id and user id, joined by commas.
  std::string String() const;
  WalletInfo Info() const override;

  Error SyncSymbol();

  // Ticker hooks: tickers reach the base by polling, so subscribing does nothing.
  Result<TickerMap> TickerListLatest(std::span<const Symbol> symbols) override;
  Error TickerSubscribe(bool on, const std::string& key, const Symbol& symbol) override;

  // Wallet hooks
  WalletInfo Info() override;
  Result<Time> LoadServerTime() override;
  Result<AccountInfo> LoadAccountInfoCall() override;
  Result<base::BalanceMap> ListBalanceCall() override;
  Result<base::HoldingMap> ListHoldingCall() override;
  Result<OrderResponsePtr> PlaceOrderCall(const OrderRequestPtr& request) override;
  Result<OrderResponsePtr> CancelOrderCall(const Symbol& symbol, const std::string& client_order_id,
                                           const std::string& order_id) override;
  Result<OrderResponsePtr> QueryOrderCall(const Symbol& symbol, const std::string& client_order_id,
                                          const std::string& order_id, bool sync) override;
  Result<std::vector<OrderResponsePtr>> ListOrderCall(const Symbol& symbol, bool open_only,
                                                      int limit) override;
  Result<Withdrawal> WithdrawCall(const std::string& asset, const Decimal& amount,
                                  const std::string& method, const std::string& password,
                                  const std::string& code, const std::string& to,
                                  const std::string& tag) override;
  Result<std::vector<TransferPtr>> ListTransferCall(const std::string& side, Time start,
                                                    Time end) override;

  // Swaps broadcast and not yet final, by transaction hash.
  size_t PendingSwaps() const;

 private:
  // One bridge call: the answer's text, also with a failure when one was read.
  Result<std::string> Call(std::string_view method, const std::string& target,
                           const std::string& body = "");
  // A bridge GET that acts (a swap, a withdrawal): never sent twice, and a
  // failure once it may have arrived wraps ErrOutcomeUnknown.
  Result<std::string> CallOnce(const std::string& target);
  // A text with the mnemonic masked, for log lines and errors.
  std::string Masked(std::string text) const;
  Error Masked(const Error& err) const;
  std::string Address() const;

  void StartTickerLoop();
  void StopTickerLoop();
  void TickerRound();

  Error StartWallet(const ValueMap& wallet);
  void StopWallet();
  // Files a swap answer of the bridge as an order response and tells the
  // wallet monitors when it is new or final (each final swap once).
  Result<OrderResponsePtr> Conclude(const OrderRequestPtr& request, const Decimal& sent,
                                    const std::string& target, const std::string& text,
                                    bool placing);
  void Track(const OrderRequestPtr& request, const Decimal& sent, const OrderResponsePtr& response);
  void WatchRound();
  // The request a swap answer belongs to: the placed one, else the swap's own fields.
  OrderRequestPtr RequestOf(const Json& answer, const std::string& client_order_id,
                            const std::string& order_id);

  std::atomic<bool> symbolSync_{false};
  std::atomic<bool> running_{false};

  std::unique_ptr<BridgeDialer> dialer_;
  std::unique_ptr<HttpClient> client_;

  std::mutex bridgeLock_;

  mutable std::mutex keyLock_;
  std::string address_;
  std::string mnemonic_;

  struct Pending {
    OrderRequestPtr request;
    Decimal sent;
  };
  mutable std::mutex swapLock_;
  std::map<std::string, Pending> pending_;  // by transaction hash
  std::set<std::string> reported_;          // final swaps told to the monitors

  base::PeriodicTask tickerLoop_;
  bool tickerRunning_ = false;  // under lifeLock_
  base::PeriodicTask swapWatch_;
  std::mutex lifeLock_;
};

std::shared_ptr<Terra> NewTerra(const exchange::Owner& owner, const TerraConf& conf);
std::shared_ptr<Terra> NewTerraSpot(const exchange::Owner& owner);

}  // namespace exchange::terra
