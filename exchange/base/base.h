// The connector base: the object every exchange connector owns and forwards
// its shared market and wallet operations to. It keeps every cache, monitor
// list, the order cache, the limiters, the HTTP client and the server-time
// offset; the connector only talks to its exchange, through the hooks it
// installs (hooks.h) and the stream keepers it hands over, and pushes every
// stream record into the receivers.
//
// Threads. Operations come from gRPC request threads, receivers from the
// keepers' read threads, all at once. Each cache group has its own lock:
//   tickerLock_   tickerCache_, tickerMonitor_, tickerProgress_, TickerClient,
//                 TickerCached, TickerLoader
//   klineLock_    klineCache_ (and the records in it), klineMonitor_,
//                 klineProgress_, KLineClient, KLineLoader
//   depthLock_    depthCache_, depthMonitor_, depthProgress_, DepthClient,
//                 DepthLoader
//   balanceLock_  balanceInfo_
//   holdingLock_  holdingInfo_
//   walletLock_   walletMonitor_, WalletClient, WalletLoader
//   orderLock_    orderCache_ (and the records in it)
//   ownerLock_    owner_
// The order counters and the synced flag (metrics) are relaxed atomics.
// No operation holds two of them at once. Hooks and keepers are looked up
// under their lock; monitors are always called with no lock held, so a
// monitor may call back into the base. The depth and k-line cache start and
// stop hold their lock across the command hook and the keeper's subscribe;
// TickerSubscribe and every wallet hook run with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "exchange/model/account_records.h"
#include "exchange/base/clock.h"
#include "exchange/base/depth.h"
#include "exchange/base/hooks.h"
#include "exchange/base/kline.h"
#include "exchange/base/monitors.h"
#include "exchange/base/order_keep.h"
#include "exchange/base/ticker.h"
#include "exchange/base/wallet.h"
#include "exchange/model/error.h"
#include "exchange/net/limit.h"
#include "exchange/loaders.h"
#include "exchange/model/owner.h"
#include "exchange/wallet.h"
#include "exchange/net/ws.h"

namespace exchange {
class HttpClient;
}

namespace exchange::base {

class BaseMetrics;

// What the base counts for the host's metrics (base_metrics.cpp).
struct OrderCounters {
  std::atomic<uint64_t> placed{0};     // placements the exchange accepted
  std::atomic<uint64_t> failed{0};     // placements that failed or whose outcome stayed unknown
  std::atomic<uint64_t> cancelled{0};  // cancels the exchange accepted
  std::atomic<uint64_t> done{0};       // orders told in a final state by the account stream
};

class Base {
 public:
  // Tests pass a manual clock; null is the system clock.
  Base(const exchange::Owner& owner, std::shared_ptr<base::Clock> clock = nullptr);
  ~Base();
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;

  // Spaces the REST loads of tickers and k-lines (it never serialises them).
  const std::shared_ptr<LimitCaller> MarketCaller;
  // For the connector's own use; the base does not call through it.
  const std::shared_ptr<LimitCaller> WalletCaller;
  // The connector's one HTTP client, dialled through SharedDialer.
  const std::shared_ptr<HttpClient> Client;

  // A placement or cancel whose outcome is unknown (ErrOutcomeUnknown) is
  // resolved by querying the order up to ResolveAttempts times, ResolvePause
  // apart, before the caller is answered. Set before the wallet starts.
  int ResolveAttempts = 3;
  std::chrono::nanoseconds ResolvePause = std::chrono::milliseconds(500);

  // --- the object (base.cpp) ---
  std::string String() const;  // the owner's text form
  exchange::Owner Owner() const;
  void SetOwner(const exchange::Owner& owner);
  Setting LoadSetting() const { return setting_; }
  // From the WalletLoader; empty without one.
  WalletInfo Info() const;
  // Measures the exchange clock's offset; see base.cpp for the rules.
  Error SyncServerTime(int attempts);
  Time ServerNow() const;
  std::chrono::nanoseconds SrvTimeOffset() const {
    return std::chrono::nanoseconds(srvTimeOffset_.load());
  }
  base::Clock& Clock() const { return *clock_; }
  const OrderCounters& Orders() const { return orders_; }
  // Whether SyncServerTime has measured the offset.
  bool ServerTimeSynced() const { return srvTimeSynced_.load(std::memory_order_relaxed); }

  // --- tickers (ticker.cpp) ---
  // TickerCached becomes true exactly when a keeper is given.
  void SetupTicker(TickerLoader* loader, std::shared_ptr<WsKeepper> keeper);
  // For connectors that poll instead of streaming.
  void SetTickerCached(bool cached);
  void StartTicker();
  void StopTicker();
  std::shared_ptr<WsKeepper> TickerClient() const;
  Error StartCacheTicker(const Symbol& symbol);
  Error StopCacheTicker(const Symbol& symbol);
  Error AddTickerMonitor(const Symbol& symbol, const TickerMonitorPtr& monitor);
  Error RemoveTickerMonitor(const Symbol& symbol, const TickerMonitorPtr& monitor);
  Error ReceiveTicker(const TickerPtr& ticker);
  Result<TickerMap> ListLatestTicker(std::span<const Symbol> symbols);
  Result<TickerPtr> LoadLatestTicker(const Symbol& symbol);

  // --- k-lines (kline.cpp) ---
  void SetupKLine(KLineLoader* loader, std::shared_ptr<WsKeepper> keeper);
  void StartKLine();
  void StopKLine();
  std::shared_ptr<WsKeepper> KLineClient() const;
  Error StartCacheKLine(const Symbol& symbol, Duration interval);
  Error StopCacheKLine(const Symbol& symbol, Duration interval);
  // Interval 0 stands for every interval.
  Error AddKLineMonitor(const Symbol& symbol, Duration interval, const KLineMonitorPtr& monitor);
  Error RemoveKLineMonitor(const Symbol& symbol, Duration interval, const KLineMonitorPtr& monitor);
  Error ReceiveKLine(const KLinePtr& kline);
  // Newest first.
  Result<std::vector<KLinePtr>> ListKLine(const Symbol& symbol, Duration interval, int limit);
  Result<KLinePtr> LoadKLine(const Symbol& symbol, Duration interval);

  // --- depths (depth.cpp) ---
  void SetupDepth(DepthLoader* loader, std::shared_ptr<WsKeepper> keeper);
  void StartDepth();
  void StopDepth();
  std::shared_ptr<WsKeepper> DepthClient() const;
  Error StartCacheDepth(const Symbol& symbol);
  Error StopCacheDepth(const Symbol& symbol);
  Error AddDepthMonitor(const Symbol& symbol, const DepthMonitorPtr& monitor);
  Error RemoveDepthMonitor(const Symbol& symbol, const DepthMonitorPtr& monitor);
  Error ReceiveDepth(const DepthPtr& depth);
  Result<DepthPtr> LoadLatestDepth(const Symbol& symbol);

  // --- the shared symbol cache (symbol.cpp) ---
  void CacheSymbol(const std::map<std::string, SymbolInfoPtr>& symbols);
  SymbolInfoPtr LoadSymbol(const Symbol& symbol);
  // Every synchronised exchange's symbols; the key does not filter.
  Result<std::vector<SymbolInfoPtr>> ListSymbol(const std::string& ex);

  // --- the wallet (wallet.cpp, order.cpp) ---
  // Installs the hooks and the account-stream keeper, and starts the keeper.
  void SetupWallet(WalletLoader* loader, std::shared_ptr<WsKeepper> keeper);
  void StopWallet();
  std::shared_ptr<WsKeepper> WalletClient() const;
  Result<AccountInfo> LoadAccountInfo();
  // Always asks the exchange and files the answer.
  Result<BalanceMap> ListBalance(bool sync);
  BalancePtr LoadBalance(const std::string& asset, bool sync);
  Error ClearBalance(std::span<const std::string> assets);
  Result<HoldingMap> ListHolding(bool sync);
  HoldingPtr LoadHolding(const std::string& position, const Symbol& symbol, bool sync);
  Error ClearHolding(std::span<const Symbol> symbols);
  Result<OrderResponsePtr> PlaceOrder(const OrderRequestPtr& request);
  Result<OrderResponsePtr> CancelOrder(const Symbol& symbol, const std::string& client_order_id,
                                       const std::string& order_id);
  Result<OrderResponsePtr> QueryOrder(const Symbol& symbol, const std::string& client_order_id,
                                      const std::string& order_id, bool sync);
  Result<std::vector<OrderResponsePtr>> ListOrder(const Symbol& symbol, bool open_only, int limit);
  Error ClearOrder(const Symbol& symbol);
  // A copy of the record under the order id, else the client order id.
  std::optional<OrderCache> LoadOrderCache(const std::string& client_order_id,
                                           const std::string& order_id);
  Result<Withdrawal> Withdraw(const std::string& asset, const Decimal& amount,
                              const std::string& method, const std::string& password,
                              const std::string& code, const std::string& to,
                              const std::string& tag);
  Result<std::vector<TransferPtr>> ListTransfer(const std::string& side, Time start, Time end);
  void ReceiveBalance(const BalancePtr& balance);
  void ReceiveHolding(const HoldingPtr& holding);
  Error ReceiveOrder(const std::string& event, const OrderResponsePtr& response);
  void ConnReady();
  void ConnClosed();
  // Reads balances, holdings and the orders still open or unknown from the
  // exchange and passes on what changed while the account stream was down
  // (repair.cpp). Runs on the account keeper's read thread before "conn_ready".
  void RepairWallet();
  void AddWalletMonitor(const WalletMonitorPtr& monitor);
  void RemoveWalletMonitor(const WalletMonitorPtr& monitor);

 private:
  WalletLoader* WalletHooks() const;
  // Names the keeper's exchange and stream kind in the metrics; before its start.
  void LabelKeeper(WsKeepper* keeper, const char* kind) const;
  // Asks the exchange for an order after a call with an unknown outcome;
  // see order.cpp.
  Result<OrderResponsePtr> ResolveOrder(WalletLoader& hooks, const char* what,
                                        const Symbol& symbol, const std::string& client_order_id,
                                        const std::string& order_id, const Error& cause);
  // The k-line key, or "not supported" without a KLineLoader; klineLock_ held.
  Result<std::string> KLineKeyLocked(const Symbol& symbol, Duration interval) const;
  void NotifyWallet(const std::function<void(WalletMonitor&)>& call);
  void MonitorFault(const char* what) const;

  mutable std::mutex ownerLock_;
  exchange::Owner owner_;
  const Setting setting_;
  const std::shared_ptr<base::Clock> clock_;
  std::atomic<int64_t> srvTimeOffset_{0};  // nanoseconds, exchange clock minus local clock
  std::atomic<bool> srvTimeSynced_{false};
  OrderCounters orders_;

  mutable std::shared_mutex tickerLock_;
  std::map<std::string, TickerCache, std::less<>> tickerCache_;
  MonitorMap<TickerMonitor> tickerMonitor_;
  Progress tickerProgress_;
  std::shared_ptr<WsKeepper> tickerClient_;
  bool tickerCached_ = false;
  TickerLoader* tickerLoader_ = nullptr;

  mutable std::shared_mutex klineLock_;
  std::map<std::string, KLineCache, std::less<>> klineCache_;
  MonitorMap<KLineMonitor> klineMonitor_;
  const int klineMax_ = kKLineMax;
  Progress klineProgress_;
  std::shared_ptr<WsKeepper> klineClient_;
  KLineLoader* klineLoader_ = nullptr;

  mutable std::shared_mutex depthLock_;
  std::map<std::string, DepthCache, std::less<>> depthCache_;
  MonitorMap<DepthMonitor> depthMonitor_;
  Progress depthProgress_;
  std::shared_ptr<WsKeepper> depthClient_;
  DepthLoader* depthLoader_ = nullptr;

  mutable std::shared_mutex balanceLock_;
  BalanceMap balanceInfo_;

  mutable std::shared_mutex holdingLock_;
  HoldingMap holdingInfo_;

  mutable std::shared_mutex walletLock_;
  MonitorList<WalletMonitor> walletMonitor_;
  std::shared_ptr<WsKeepper> walletClient_;
  WalletLoader* walletLoader_ = nullptr;

  mutable std::shared_mutex orderLock_;
  std::map<std::string, std::shared_ptr<OrderCache>> orderCache_;
  const std::chrono::nanoseconds orderKeep_ = OrderKeep();

  // Last: reported from construction until the other members go.
  std::unique_ptr<BaseMetrics> metrics_;
};

std::unique_ptr<Base> NewBase(const exchange::Owner& owner,
                              std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace exchange::base
