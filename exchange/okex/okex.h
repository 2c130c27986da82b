// The OKEx connector: one type for spot ("ok-sp"), USDT-settled perpetual
// swaps ("ok-uc") and coin-settled perpetual swaps ("ok-bc") of OKEx's
// version-5 interface, told apart by the endpoint record it copies. It talks
// to OKEx over REST, the public stream (tickers, books5), the business
// stream (candles) and the private stream (account, positions, orders), and
// pushes every record into its connector base.
//
// Threads. Operations come from gRPC and base threads at once; stream
// handlers run on their keeper's read thread; the private stream's login runs
// on the account keeper's read thread in its connect hook.
//   configLock_   config_ (written by the wallet start, read by placements)
//   lifeLock_     Start and Stop
// The credentials and the leverage memory lock themselves; symbolSync_ is
// an atomic. Conf is written only before Start.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "exchange/model/value_map.h"

namespace exchange::okex {

// OKEx's production stream addresses.
inline constexpr std::string_view kPublicWs = "wss://ws.okx.com:8443/ws/v5/public";
inline constexpr std::string_view kPrivateWs = "wss://ws.okx.com:8443/ws/v5/private";
inline constexpr std::string_view kBusinessWs = "wss://ws.okx.com:8443/ws/v5/business";

// The endpoint record: REST base address and paths, and the stream addresses.
// OKEx serves candles on its business stream (KLineWs), the other market
// channels on the public one (MarketWs).
struct OKExConf {
  std::string BaseURL;
  std::string Exchange;
  std::string Time;
  std::string ExchangeInfo;
  std::string KLine;
  std::string Ticker;
  std::string AccountConf;
  std::string AccountInfo;
  std::string PositionInfo;
  std::string Order;
  std::string QueryOrder;
  std::string OpenOrders;
  std::string AllOrders;
  std::string CancelOrder;
  std::string Leverage;
  std::string MarketWs;
  std::string KLineWs;
  std::string NotifyWs;

  // The candle stream's address: KLineWs, unless only MarketWs was pointed
  // elsewhere (a fake, a test network), which then serves candles too.
  std::string KLineStream() const;

  // The fields TARNWELL_ENDPOINTS may replace: all of them.
  static const std::vector<base::ConfField<OKExConf>>& Fields();
};

extern OKExConf OKExSPConf;
extern OKExConf OKExUCConf;
extern OKExConf OKExBCConf;

// "BTC-USDT-SWAP" → "BTCUSDT": without the swap ending and the dashes, upper case.
std::string UnifiedSymbol(std::string_view inst_id);

// One OKEx instrument.
struct SymbolInfoImpl : exchange::SymbolInfo {
  std::string Exchange;
  std::string InstID;
  std::string InstType;
  std::string BaseCcy;
  int BasePrecision = 0;
  std::string QuoteCcy;
  int QuotePrecision = 0;
  Decimal ContractSize_;
  std::string CtVal;
  Decimal LotSz;
  Decimal MinSz;
  Decimal TickSz;
  std::string SettleCcy;
  std::string Uly;

  exchange::Symbol Symbol() const override { return {Exchange, UnifiedSymbol(InstID)}; }
  std::string Base() const override { return BaseCcy; }
  std::string Quote() const override { return QuoteCcy; }
  Decimal ContractSize() const override { return ContractSize_; }
  Decimal RoundBaseCeil(const Decimal& v) const override { return RoundCeil(v, BasePrecision); }
  Decimal RoundBaseFloor(const Decimal& v) const override { return RoundFloor(v, BasePrecision); }
  Decimal RoundQuoteCeil(const Decimal& v) const override { return RoundCeil(v, QuotePrecision); }
  Decimal RoundQuoteFloor(const Decimal& v) const override { return RoundFloor(v, QuotePrecision); }
  bool CanPlace(const Decimal&, const Decimal& quantity, const Decimal&) const override {
    return !(quantity.IsPositive() && quantity < MinSz);
  }
};

// The account configuration; only "acctLv" steers orders.
struct AccountConfig {
  std::string acctLv, ctIsoMode, greeksType, level, levelTmp, mgnIsoMode, posMode, uid;
  bool autoLoan = false;
};

class TickerEventValue;
class KLineEventValue;
class DepthEventValue;
class WalletEventValue;

class OKEx : public base::Connector,
             public base::TickerLoader,
             public base::KLineLoader,
             public base::DepthLoader,
             public base::WalletLoader {
 public:
  using Span = std::chrono::nanoseconds;

  OKEx(const exchange::Owner& owner, const OKExConf& conf);
  ~OKEx() override;

  OKExConf Conf;  // set before Start
  // OKEx drops a connection that carries nothing for 30 seconds: every
  // stream sends "ping" every PingDelay (answered "pong"), and one that shows
  // no life for StreamTimeout is reconnected.
  Span PingDelay = std::chrono::seconds(20);
  Span StreamTimeout = std::chrono::seconds(30);
  // How long the private stream waits for the answer to its login.
  Span LoginTimeout = std::chrono::seconds(10);
  Span ReconnectDelay = std::chrono::seconds(1);
  // The local clock of request and login signatures; tests fix it.
  std::function<Time()> Now = [] { return std::chrono::system_clock::now(); };

  // Startable
  Error Start(const ValueMap& options) override;
  Error Stop(const ValueMap& options) override;
  Error Wait(const ValueMap& options) override;
  std::string String() const;
  WalletInfo Info() const override;

  // Symbols
  Result<std::map<std::string, SymbolInfoPtr>> SyncSymbol();
  // "SPOT" for spot, "SWAP" for the swaps.
  std::string InstType() const { return Conf.Exchange == "ok-sp" ? "SPOT" : "SWAP"; }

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

  // Signatures: the request headers of a signed call, and the stream login's
  // timestamp and signature.
  std::map<std::string, std::string> SignRequest(const std::string& method, const std::string& path,
                                                 const std::string& body) const;
  std::pair<std::string, std::string> SignWS() const;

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

  Result<std::optional<AccountConfig>> LoadAccountConfig();
  // The "tdMode" of orders under the account level; an error for a level
  // OKEx's order rules here do not know.
  Result<std::string> OrderTdMode() const;

  // One OKEx order record in the model's words.
  Result<OrderResponsePtr> AsResponse(const Json& order) const;
  // The private stream's handler.
  Error OnWalletMessage(std::string_view raw, const Json& message);

 private:
  // Market streams (market.cpp).
  base::KeeperSettings StreamKeeper(const std::string& url, const char* kind) const;
  std::shared_ptr<WsKeepper> NewTickerKeeper();
  std::shared_ptr<WsKeepper> NewKLineKeeper();
  std::shared_ptr<WsKeepper> NewDepthKeeper();
  Error OnTicker(TickerEventValue& event);
  Error OnKLine(std::string_view raw, KLineEventValue& event);
  Error OnDepth(DepthEventValue& event);
  // An unsigned GET of OKEx's public data: transport failures are logged with
  // fail_line, undecodable answers with parse_line (owner, error, request
  // path, answer).
  Result<Json> PublicGet(const std::string& target, logging::FormatWithLocation fail_line,
                         logging::FormatWithLocation parse_line);

  // The wallet side (wallet.cpp, order.cpp).
  Error StartWallet(const ValueMap& options);
  void StopWallet();
  Error Login(WsKeepper& keeper);
  Result<Json> ListBalanceData();
  std::shared_ptr<const SymbolInfoImpl> FindSymbol(const Symbol& symbol) const;
  Result<OrderResponsePtr> QueryByIds(const SymbolInfoImpl& info, const std::string& client_id,
                                      const std::string& order_id);
  Error SetLeverage(const OrderRequest& request, const SymbolInfoImpl& info);
  Error OnOrderUpdate(const Json& message);

  std::atomic<bool> symbolSync_{false};

  base::Credentials keys_;
  base::StreamKit streams_;
  base::RestCaller rest_;
  base::LeverMemory leverSetted_;

  mutable std::mutex configLock_;
  std::optional<AccountConfig> config_;

  std::mutex lifeLock_;
};

std::shared_ptr<OKEx> NewOKEx(const exchange::Owner& owner, const OKExConf& conf);
std::shared_ptr<OKEx> NewOKExSpot(const exchange::Owner& owner);
std::shared_ptr<OKEx> NewOKExUC(const exchange::Owner& owner);
std::shared_ptr<OKEx> NewOKExBC(const exchange::Owner& owner);

}  // namespace exchange::okex
