// The FTX connector: one type for FTX's spot markets ("fx-sp") and its
// perpetual futures ("fx-bc", markets whose name ends in "-PERP"), told apart
// by the endpoint record it copies. One object serves both the market and
// the wallet role of its key. It reads the market list, tickers and candles
// over REST, tickers and order books from FTX's WebSocket (books kept from a
// snapshot and updates, each checked against FTX's CRC32 checksum), and
// signs the account's calls and the private stream's login.
//
// Threads. Operations come from gRPC and base threads at once; stream
// handlers run on their keeper's read thread (the order books only on the
// depth keeper's).
//   depthLock  depthAll and resyncing_ (the books are changed only by the
//              depth keeper's thread)
//   lifeLock_  Start and Stop
// The credentials lock themselves; symbolSync and running are atomics. The
// private stream's login state (login_) belongs to the wallet keeper's read
// thread alone. Conf is written only before Start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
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
#include "exchange/ftx/book.h"
#include "exchange/model/json.h"
#include "exchange/model/value_map.h"

namespace exchange::ftx {

// FTX's production addresses.
inline constexpr std::string_view kBaseURL = "https://ftx.com";
inline constexpr std::string_view kStreamURL = "wss://ftx.com/ws/";

// The endpoint record: the REST base address, its paths and the stream
// addresses. Every field may be replaced through TARNWELL_ENDPOINTS.
struct FTXConf {
  std::string BaseURL;
  std::string Exchange;
  std::string Markets;
  std::string KLine;  // "%v" is the market's name
  std::string AccountInfo;
  std::string BalanceInfo;
  std::string PositionInfo;  // empty: holdings come from balances
  std::string Withdraw;
  std::string ListDeposits;
  std::string ListWithdraws;
  std::string Order;
  std::string QueryOrder;
  std::string OpenOrders;
  std::string AllOrders;
  std::string CancelOrder;
  std::string MarketWs;
  std::string NotifyWs;

  static const std::vector<base::ConfField<FTXConf>>& Fields();
};

extern FTXConf FTXSPConf;
extern FTXConf FTXBCConf;

// "BTC-PERP" → "BTCUSD", "BTC/USDT" → "BTCUSDT".
std::string UnifiedName(std::string_view market);

// A time FTX writes as an ISO-8601 text ("2019-03-05T09:56:55.728933+00:00",
// "...Z") or as integer milliseconds since the epoch.
Result<Time> ParseTime(const Json& value);

// One market of "/api/markets".
struct MarketItem : exchange::SymbolInfo {
  std::string Exchange;
  std::string Name;
  std::string BaseCurrency;
  int BasePrecision = 0;
  std::string QuoteCurrency;
  int QuotePrecision = 0;
  Decimal QuoteVolume24H, Change1H, Change24H, ChangeBod;
  bool HighLeverageFeeExempt = false;
  Decimal MinProvideSize;
  std::string Type;
  std::string Underlying;
  bool Enabled = false;
  Decimal Ask, Bid, Last;
  bool PostOnly = false;
  Decimal Price, PriceIncrement, SizeIncrement;
  bool Restricted = false;
  Decimal VolumeUsd24H;
  Decimal ContractSize_;

  exchange::Symbol Symbol() const override { return {Exchange, UnifiedName(Name)}; }
  std::string Base() const override { return BaseCurrency; }
  std::string Quote() const override { return QuoteCurrency; }
  Decimal ContractSize() const override { return ContractSize_; }
  Decimal RoundBaseCeil(const Decimal& v) const override { return RoundCeil(v, BasePrecision); }
  Decimal RoundBaseFloor(const Decimal& v) const override { return RoundFloor(v, BasePrecision); }
  Decimal RoundQuoteCeil(const Decimal& v) const override { return RoundCeil(v, QuotePrecision); }
  Decimal RoundQuoteFloor(const Decimal& v) const override { return RoundFloor(v, QuotePrecision); }
  bool CanPlace(const Decimal&, const Decimal&, const Decimal&) const override { return true; }
};

// A market list entry as FTX sends it; the exchange key and precisions are
// the connector's.
MarketItem ReadMarket(const Json& item);

class TickerEventValue;
class DepthEventValue;

class FTX : public base::Connector,
            public base::TickerLoader,
            public base::KLineLoader,
            public base::DepthLoader,
            public base::WalletLoader {
 public:
  using Span = std::chrono::nanoseconds;

  FTX(const exchange::Owner& owner, const FTXConf& conf);
  ~FTX() override;

  FTXConf Conf;  // set before Start
  bool BothSide = true;
  // Every stream pings with {"op":"ping"} every PingDelay; one that shows no
  // life for StreamTimeout is reconnected.
  Span PingDelay = std::chrono::seconds(10);
  Span StreamTimeout = std::chrono::seconds(10);
  Span ReconnectDelay = std::chrono::seconds(1);
  // The pause between the stream login and the private subscriptions.
  Span SubsDelay = std::chrono::milliseconds(100);
  // How long the private stream waits for FTX to answer its subscriptions,
  // which tell whether the login was accepted; the wallet start waits as
  // long for the first accepted login.
  Span LoginTimeout = std::chrono::seconds(10);
  // The local clock of signatures; tests fix it.
  std::function<Time()> Now = [] { return std::chrono::system_clock::now(); };

  // Startable
  Error Start(const ValueMap& options) override;
  Error Stop(const ValueMap& options) override;
  Error Wait(const ValueMap& options) override;
  // Owner type, owner id and user id, joined by commas.
  std::string String() const;
  WalletInfo Info() const override;

  // Markets and symbols
  Result<std::vector<std::shared_ptr<MarketItem>>> ListMarkets();
  Result<std::map<std::string, SymbolInfoPtr>> SyncSymbol();
  // Whether a market belongs to this key's kind.
  bool OfKind(const MarketItem& market) const;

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

  // Signatures: the headers of a signed request, and the stream login's
  // timestamp (milliseconds) and signature.
  std::map<std::string, std::string> SignRequest(const std::string& method, const std::string& path,
                                                 const std::string& body) const;
  std::pair<int64_t, std::string> SignWS() const;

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

  // One FTX order record in the model's words; with an error, the response
  // built so far.
  Result<OrderResponsePtr> AsResponse(const Json& order, const Json& raw) const;

  // Stream handlers, public for the decode bench and the tests.
  Error OnTicker(TickerEventValue& event);
  Error OnDepth(DepthEventValue& event);
  Error OnWalletMessage(std::string_view raw, const Json& message);

 private:
  // Market streams (market.cpp).
  base::KeeperSettings StreamKeeper(const std::string& url, const char* owner_type) const;
  std::shared_ptr<WsKeepper> NewTickerKeeper();
  std::shared_ptr<WsKeepper> NewDepthKeeper();
  // Drops a market's book and subscribes it again, so that FTX sends a new
  // snapshot; nothing of the market is pushed until it comes.
  void Resync(const std::string& market, const std::string& why);
  std::shared_ptr<const MarketItem> FindSymbol(const Symbol& symbol) const;

  // The wallet side (wallet.cpp, order.cpp).
  Error StartWallet(const ValueMap& wallet);
  void StopWallet();
  // The private stream's login and subscriptions, before "conn_ready".
  Error Login(WsKeepper& keeper);
  Error OnOrderMessage(std::string_view raw, const Json& data);
  Error OnFillMessage(std::string_view raw, const Json& data);
  // The signed read of one order, "raw" the whole answer.
  Result<OrderResponsePtr> ReadOrder(const std::string& order_id);
  Result<Json> AccountResult(logging::FormatWithLocation fail_line);

  std::atomic<bool> symbolSync{false};
  std::atomic<bool> running{false};

  base::Credentials keys_;
  base::StreamKit streams_;
  base::RestCaller rest_;  // a "success" false answer fails with the answer's text
  base::RestCaller raw_;   // the caller reads "success" itself

  mutable std::shared_mutex depthLock;
  std::map<std::string, std::shared_ptr<OrderBook>> depthAll;  // by FTX market name
  std::set<std::string> resyncing_;  // markets waiting for their new snapshot

  // What the private stream's connect hook waits for (wallet keeper's read thread only).
  struct LoginState {
    bool waiting = false;
    std::set<std::string> subscribed;
    std::string refusal;
  };
  LoginState login_;
  std::shared_ptr<WsKeepper> walletKeeper_;  // under lifeLock_

  // Whether the private stream has logged in once: the wallet start waits
  // for it, since events of orders placed before it would be lost.
  std::mutex readyLock_;  // guards loggedIn_
  std::condition_variable readyCond_;
  bool loggedIn_ = false;

  std::mutex lifeLock_;
};

std::shared_ptr<FTX> NewFTX(const exchange::Owner& owner, const FTXConf& conf);

}  // namespace exchange::ftx
