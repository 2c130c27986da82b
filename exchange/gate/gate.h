// The Gate connector: one type for Gate's version-4 spot markets ("ga-sp"),
// USDT-settled futures ("ga-uc") and BTC-settled futures ("ga-bc"), told
// apart by the endpoint record it copies; everything that differs between
// spot and futures asks whether the record's Exchange is "ga-sp". It talks to
// Gate over REST, the public stream (tickers, best bid and offer, candles,
// order books) and the private stream (balances, positions, orders), and
// pushes every record into its connector base.
//
// Threads. Operations come from gRPC and base threads at once; stream
// handlers run on their keeper's read thread.
//   tickerLock_   tickerLast_ (the last trade price per market name)
//   lifeLock_     Start and Stop
// The credentials, the leverage memory and the signal queue lock themselves;
// symbolSync_ is an atomic; userID_ is written by the wallet start before the
// private stream starts. Conf is written only before Start.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/base/credentials.h"
#include "exchange/base/forward.h"
#include "exchange/base/hooks.h"
#include "exchange/base/lever_memory.h"
#include "exchange/base/registration.h"
#include "exchange/base/rest_call.h"
#include "exchange/base/stream_kit.h"
#include "exchange/gate/signal_queue.h"
#include "exchange/model/value_map.h"

namespace exchange::gate {

// Gate's production addresses.
inline constexpr std::string_view kRestURL = "https://api.gateio.ws";
inline constexpr std::string_view kSpotWs = "wss://api.gateio.ws/ws/v4/";
inline constexpr std::string_view kUsdtWs = "wss://fx-ws.gateio.ws/v4/ws/usdt";
inline constexpr std::string_view kBtcWs = "wss://fx-ws.gateio.ws/v4/ws/btc";

// The endpoint record: REST base address and paths, and the stream addresses
// (MarketWs and NotifyWs are the same stream of the market kind).
struct GateConf {
  std::string BaseURL;
  std::string Exchange;
  std::string Time;
  std::string ExchangeInfo;
  std::string KLine;
  std::string Ticker;
  std::string AccountInfo;
  std::string PositionInfo;
  std::string Leverage;
  std::string Order;
  std::string QueryOrder;
  std::string AllOrders;
  std::string CancelOrder;
  std::string MarginType;
  std::string MarketWs;
  std::string NotifyWs;

  // The fields TARNWELL_ENDPOINTS may replace: all of them.
  static const std::vector<base::ConfField<GateConf>>& Fields();
};

extern GateConf GateSPConf;
extern GateConf GateUCConf;
extern GateConf GateBCConf;

// "BTC_USDT" → "BTCUSDT": without underscores, upper case.
std::string UnifiedSymbol(std::string_view name);

// One entry of the spot pair list or of a futures contract list. The spot
// list fills the keys up to "buy_start", the futures lists those from "name"
// on; the connector fills the rest for futures. Gate's "precision" (kept in
// BasePrecision) is the spot price precision and "amount_precision" (kept in
// QuotePrecision) the spot amount precision; futures trade whole contracts
// (BasePrecision 0) at the precision of "order_price_round" (QuotePrecision).
struct SymbolInfoImpl : exchange::SymbolInfo {
  std::string Exchange;
  std::string ID;
  std::string Base_;
  int BasePrecision = 0;
  std::string Quote_;
  int QuotePrecision = 0;
  std::string Fee;
  Decimal MinBaseAmount;
  Decimal MinQuoteAmount;
  std::string TradeStatus;
  int64_t SellStart = 0;
  int64_t BuyStart = 0;
  std::string Name;
  std::string Type;
  std::string QuantoMultiplier;
  std::string OrderPriceRound;
  std::string MarkPriceRound;
  std::string LeverageMin;
  std::string LeverageMax;
  std::string MakerFeeRate;
  std::string TakerFeeRate;
  int64_t OrderSizeMin = 0;
  int64_t OrderSizeMax = 0;
  bool InDelisting = false;
  bool Spot = true;
  Decimal PriceStep;  // futures: "order_price_round"

  // Decimal places of prices and of amounts (quantities or contracts).
  int PricePrecision() const { return Spot ? BasePrecision : QuotePrecision; }
  int AmountPrecision() const { return Spot ? QuotePrecision : BasePrecision; }

  exchange::Symbol Symbol() const override { return {Exchange, UnifiedSymbol(ID)}; }
  std::string Base() const override { return Base_; }
  std::string Quote() const override { return Quote_; }
  Decimal ContractSize() const override { return Decimal(1); }
  Decimal RoundBaseCeil(const Decimal& v) const override { return RoundCeil(v, AmountPrecision()); }
  Decimal RoundBaseFloor(const Decimal& v) const override {
    return RoundFloor(v, AmountPrecision());
  }
  // Futures prices go on the contract's price step, which need not be a
  // power of ten ("0.05", "0.5").
  Decimal RoundQuoteCeil(const Decimal& v) const override { return OnPriceStep(v, true); }
  Decimal RoundQuoteFloor(const Decimal& v) const override { return OnPriceStep(v, false); }
  // The order's value (invest, else quantity × price) is held against the
  // pair's minimum value.
  bool CanPlace(const Decimal& invest, const Decimal& quantity,
                const Decimal& price) const override;

 private:
  Decimal OnPriceStep(const Decimal& v, bool up) const;
};

class TickerEventValue;
class KLineEventValue;
class DepthEventValue;

class Gate : public base::Connector,
             public base::TickerLoader,
             public base::KLineLoader,
             public base::DepthLoader,
             public base::WalletLoader {
 public:
  using Span = std::chrono::nanoseconds;

  Gate(const exchange::Owner& owner, const GateConf& conf);
  ~Gate() override;

  GateConf Conf;  // set before Start
  // How long a ticker subscription waits for each of its two answers.
  Span TickerWaitTimeout = std::chrono::seconds(5);
  // Gate sends nothing on a quiet market: every stream sends a WebSocket
  // ping every PingDelay, and one that shows no life for StreamTimeout is
  // reconnected.
  Span PingDelay = std::chrono::seconds(5);
  Span StreamTimeout = std::chrono::seconds(10);
  Span ReconnectDelay = std::chrono::seconds(1);
  // The local clock of request and stream signatures; tests fix it.
  std::function<Time()> Now = [] { return std::chrono::system_clock::now(); };

  bool Spot() const { return Conf.Exchange == "ga-sp"; }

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
  // The REST ticker of one market, from its order book.
  Result<TickerPtr> LoadTicker(const SymbolInfoImpl& info);

  // K-line hooks
  std::string KLineInterval2String(Duration interval) override;
  Result<Duration> KLineString2Interval(std::string_view text) override;
  Result<std::vector<KLinePtr>> KLineList(const Symbol& symbol, Duration interval,
                                          int limit) override;
  std::optional<WsCommand> KLineBuildWsCommand(bool sub, const Symbol& symbol,
                                               Duration interval) override;

  // Depth hook
  std::optional<WsCommand> DepthBuildWsCommand(bool sub, const Symbol& symbol) override;

  // Stream handlers (public for tests and the bench).
  Error tickerMessage(std::string_view raw, TickerEventValue& event);
  Error klineMessage(std::string_view raw, KLineEventValue& event);
  Error depthMessage(std::string_view raw, DepthEventValue& event);

  // Signatures: the three headers of a signed request, and a signed
  // private-channel subscription.
  std::map<std::string, std::string> SignRequest(const std::string& method,
                                                 const std::string& path, const std::string& query,
                                                 const std::string& body) const;
  nlohmann::json SignWS(const std::string& channel, const std::string& event,
                        const std::vector<std::string>& payload) const;

  // Gate reports an order's client id as "t-" and the caller's id: the order
  // is filed in the base under that id before it is sent, so a stream update
  // that overtakes the placement's answer finds it.
  Result<OrderResponsePtr> PlaceOrder(OrderRequestPtr request) override;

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

  // Gate's order records in the model's words; the partly filled response
  // comes with the error when a value is not known.
  Result<OrderResponsePtr> AsSpotResponse(const Json& order) const;
  Result<OrderResponsePtr> AsSwapResponse(const Json& order) const;
  // The private stream's handler.
  Error walletMessage(std::string_view raw, const Json& message);

 private:
  // Market streams (market.cpp).
  base::KeeperSettings StreamKeeper(const std::string& url, const char* kind) const;
  std::shared_ptr<WsKeepper> NewTickerKeeper();
  std::shared_ptr<WsKeepper> NewKLineKeeper();
  std::shared_ptr<WsKeepper> NewDepthKeeper();
  nlohmann::json Command(bool sub, std::string_view channel, std::vector<std::string> payload) const;
  std::string Channel(std::string_view name) const { return (Spot() ? "spot." : "futures.") + std::string(name); }
  // A failed frame's error object as the frame's error.
  Error HeadError(std::string_view error_json, const char* what, std::string_view raw);

  // The wallet side (wallet.cpp, order.cpp).
  Error walletStart(const ValueMap& options);
  Error walletConnected(WsKeepper& keeper);
  std::shared_ptr<const SymbolInfoImpl> FindSymbol(const Symbol& symbol) const;
  Result<OrderResponsePtr> AsResponse(const Json& order) const {
    return Spot() ? AsSpotResponse(order) : AsSwapResponse(order);
  }
  Error SetLeverage(const OrderRequest& request, const SymbolInfoImpl& info);
  Result<OrderResponsePtr> QuerySpot(const SymbolInfoImpl& info, const std::string& order_id);
  Error OnSpotOrders(std::string_view raw, const Json& message);
  Error OnSwapOrders(std::string_view raw, const Json& message);
  Error OnSwapBalances(const Json& message);

  std::atomic<bool> symbolSync_{false};
  std::atomic<bool> running_{false};

  base::Credentials keys_;
  std::string userID_;
  base::StreamKit streams_;
  base::RestCaller rest_;
  base::LeverMemory leverSetted_;

  // Answers to the ticker subscriptions: the ticker handler puts one signal
  // per acknowledgement, without waiting; TickerSubscribe takes them.
  SignalQueue tickerWait_{8};
  mutable std::shared_mutex tickerLock_;
  std::map<std::string, Decimal, std::less<>> tickerLast_;  // market name → last trade price

  std::mutex lifeLock_;
};

std::shared_ptr<Gate> NewGate(const exchange::Owner& owner, const GateConf& conf);
std::shared_ptr<Gate> NewGateSpot(const exchange::Owner& owner);
std::shared_ptr<Gate> NewGateUC(const exchange::Owner& owner);
std::shared_ptr<Gate> NewGateBC(const exchange::Owner& owner);

}  // namespace exchange::gate
