// The dYdX connector ("dy-uc"): dYdX's v3 perpetual markets (quoted in USD)
// over REST and its one WebSocket address, which serves the order-book
// channel and the signed account channel. Tickers and depths come from the
// connector's own incremental books (book.h), fed by two order-book
// connections (one for tickers, one for depths). Private REST calls carry
// the API-key signature (sign.h); order placements carry a StarkEx
// signature too (stark_order.h), made with the account's position id.
//
// Threads. Operations come from gRPC and base threads at once; stream
// handlers run on their keeper's read thread.
//   depthLock_   depthCache_ (both order-book keepers replace, update and
//                project books under it)
//   keyLock_     prikey_, pubkey_, validity_
//   lifeLock_    Start and Stop
// The API key, secret and passphrase live in keys_, which locks itself;
// symbolSync_, running_, positionID_ and accountNumber_ are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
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
#include "exchange/dydx/book.h"
#include "exchange/dydx/stark_order.h"
#include "exchange/model/json.h"
#include "exchange/model/value_map.h"

namespace exchange::dydx {

// The endpoint record: the REST base address and paths, the stream address
// (for the order book and the account) and the path the account stream signs.
struct DYDXConf {
  std::string BaseURL;
  std::string Exchange;
  std::string Time;
  std::string Markets;
  std::string KLine;
  std::string Orderbook;
  std::string AccountInfo;
  std::string PositionInfo;
  std::string Order;
  std::string ListOrder;
  std::string CancelOrder;
  std::string QueryOrder;
  std::string MarketWs;
  std::string NotifyWs;
  std::string NotifyQuery;

  static const std::vector<base::ConfField<DYDXConf>>& Fields();
};

extern DYDXConf DYDXUCConf;

// A time dYdX sends as an ISO-8601 text or as integer milliseconds; the zero
// time when neither reads.
Time ReadTime(const Json& value);

// One market of "/v3/markets".
struct SymbolInfoImpl : exchange::SymbolInfo {
  std::string Exchange;
  std::string Market;  // "BTC-USD"
  std::string Status;
  std::string BaseAsset;
  int BasePrecision = 0;
  std::string QuoteAsset;
  int QuotePrecision = 0;
  Decimal StepSize, TickSize, IndexPrice, OraclePrice, PriceChange24H, NextFundingRate;
  Time NextFundingAt;
  Decimal MinOrderSize;
  std::string Type;
  Decimal InitialMarginFraction, MaintenanceMarginFraction, BaselinePositionSize,
      IncrementalPositionSize, IncrementalInitialMarginFraction, Volume24H, Trades24H,
      OpenInterest, MaxPositionSize, AssetResolution;

  exchange::Symbol Symbol() const override { return {Exchange, BaseAsset + QuoteAsset}; }
  std::string Base() const override { return BaseAsset; }
  std::string Quote() const override { return QuoteAsset; }
  Decimal ContractSize() const override { return Decimal(); }
  Decimal RoundBaseCeil(const Decimal& v) const override { return RoundCeil(v, BasePrecision); }
  Decimal RoundBaseFloor(const Decimal& v) const override { return RoundFloor(v, BasePrecision); }
  Decimal RoundQuoteCeil(const Decimal& v) const override { return RoundCeil(v, QuotePrecision); }
  Decimal RoundQuoteFloor(const Decimal& v) const override { return RoundFloor(v, QuotePrecision); }
  bool CanPlace(const Decimal&, const Decimal&, const Decimal&) const override { return true; }
};

// The canonical text of a decimal: its shortest exact form, trailing zeros removed.
std::string Canonical(const Decimal& d);

class BookEventValue;

class DYDX : public base::Connector,
             public base::TickerLoader,
             public base::KLineLoader,
             public base::DepthLoader,
             public base::WalletLoader {
 public:
  using Span = std::chrono::nanoseconds;

  DYDX(const exchange::Owner& owner, const DYDXConf& conf);
  ~DYDX() override;

  DYDXConf Conf;  // set before Start
  bool BothSide = true;
  // The keepers' pause before they connect again.
  Span ReconnectDelay = std::chrono::seconds(1);
  // How long the account stream waits for the answer to its subscription.
  Span SubscribeTimeout = std::chrono::seconds(10);
  // The network whose collateral asset order signatures name.
  int64_t NetworkID = stark::kMainnet;
  // The clock of signatures and order expirations; tests fix it.
  std::function<Time()> Now = [] { return std::chrono::system_clock::now(); };
  // How long a placed order lives unless the wallet configuration's
  // "validity" (seconds) says otherwise; dYdX accepts up to kMaxValidity.
  static constexpr Span kDefaultValidity = std::chrono::hours(24 * 7);
  static constexpr Span kMaxValidity = std::chrono::hours(24 * 28);

  // Startable
  Error Start(const ValueMap& options) override;
  Error Stop(const ValueMap& options) override;
  Error Wait(const ValueMap& options) override;
  std::string String() const;
  WalletInfo Info() const override;
  bool Running() const { return running_.load(); }

  // Symbols (dydx.cpp)
  Result<std::map<std::string, SymbolInfoPtr>> SyncSymbol();

  // Ticker hooks (market.cpp)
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

  // The handler of both order-book keepers; ticker: the target is the
  // ticker receiver, else the depth receiver.
  Error OnBook(BookEventValue& event, bool ticker);
  // A copy of a market's book, for tests.
  std::optional<DepthCache> Book(const std::string& market) const;

  // Signatures (sign.cpp): the four DYDX-* headers of a private request,
  // and the fields of the account stream's subscription.
  std::map<std::string, std::string> SignRequest(const std::string& method,
                                                 const std::string& path,
                                                 const std::string& body) const;
  Json SignWS() const;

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

  Error SyncAccount();
  int64_t PositionID() const { return positionID_.load(); }
  int64_t AccountNumber() const { return accountNumber_.load(); }

  // One order record in the model's words; with an error, the response
  // built so far.
  Result<OrderResponsePtr> AsResponse(const Json& order) const;
  // The account stream's handler.
  Error OnWalletMessage(std::string_view raw, const Json& message);

 private:
  // Market side (market.cpp).
  std::shared_ptr<WsKeepper> NewBookKeeper(bool ticker);
  Result<DepthCache> LoadBook(const std::string& market);
  std::shared_ptr<const SymbolInfoImpl> FindSymbol(const Symbol& symbol) const;
  Result<Json> PublicGet(const std::string& target);

  // Wallet side (wallet.cpp).
  Error StartWallet(const ValueMap& wallet);
  void StopWallet();
  // The account stream's signed subscription and its answer, before "conn_ready".
  Error SubscribeAccount(WsKeepper& keeper);
  Result<Json> LoadAccounts();
  // A signed call whose failure and JSON lines are the connector's own.
  Result<base::RestReply> PrivateCall(base::RestCall call);

  std::atomic<bool> symbolSync_{false};
  std::atomic<bool> running_{false};

  base::Credentials keys_;  // apikey, the decoded secret, passphrase
  mutable std::mutex keyLock_;
  std::string prikey_;
  std::string pubkey_;
  Span validity_ = kDefaultValidity;

  std::atomic<int64_t> positionID_{0};
  std::atomic<int64_t> accountNumber_{0};

  mutable std::mutex depthLock_;
  std::map<std::string, DepthCache> depthCache_;

  base::StreamKit streams_;
  base::RestCaller rest_;
  std::shared_ptr<WsKeepper> walletKeeper_;  // under lifeLock_

  std::mutex lifeLock_;
};

std::shared_ptr<DYDX> NewDYDX(const exchange::Owner& owner, const DYDXConf& conf);

// URL-safe Base64 with padding (RFC 4648 section 5); none when malformed.
std::optional<std::string> DecodeBase64URL(std::string_view text);
std::string EncodeBase64URL(std::string_view data);

}  // namespace exchange::dydx
