// The Binance connector: one type for the spot ("ba-sp"), USDT-margined
// ("ba-uc") and coin-margined ("ba-bc") markets, told apart by the endpoint
// record it copies. It talks to Binance over REST and three market streams
// (tickers, k-lines, depth) plus the account stream of a listen key, and
// pushes every record into its connector base.
//
// Threads. Operations come from gRPC and base threads at once; stream
// handlers run on their keeper's read thread; the listen-key keep-alive runs
// on a task of its own from the wallet start until Stop.
//   tickerLock_   ticker24hr_ (written by the ticker handler, read by it)
//   keyLock_      walletKeyVal_, walletKeyLast_ (keepFails_ and keepNext_
//                 belong to the keep-alive task alone)
//   lifeLock_     Start and Stop
// The credentials, the leverage memory, the command acknowledgements and the
// keep-alive task lock themselves; ridSeq_, symbolSync_ and running_ are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/base/ack_waiter.h"
#include "exchange/base/credentials.h"
#include "exchange/base/forward.h"
#include "exchange/base/hooks.h"
#include "exchange/base/lever_memory.h"
#include "exchange/base/periodic_task.h"
#include "exchange/base/registration.h"
#include "exchange/base/rest_call.h"
#include "exchange/base/stream_kit.h"
#include "exchange/binance/sign.h"
#include "exchange/codec/form.h"
#include "exchange/model/value_map.h"

namespace exchange::binance {

// The endpoint record: REST base address and paths, and the stream addresses.
struct BinanceConf {
  std::string BaseURL;
  std::string Exchange;
  std::string Time;
  std::string ExchangeInfo;
  std::string KLine;
  std::string Ticker;
  std::string AccountInfo;
  std::string PositionInfo;
  std::string Withdraw;
  std::string Order;
  std::string OpenOrders;
  std::string AllOrders;
  std::string ListenKey;
  std::string Leverage;
  std::string MarginType;
  std::string MarketWs;
  std::string NotifyWs;

  // The fields TARNWELL_ENDPOINTS may replace: all of them.
  static const std::vector<base::ConfField<BinanceConf>>& Fields();
};

// The default records; TARNWELL_ENDPOINTS may replace their fields at
// start-up, before any connector copies them.
extern BinanceConf BinanceSpotConf;
extern BinanceConf BinanceUCConf;
extern BinanceConf BinanceBCConf;

// "btcusd_perp" → "BTCUSD": upper case without the perpetual ending.
std::string UnifiedName(std::string_view exchange_symbol);

// One market from the exchange information.
struct SymbolInfoImpl : exchange::SymbolInfo {
  std::string Exchange;
  std::string Symbol_;
  std::string BaseAsset;
  int BasePrecision = 0;
  std::string QuoteAsset;
  int QuotePrecision = 0;
  Decimal ContractSize_;
  std::string ContractStatus;
  std::string ContractType;
  std::vector<ValueMap> Filters;

  exchange::Symbol Symbol() const override { return {Exchange, BaseAsset + QuoteAsset}; }
  std::string Base() const override { return BaseAsset; }
  std::string Quote() const override { return QuoteAsset; }
  Decimal ContractSize() const override { return ContractSize_; }
  Decimal RoundBaseCeil(const Decimal& v) const override { return RoundCeil(v, BasePrecision); }
  Decimal RoundBaseFloor(const Decimal& v) const override { return RoundFloor(v, BasePrecision); }
  Decimal RoundQuoteCeil(const Decimal& v) const override { return RoundCeil(v, QuotePrecision); }
  Decimal RoundQuoteFloor(const Decimal& v) const override { return RoundFloor(v, QuotePrecision); }
  bool CanPlace(const Decimal&, const Decimal&, const Decimal&) const override { return true; }
};

class TickerEventValue;
class KLineEventValue;
class DepthEventValue;

class Binance : public base::Connector,
                public base::TickerLoader,
                public base::KLineLoader,
                public base::DepthLoader,
                public base::WalletLoader {
 public:
  using Span = std::chrono::nanoseconds;

  Binance(const exchange::Owner& owner, const BinanceConf& conf);
  ~Binance() override;

  BinanceConf Conf;  // set before Start
  // One-way position mode: orders carry no position side.
  bool BothSide = true;
  // Ping period of every keeper of this connector.
  Span PongDelay = std::chrono::seconds(30);
  // How long TickerSubscribe waits for each command reply.
  Span TickerWaitTimeout = std::chrono::seconds(5);
  // First pause after a failed listen-key request of the account stream;
  // it doubles with each further failure up to KeepRetryMax.
  Span ListenKeyRetry = std::chrono::seconds(1);
  // Round of the keep-alive task, and the age at which it renews the key.
  Span KeepRound = std::chrono::milliseconds(500);
  Span KeepPeriod = std::chrono::minutes(30);
  // A failed renewal is retried after KeepRetry, doubled with each further
  // failure up to KeepRetryMax (with jitter); after KeepFailLimit failures in
  // a row the key is taken as lost and the stream reconnects with a new one.
  Span KeepRetry = std::chrono::seconds(1);
  Span KeepRetryMax = std::chrono::minutes(1);
  int KeepFailLimit = 3;
  // The account stream pings every WalletPingDelay; Binance answers each
  // ping with a pong, so a stream that shows no life (event, ping or pong)
  // for WalletTimeout is dead and is reconnected.
  Span WalletPingDelay = std::chrono::seconds(5);
  Span WalletTimeout = std::chrono::seconds(20);

  // Startable
  Error Start(const ValueMap& options) override;
  Error Stop(const ValueMap& options) override;
  Error Wait(const ValueMap& options) override;
  std::string String() const;
  WalletInfo Info() const override;

  // Symbols
  Result<std::map<std::string, SymbolInfoPtr>> SyncSymbol();

  // Ticker hooks
  Result<TickerMap> TickerListLatest(std::span<const Symbol> symbols) override;
  Error TickerSubscribe(bool on, const std::string& key, const Symbol& symbol) override;

  // K-line hooks
  std::string KLineInterval2String(Duration interval) override;
  Result<Duration> KLineString2Interval(std::string_view text) override;
  Result<std::vector<KLinePtr>> KLineList(const Symbol& symbol, Duration interval,
                                          int limit) override;
  std::optional<WsCommand> KLineBuildWsCommand(bool sub, const Symbol& symbol,
                                               Duration interval) override;

  // Depth hook
  std::optional<WsCommand> DepthBuildWsCommand(bool sub, const Symbol& symbol) override;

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

  // Order results and updates in the model's words; with an error, the
  // response built so far.
  Result<OrderResponsePtr> AsResponse(const Json& order, bool stream_form) const;
  // The account stream's handler (a JSON object of one event).
  Error OnWalletMessage(std::string_view raw, const Json& message);

 private:
  // Stream set-up and handlers (ticker.cpp, kline.cpp, depth.cpp).
  base::KeeperSettings MarketKeeper(const char* kind) const;
  std::shared_ptr<WsKeepper> NewTickerKeeper();
  std::shared_ptr<WsKeepper> NewKLineKeeper();
  std::shared_ptr<WsKeepper> NewDepthKeeper();
  Error OnTicker(TickerEventValue& event);
  Error OnKLine(KLineEventValue& event);
  Error OnDepth(DepthEventValue& event);
  nlohmann::json Command(bool sub, const std::string& stream);

  // The wallet side (wallet.cpp, account.cpp).
  Error StartWallet(const ValueMap& options);
  void StopWallet();
  // Logs a failure only when told to: retries log once per failing streak.
  Result<std::string> NewListenKey(bool log_failure = true);
  Error KeepListenKey(const std::string& key);
  void KeepAliveRound();
  std::pair<WsHeader, std::string> WalletURI();
  // The listen-key requests are not signed; they carry only the key header.
  base::RestCall Keyed(std::string method, std::string body) const;
  bool Contract() const { return Conf.Exchange != "ba-sp"; }
  Error OnAccountUpdate(const Json& message);
  Error OnListenKeyExpired(const Json& message);
  Error OnSwapAccountUpdate(const Json& message);
  Error OnOrderUpdate(std::string_view raw, const Json& order);
  Error SetLeverage(const std::string& key, const std::string& exchange_symbol, int64_t lever);
  SymbolInfoPtr FindSymbol(const Symbol& symbol) const;

  std::atomic<bool> symbolSync_{false};
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> ridSeq_{0};

  base::Credentials keys_;
  base::StreamKit streams_;
  base::RestCaller rest_;
  base::AckWaiter tickerWait_;    // replies to subscribe commands, by command id
  base::PeriodicTask keepAlive_;  // the listen key's keep-alive; its Pause also ends key retries

  mutable std::mutex keyLock_;
  std::string walletKeyVal_;
  std::chrono::steady_clock::time_point walletKeyLast_{};
  // The renewals failed in a row and when to try again (keep-alive task only).
  int keepFails_ = 0;
  std::chrono::steady_clock::time_point keepNext_{};

  base::LeverMemory leverSetted_;

  mutable std::shared_mutex tickerLock_;
  std::map<std::string, Decimal, std::less<>> ticker24hr_;  // stream symbol → last price

  std::mutex lifeLock_;
};

std::shared_ptr<Binance> NewBinance(const exchange::Owner& owner, const BinanceConf& conf);
std::shared_ptr<Binance> NewBinanceSpot(const exchange::Owner& owner);
std::shared_ptr<Binance> NewBinanceUC(const exchange::Owner& owner);
std::shared_ptr<Binance> NewBinanceBC(const exchange::Owner& owner);

}  // namespace exchange::binance
