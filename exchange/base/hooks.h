// The hooks a connector installs into its base: the only way the base talks
// to an exchange. These are not the exchange-level loaders of
// exchange/loaders.h; a connector usually implements both, the base hooks
// for its own Base and the exchange-level ones by forwarding to that Base.
//
// The base keeps plain pointers to the hooks: the connector owns its Base,
// so the hooks (normally the connector itself) outlive it. Hooks may be
// called from any thread, often several at once.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/model/account_records.h"
#include "exchange/model/error.h"
#include "exchange/model/interval.h"
#include "exchange/loaders.h"
#include "exchange/model/market_records.h"
#include "exchange/model/symbol.h"
#include "exchange/wallet.h"
#include "exchange/net/ws.h"

namespace exchange::base {

class TickerLoader {
 public:
  virtual ~TickerLoader() = default;
  // The exchange's latest tickers of these symbols (of all when none),
  // keyed by symbol key.
  virtual Result<TickerMap> TickerListLatest(std::span<const Symbol> symbols) = 0;
  // Sends or files the exchange's (un)subscription, normally on the ticker
  // keeper under `key`. Called with no base lock held, so it may wait for an
  // acknowledgement that arrives on the keeper's thread.
  virtual Error TickerSubscribe(bool on, const std::string& key, const Symbol& symbol) = 0;
};

class KLineLoader {
 public:
  virtual ~KLineLoader() = default;
  // The exchange's text for an interval; part of the k-line keys.
  virtual std::string KLineInterval2String(Duration interval) = 0;
  // For the connector's own stream handlers; the base never calls it.
  virtual Result<Duration> KLineString2Interval(std::string_view text) = 0;
  // Recent k-lines, newest first, at most `limit`.
  virtual Result<std::vector<KLinePtr>> KLineList(const Symbol& symbol, Duration interval,
                                                  int limit) = 0;
  // The stream (un)subscription command, or none when it cannot be built.
  virtual std::optional<WsCommand> KLineBuildWsCommand(bool subscribe, const Symbol& symbol,
                                                       Duration interval) = 0;
};

class DepthLoader {
 public:
  virtual ~DepthLoader() = default;
  virtual std::optional<WsCommand> DepthBuildWsCommand(bool subscribe, const Symbol& symbol) = 0;
};

using BalanceMap = std::map<std::string, BalancePtr>;  // by asset
using HoldingMap = std::map<std::string, HoldingPtr>;  // by holding key

class WalletLoader {
 public:
  virtual ~WalletLoader() = default;
  // Type is the exchange key, such as "ok-uc".
  virtual WalletInfo Info() = 0;
  // The exchange's clock, one REST call.
  virtual Result<Time> LoadServerTime() = 0;
  virtual Result<AccountInfo> LoadAccountInfoCall() = 0;
  virtual Result<BalanceMap> ListBalanceCall() = 0;
  virtual Result<HoldingMap> ListHoldingCall() = 0;
  virtual Result<OrderResponsePtr> PlaceOrderCall(const OrderRequestPtr& request) = 0;
  virtual Result<OrderResponsePtr> CancelOrderCall(const Symbol& symbol,
                                                   const std::string& client_order_id,
                                                   const std::string& order_id) = 0;
  virtual Result<OrderResponsePtr> QueryOrderCall(const Symbol& symbol,
                                                  const std::string& client_order_id,
                                                  const std::string& order_id, bool sync) = 0;
  virtual Result<std::vector<OrderResponsePtr>> ListOrderCall(const Symbol& symbol, bool open_only,
                                                              int limit) = 0;
  virtual Result<Withdrawal> WithdrawCall(const std::string& asset, const Decimal& amount,
                                          const std::string& method, const std::string& password,
                                          const std::string& code, const std::string& to,
                                          const std::string& tag) = 0;
  virtual Result<std::vector<TransferPtr>> ListTransferCall(const std::string& side, Time start,
                                                            Time end) = 0;
};

}  // namespace exchange::base
