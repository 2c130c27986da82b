// The WOO connector ("wo-sp"): WOO's spot markets over REST, three public
// streams (best bid and offer, k-lines, order book) and the private stream of
// an application, with balances, holdings and orders. WOO signs every call
// but the symbol list, and opens its streams only to an application id, so
// the market side runs with the application id, API key and secret too.
//
// Threads. Operations come from gRPC and base threads at once; stream
// handlers run on their keeper's read thread.
//   keyLock_     appid_ (the API key and secret live in keys_, which locks itself)
//   clientLock_  clientIds_, clientOrder_
//   lifeLock_    Start and Stop
// The private stream's authentication state (auth_) belongs to the account
// keeper's read thread alone; symbolSync_ and running_ are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/base/credentials.h"
#include "exchange/base/forward.h"
#include "exchange/base/hooks.h"
#include "exchange/base/registration.h"
#include "exchange/base/rest_call.h"
#include "exchange/base/stream_kit.h"
#include "exchange/model/json.h"
#include "exchange/model/value_map.h"

namespace exchange::woo {

// The endpoint record: the REST base address, its paths and the two stream
// addresses (the application id is appended to both).
struct WooConf {
  std::string BaseURL;
  std::string Exchange;
  std::string ExchangeInfo;
  std::string KLine;
  std::string Orderbook;
  std::string AccountInfo;
  std::string Order;
  std::string QueryOrder;
  std::string ListOrder;
  std::string CancelOrder;
  std::string MarketWs;
  std::string NotifyWs;

  static const std::vector<base::ConfField<WooConf>>& Fields();
};

// Wraps the answer text of a call that WOO answered with "success" false.
inline const Error ErrNotSuccess = Error::New("answer is not success");

// The default record; TARNWELL_ENDPOINTS may replace its fields at start-up.
extern WooConf WooSPConf;

// "SPOT_BTC_USDT" → "BTCUSDT".
std::string UnifiedName(std::string_view woo_symbol);

// One row of WOO's symbol list.
struct SymbolInfoImpl : exchange::SymbolInfo {
  std::string Exchange;
  std::string BaseAsset;
  int BasePrecision = 0;
  std::string QuoteAsset;
  int QuotePrecision = 0;
  Decimal ContractSize_;
  std::string CreatedTime;
  std::string UpdatedTime;
  std::string Symbol_;  // "SPOT_BTC_USDT"
  Decimal QuoteMin, QuoteMax, QuoteTick, BaseMin, BaseMax, BaseTick, MinNotional, PriceRange;

  exchange::Symbol Symbol() const override { return {Exchange, UnifiedName(Symbol_)}; }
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

class Woo : public base::Connector,
            public base::TickerLoader,
            public base::KLineLoader,
            public base::DepthLoader,
            public base::WalletLoader {
 public:
  using Span = std::chrono::nanoseconds;

  Woo(const exchange::Owner& owner, const WooConf& conf);
  ~Woo() override;

  WooConf Conf;  // set before Start
  bool BothSide = true;
  // Every keeper pings with {"event":"ping"} every PingDelay, which WOO
  // answers; a stream that shows no life for StreamTimeout is reconnected.
  Span PingDelay = std::chrono::seconds(10);
  Span StreamTimeout = std::chrono::seconds(30);
  // Pause between the private stream's authentication and subscriptions.
  Span SubsDelay = std::chrono::milliseconds(100);
  // How long the private stream waits for the answer to its authentication.
  Span AuthTimeout = std::chrono::seconds(10);
  // The keepers' pause before they connect again.
  Span ReconnectDelay = std::chrono::seconds(1);

  // Startable
  Error Start(const ValueMap& options) override;
  Error Stop(const ValueMap& options) override;
  Error Wait(const ValueMap& options) override;
  // Owner type, owner id and user id, joined by commas.
  std::string String() const;
  WalletInfo Info() const override;

  // Symbols (market.cpp)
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

  // Wallet hooks (wallet.cpp, order.cpp)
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

  // Order records of the REST reads and of the stream in the model's words;
  // with an error, the response built so far.
  Result<OrderResponsePtr> AsResponse(const Json& order) const;
  Result<OrderResponsePtr> AsStreamResponse(const Json& data) const;

  // Stream handlers, public for the decode bench and the tests.
  Error OnTicker(TickerEventValue& event);
  Error OnKLine(KLineEventValue& event);
  Error OnDepth(DepthEventValue& event);
  Error OnWalletMessage(std::string_view raw, const Json& message);

 private:
  // Market streams (market.cpp).
  base::KeeperSettings MarketKeeper(const char* owner_type) const;
  std::shared_ptr<WsKeepper> NewTickerKeeper();
  std::shared_ptr<WsKeepper> NewKLineKeeper();
  std::shared_ptr<WsKeepper> NewDepthKeeper();
  // The keeper the message came on answers a ping with a pong.
  Error Pong(WsKeepper* keeper);
  // An acknowledgement of a command: logged when it reports a failure.
  void OnCommandAnswer(const char* stream, std::string_view id, std::string_view topic,
                       bool success, std::string_view message);
  Result<TickerPtr> LoadTicker(const SymbolInfoImpl& info);
  const SymbolInfoImpl* FindSymbol(const Symbol& symbol, SymbolInfoPtr& hold) const;

  // The wallet side (wallet.cpp, order.cpp).
  Error StartWallet(const ValueMap& wallet);
  void StopWallet();
  // The private stream's login and subscriptions, before "conn_ready".
  Error Authenticate(WsKeepper& keeper);
  Error OnOrderReport(std::string_view raw, const Json& message);
  Result<OrderResponsePtr> ReadOrder(const std::string& order_id);
  // The client order id the base filed for one WOO reports as an integer,
  // which has lost its leading zeros.
  std::string KnownClientID(const std::string& reported) const;
  void RememberClientID(const std::string& client_order_id);
  std::string AppID() const;

  std::atomic<bool> symbolSync_{false};
  std::atomic<bool> running_{false};

  base::Credentials keys_;
  mutable std::mutex keyLock_;
  std::string appid_;

  base::StreamKit streams_;
  base::RestCaller rest_;  // a "success" false answer is a failure (ErrNotSuccess)
  base::RestCaller raw_;   // the caller reads "success" itself

  // The private stream's authentication answer (account keeper's read thread only).
  struct AuthState {
    std::string id;  // of the command awaiting its answer; empty when none is
    bool answered = false;
    bool success = false;
    std::string message;
  };
  AuthState auth_;
  std::shared_ptr<WsKeepper> walletKeeper_;  // under lifeLock_

  mutable std::mutex clientLock_;
  std::map<std::string, std::string> clientIds_;  // value without leading zeros → as placed
  std::deque<std::string> clientOrder_;           // the keys of clientIds_, oldest first

  std::mutex lifeLock_;
};

std::shared_ptr<Woo> NewWoo(const exchange::Owner& owner, const WooConf& conf);
std::shared_ptr<Woo> NewWooSpot(const exchange::Owner& owner);

// A new random (version 4) UUID in its text form, for stream command ids.
std::string NewUUID();

}  // namespace exchange::woo
