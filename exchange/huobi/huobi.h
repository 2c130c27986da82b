// The Huobi connector: HuobiSpot for spot ("hb-sp") and HuobiSwap for the
// USDT-margined swaps in cross-margin mode ("hb-uc") and the coin-margined
// swaps ("hb-bc"), told apart by the endpoint record each HuobiSwap copies.
// Both talk to Huobi over signed REST, the gzip-compressed public stream
// (tickers, k-lines, order books) and a private stream (spot: balances and
// orders; contracts: balances, positions and orders), and push every record
// into their connector base.
//
// Threads. Operations come from gRPC and base threads at once; stream
// handlers run on their keeper's read thread; the keep-alive loop runs on a
// thread of its own between Start and Stop.
//   lifeLock_   Start and Stop
//   aliveLock_  the keep-alive loop's stop flag (aliveStop_)
//   clientLock_ (HuobiSwap) clientIds_
// The credentials and builders lock themselves; spotID_, symbolSync_ and
// running_ are atomics. Conf is written only before Start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchange/base/credentials.h"
#include "exchange/base/forward.h"
#include "exchange/base/hooks.h"
#include "exchange/base/registration.h"
#include "exchange/base/rest_call.h"
#include "exchange/base/stream_kit.h"
#include "exchange/huobi/sign.h"
#include "exchange/model/value_map.h"

namespace exchange::huobi {

// The spot endpoint record: Huobi's spot REST address and its two streams.
struct HuobiSpotConf {
  std::string BaseURL;   // REST, scheme included
  std::string MarketWs;  // the public stream
  std::string NotifyWs;  // the private stream (version 2)

  static const std::vector<base::ConfField<HuobiSpotConf>>& Fields();
};

// The contract endpoint record: the paths and topics of one contract kind
// under the contract host of BaseURL. MarketWs and NotifyWs are paths under
// that host, or full stream addresses (ws:// or wss://) when pointed
// elsewhere.
struct HuobiSwapConf {
  std::string Exchange;
  std::string ContactInfo;
  std::string KLine;
  std::string Ticker;
  std::string AccountInfo;
  std::string PositionInfo;
  std::string PlaceOrder;
  std::string CancelOrder;
  std::string CancelOrderAll;
  std::string OrderInfo;
  std::string OpenOrders;
  std::string HisOrders;
  std::string MarketWs;
  std::string NotifyWs;
  std::string BalanceSub;
  std::string PositionSub;
  std::string OrderSub;
  std::string BaseURL;  // REST, scheme included

  static const std::vector<base::ConfField<HuobiSwapConf>>& Fields();
};

extern HuobiSpotConf HuobiSpotConfSP;
extern HuobiSwapConf HuobiSwapConfUC;
extern HuobiSwapConf HuobiSwapConfBC;

// The host (with its port when named) of an address, lower case: what
// signatures name.
std::string HostOf(std::string_view url);
// The path of an address ("/" at least).
std::string PathOf(std::string_view url);
// A stream field as an address: itself when it names a scheme, else "wss://"
// + the host of base_url + the path.
std::string StreamAddress(const std::string& base_url, const std::string& field);

// "BTC-USDT" → "BTCUSDT".
std::string UnifiedSwapSymbol(std::string_view contract_code);

// One entry of the spot symbol list.
struct SpotSymbolInfoImpl : exchange::SymbolInfo {
  std::string Exchange;
  std::string BaseCurrency;
  std::string QuoteCurrency;
  int PricePrecision = 0;
  int AmountPrecision = 0;
  std::string SymbolPartition;
  std::string Symbol_;
  std::string State;
  int ValuePrecision = 0;
  Decimal LimitOrderMinOrderAmt, LimitOrderMaxOrderAmt, SellMarketMinOrderAmt,
      SellMarketMaxOrderAmt, BuyMarketMaxOrderValue, MinOrderValue, MaxOrderValue, LeverageRatio;

  exchange::Symbol Symbol() const override;
  std::string Base() const override;
  std::string Quote() const override;
  Decimal ContractSize() const override { return Decimal(); }
  Decimal RoundBaseCeil(const Decimal& v) const override { return RoundCeil(v, AmountPrecision); }
  Decimal RoundBaseFloor(const Decimal& v) const override { return RoundFloor(v, AmountPrecision); }
  Decimal RoundQuoteCeil(const Decimal& v) const override { return RoundCeil(v, PricePrecision); }
  Decimal RoundQuoteFloor(const Decimal& v) const override { return RoundFloor(v, PricePrecision); }
  bool CanPlace(const Decimal&, const Decimal&, const Decimal&) const override { return true; }
};

// One entry of a contract list.
struct SwapSymbolInfoImpl : exchange::SymbolInfo {
  std::string Exchange;
  std::string Symbol_;
  std::string ContractCode;
  Decimal ContractSize_;
  Decimal PriceTick;
  int PricePrecision = 0;
  int AmountPrecision = 0;
  std::string SettlementDate, DeliveryTime, CreateDate;
  int ContractStatus = 0;
  std::string SupportMarginMode;

  exchange::Symbol Symbol() const override;
  std::string Base() const override { return Symbol_; }
  std::string Quote() const override;
  Decimal ContractSize() const override { return ContractSize_; }
  Decimal RoundBaseCeil(const Decimal& v) const override { return RoundCeil(v, AmountPrecision); }
  Decimal RoundBaseFloor(const Decimal& v) const override { return RoundFloor(v, AmountPrecision); }
  Decimal RoundQuoteCeil(const Decimal& v) const override { return RoundCeil(v, PricePrecision); }
  Decimal RoundQuoteFloor(const Decimal& v) const override { return RoundFloor(v, PricePrecision); }
  bool CanPlace(const Decimal&, const Decimal&, const Decimal&) const override { return true; }
};

class DepthRaw;
class KLineRaw;

// What both connector types share: the base, the REST caller with Huobi's
// signature, the keep-alive loop, the k-line and order-book streams.
class Huobi : public base::Connector,
              public base::TickerLoader,
              public base::KLineLoader,
              public base::DepthLoader,
              public base::WalletLoader {
 public:
  using Span = std::chrono::nanoseconds;
  ~Huobi() override;

  // The keep-alive loop's pause between pongs.
  Span KeepAliveDelay = std::chrono::seconds(3);
  Span ReconnectDelay = std::chrono::seconds(1);
  // The pause between the private subscriptions, and the wait for the
  // answer to the private stream's authentication.
  Span SubsPause = std::chrono::milliseconds(100);
  Span AuthTimeout = std::chrono::seconds(10);
  // The local clock of signatures; tests fix it.
  std::function<Time()> Now = [] { return std::chrono::system_clock::now(); };

  Error Start(const ValueMap& options) override;
  Error Stop(const ValueMap& options) override;
  Error Wait(const ValueMap& options) override;
  std::string String() const { return base().String(); }
  WalletInfo Info() const override { return WalletInfo{key_}; }
  WalletInfo Info() override { return WalletInfo{key_}; }

  virtual Result<std::map<std::string, SymbolInfoPtr>> SyncSymbol() = 0;
  bool Running() const { return running_.load(); }

  // K-line and depth hooks.
  std::string KLineInterval2String(Duration interval) override;
  Result<Duration> KLineString2Interval(std::string_view text) override;

  Result<Withdrawal> WithdrawCall(const std::string& asset, const Decimal& amount,
                                  const std::string& method, const std::string& password,
                                  const std::string& code, const std::string& to,
                                  const std::string& tag) override;
  Result<std::vector<TransferPtr>> ListTransferCall(const std::string& side, Time start,
                                                    Time end) override;

  // The stream handlers of k-lines and order books.
  Error OnKLine(std::string_view raw, KLineRaw& message);
  Error OnDepth(DepthRaw& message);

 protected:
  Huobi(const exchange::Owner& owner, std::string name, std::string key,
        const std::string* base_url);

  // The symbol of an exchange name in a channel.
  virtual Symbol ChannelSymbol(std::string_view name) const = 0;
  virtual std::shared_ptr<WsKeepper> NewTickerKeeper() = 0;
  virtual std::string MarketURL() const = 0;
  virtual const char* KLineOwnerType() const = 0;
  virtual const char* DepthOwnerType() const = 0;
  // The pong of the keep-alive loop.
  virtual WsCommand KeepAlivePong(int64_t ms) const = 0;
  virtual Error StartWallet(const ValueMap& options) = 0;

  // A keeper of the public stream whose frames decode into Value.
  template <class Value>
  std::shared_ptr<WsKeepper> MarketKeeper(const char* owner_type,
                                          std::function<Error(std::string_view, Value&)> handler) {
    auto keeper = base::NewStreamKeeper<Value>({.url = MarketURL(), .owner_type = owner_type},
                                               std::move(handler));
    keeper->ConnDelay = ReconnectDelay;
    return keeper;
  }
  // Answers a server ping on a keeper with the pong of the same value.
  Error AnswerPing(const std::shared_ptr<WsKeepper>& keeper, int64_t ping);
  // An unsigned GET of public data, read as JSON.
  Result<Json> PublicGet(const std::string& target);
  // Sends the authentication on a private stream and waits for its answer;
  // every frame read meanwhile also goes to the stream's handler, which
  // answers pings. `answer` tells an accepted (true), refused (an error) or
  // unrelated (nullopt) message apart.
  Error Authenticate(WsKeepper& keeper, const std::string& request,
                     const std::function<Result<std::optional<bool>>(const Json&)>& answer);

  const std::string name_;  // "HuobiSpot", "HuobiSwap"
  const std::string key_;   // the exchange key
  std::atomic<bool> symbolSync_{false};
  base::Credentials keys_;
  PrivateURLBuilder httpBuilder_;
  WebSocketV2RequestBuilder wsBuilder_;
  base::StreamKit streams_;
  base::RestCaller rest_;  // public data: the answer's "status" is not examined
  base::RestCaller priv_;  // signed calls: a "status" other than "ok" fails with the answer

 private:
  std::shared_ptr<WsKeepper> NewKLineKeeper();
  std::shared_ptr<WsKeepper> NewDepthKeeper();
  void KeepAlive();
  void StopKeepAlive();

  std::mutex lifeLock_;
  std::atomic<bool> running_{false};
  std::mutex aliveLock_;  // guards aliveStop_
  std::condition_variable aliveWake_;
  bool aliveStop_ = false;
  std::thread alive_;
};

class HuobiSpot : public Huobi {
 public:
  HuobiSpot(const exchange::Owner& owner, const HuobiSpotConf& conf);
  ~HuobiSpot() override;

  HuobiSpotConf Conf;  // set before Start

  Result<std::map<std::string, SymbolInfoPtr>> SyncSymbol() override;

  Result<TickerMap> TickerListLatest(std::span<const Symbol> symbols) override;
  Error TickerSubscribe(bool on, const std::string& key, const Symbol& symbol) override;
  Result<std::vector<KLinePtr>> KLineList(const Symbol& symbol, Duration interval,
                                          int limit) override;
  std::optional<WsCommand> KLineBuildWsCommand(bool sub, const Symbol& symbol,
                                               Duration interval) override;
  std::optional<WsCommand> DepthBuildWsCommand(bool sub, const Symbol& symbol) override;

  // The spot account id: loaded by the wallet start and SyncAccount.
  int64_t SpotID() const { return spotID_.load(); }
  Error SyncAccount();
  Error CancelAll();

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

  // One spot order record in the model's words; a partly filled response
  // with the error when its state or type is unknown.
  static Result<OrderResponsePtr> AsResponse(const Json& order);
  // The private stream's handler.
  Error OnWalletMessage(const Json& message);

 protected:
  Symbol ChannelSymbol(std::string_view name) const override;
  std::shared_ptr<WsKeepper> NewTickerKeeper() override;
  std::string MarketURL() const override { return Conf.MarketWs; }
  const char* KLineOwnerType() const override { return "kline"; }
  const char* DepthOwnerType() const override { return "HuobiSpot-Depth"; }
  WsCommand KeepAlivePong(int64_t ms) const override;
  Error StartWallet(const ValueMap& options) override;

 private:
  std::shared_ptr<const SpotSymbolInfoImpl> FindSymbol(const Symbol& symbol) const;
  void OnBalancePush(const Json& data);
  void OnOrderPush(const Json& data);

  std::atomic<int64_t> spotID_{0};
};

class HuobiSwap : public Huobi {
 public:
  HuobiSwap(const exchange::Owner& owner, const HuobiSwapConf& conf);
  ~HuobiSwap() override;

  HuobiSwapConf Conf;  // set before Start

  Result<std::map<std::string, SymbolInfoPtr>> SyncSymbol() override;

  Result<TickerMap> TickerListLatest(std::span<const Symbol> symbols) override;
  Error TickerSubscribe(bool on, const std::string& key, const Symbol& symbol) override;
  Result<std::vector<KLinePtr>> KLineList(const Symbol& symbol, Duration interval,
                                          int limit) override;
  std::optional<WsCommand> KLineBuildWsCommand(bool sub, const Symbol& symbol,
                                               Duration interval) override;
  std::optional<WsCommand> DepthBuildWsCommand(bool sub, const Symbol& symbol) override;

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
  Result<std::vector<std::string>> CancelAllOrderCall();

  // One contract order record in the model's words.
  Result<OrderResponsePtr> AsResponse(const Json& order) const;
  Result<BalancePtr> AsBalance(const Json& entry) const;
  HoldingPtr AsHolding(const Json& entry) const;
  // The private stream's handler.
  Error OnWalletMessage(const std::string& text, const Json& message);

 protected:
  Symbol ChannelSymbol(std::string_view name) const override;
  std::shared_ptr<WsKeepper> NewTickerKeeper() override;
  std::string MarketURL() const override { return StreamAddress(Conf.BaseURL, Conf.MarketWs); }
  const char* KLineOwnerType() const override { return "HuobiSwap-KLine"; }
  const char* DepthOwnerType() const override { return "HuobiSwap-Depth"; }
  WsCommand KeepAlivePong(int64_t ms) const override;
  Error StartWallet(const ValueMap& options) override;

 private:
  std::shared_ptr<const SwapSymbolInfoImpl> FindSymbol(const Symbol& symbol) const;
  // A signed POST of a JSON body to a path of the record.
  Result<Json> Post(const std::string& path, const Json& body, logging::FormatWithLocation fail_line,
                    std::string content_type = "application/json");
  // The client order id this connector sent for the number Huobi reports.
  std::string ClientText(const std::string& number) const;

  // Remembers a client order id this connector sends, by its number.
  void RememberClient(const std::string& text);

  mutable std::mutex clientLock_;  // guards clientIds_ and clientOrder_
  std::map<std::string, std::string> clientIds_;  // number without leading zeros → text sent
  std::deque<std::string> clientOrder_;           // the numbers, oldest first
};

std::shared_ptr<HuobiSpot> NewHuobiSpot(const exchange::Owner& owner);
std::shared_ptr<HuobiSwap> NewHuobiSwap(const exchange::Owner& owner, const HuobiSwapConf& conf);
std::shared_ptr<HuobiSwap> NewHuobiUC(const exchange::Owner& owner);
std::shared_ptr<HuobiSwap> NewHuobiBC(const exchange::Owner& owner);

}  // namespace exchange::huobi
