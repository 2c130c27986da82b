// The account side of the Binance connector: signed requests, the listen
// key with its account stream and keep-alive task, the server time,
// balances, holdings and account figures.
#include <chrono>

#include "exchange/base/backoff.h"
#include "exchange/binance/binance.h"
#include "exchange/codec/json_reader.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "log/mask.h"

namespace exchange::binance {
base::RestCall Binance::Keyed(std::string method, std::string body) const {
  base::RestCall call{.request = {.method = std::move(method), .path = Conf.ListenKey},
                      .sign = false};
  call.request.header["X-MBX-APIKEY"] = keys_.Get().apikey;
  if (!body.empty()) {
    call.request.body = std::move(body);
    call.request.content_type = "application/x-www-form-urlencoded";
  }
  return call;
}

Error Binance::StartWallet(const ValueMap& options) {
  keys_.Set(options);
  std::string prefix = keys_.KeyPrefix();
  Infof("Binance(%v) wallet start by apikey %v", String(), prefix);
  // The listen key in the stream address grants the account's events: log
  // lines show only its first four characters, as everywhere else.
  auto uri = std::make_shared<WsURIF>([this] { return WalletURI(); }, "Binance listen key",
                                      [](const std::string& address) {
                                        size_t slash = address.rfind('/');
                                        if (slash == std::string::npos) return address;
                                        return address.substr(0, slash + 1) +
                                               address.substr(slash + 1, 4) + "******";
                                      });
  auto keeper = base::NewStreamKeeper<base::JsonEventValue>(
      {.owner_type = logging::Sprintf("%v-%v", String(), prefix),
       .ping_delay = WalletPingDelay,
       .ping_data = WsCommand("PING"),
       .timeout = WalletTimeout},
      [this](std::string_view raw, base::JsonEventValue& event) {
        return OnWalletMessage(raw, event.Value);
      },
      uri);
  streams_.WatchAccount(*keeper);
  keepFails_ = 0;
  keepAlive_.Arm();
  base().SetupWallet(this, keeper);
  if (Error err = base().SyncServerTime(5)) return Errorf("sync server time fail with %v", err);
  if (auto listed = base().ListBalance(true); !listed.ok()) return listed.err();
  keepAlive_.Start(KeepRound, [this] { KeepAliveRound(); }, String() + " listen key keep-alive");
  return {};
}

void Binance::StopWallet() {
  keepAlive_.Stop();
  base().StopWallet();
}

Result<std::string> Binance::NewListenKey(bool log_failure) {
  auto reply = rest_.Call(Keyed("POST", ""));
  Error err = reply.err();
  std::string key;
  if (!err) {
    key = Str(reply->doc, "listenKey");
    if (key.empty()) err = Error::New("key is empty");
  }
  if (err) {
    if (log_failure) ErrorLogf("Binance(%v) new wallet listen key fail with %v", String(), err);
    return err;
  }
  {
    std::lock_guard<std::mutex> guard(keyLock_);
    walletKeyVal_ = key;
    walletKeyLast_ = std::chrono::steady_clock::now();
  }
  Infof("Binance(%v) new wallet listen key success by %v", String(), key.substr(0, 4));
  return key;
}

// Asked by the account keeper before every connection, so each connection
// gets a fresh key. Gives up (an empty address) only when the wallet stops.
// An outage of the key service is logged when it starts, and retried ever
// more slowly; the success line says when it ended.
std::pair<WsHeader, std::string> Binance::WalletURI() {
  for (int fails = 0;;) {
    auto key = NewListenKey(fails == 0);
    if (key.ok()) return {{}, Conf.NotifyWs + "/" + *key};
    ++fails;
    auto pause = base::Backoff(fails, ListenKeyRetry, KeepRetryMax);
    if (fails == 1) {
      ErrorLogf("Binance(%v) new wallet listen key fail with %v, will retry after %v", String(),
                key.err(), pause);
    }
    if (!keepAlive_.Pause(pause)) return {{}, ""};
  }
}

Error Binance::KeepListenKey(const std::string& key) {
  auto call = Keyed("PUT", "listenKey=" + key);
  call.json = false;
  return rest_.Call(std::move(call)).err();
}

// A key whose renewals keep failing has expired on the exchange, which then
// sends nothing more on its stream: the stream is reconnected, which asks
// for a new key, instead of waiting for the key's stream to end by itself.
void Binance::KeepAliveRound() {
  std::string key;
  std::chrono::steady_clock::time_point last;
  {
    std::lock_guard<std::mutex> keys(keyLock_);
    key = walletKeyVal_;
    last = walletKeyLast_;
  }
  auto now = std::chrono::steady_clock::now();
  if (key.empty()) return;
  if (keepFails_ == 0 ? now - last < KeepPeriod : now < keepNext_) return;
  Error err = KeepListenKey(key);
  if (!err) {
    if (keepFails_ > 0) {
      Infof("Binance(%v) keep wallet listen key success after %v failures", String(), keepFails_);
    }
    keepFails_ = 0;
    std::lock_guard<std::mutex> keys(keyLock_);
    walletKeyLast_ = std::chrono::steady_clock::now();
    return;
  }
  if (++keepFails_ == 1)
    ErrorLogf("Binance(%v) keep wallet listen key fail with %v", String(), err);
  if (keepFails_ < KeepFailLimit) {
    keepNext_ = now + base::Backoff(keepFails_, KeepRetry, KeepRetryMax);
    return;
  }
  Warnf("Binance(%v) keep wallet listen key fail %v times with %v, will reconnect with a new key",
        String(), keepFails_, err);
  keepFails_ = 0;
  {
    std::lock_guard<std::mutex> keys(keyLock_);
    if (walletKeyVal_ == key) walletKeyVal_.clear();
  }
  if (auto keeper = base().WalletClient()) keeper->Reconnect();
}

Result<Time> Binance::LoadServerTime() {
  auto reply = rest_.Call({.request = {.path = Conf.Time}, .sign = false});
  if (!reply.ok()) return reply.err();
  int64_t ms = Int(reply->doc, "serverTime");
  if (ms <= 0) return Error::New(reply->doc.dump());
  return FromUnixMilli(ms);
}

Result<base::BalanceMap> Binance::ListBalanceCall() {
  auto reply = rest_.Call(
      {.request = {.path = Conf.AccountInfo},
       .fail_line = "Binance(%v) list balance fail with %v\n header:%v\n body:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  const Json* doc = &reply->doc;
  base::BalanceMap balances;
  const char* list = Contract() ? "assets" : "balances";
  auto items = doc->find(list);
  if (!doc->is_object() || items == doc->end() || !items->is_array()) return balances;
  for (const Json& item : *items) {
    auto b = std::make_shared<Balance>();
    b->Asset = Str(item, "asset");
    if (Contract()) {
      b->Free = Dec(item, "availableBalance");
      b->Volume = Dec(item, "walletBalance");
      b->Locked = b->Volume - b->Free;
    } else {
      b->Free = Dec(item, "free");
      b->Locked = Dec(item, "locked");
      b->Volume = b->Free + b->Locked;
    }
    b->Raw = item;
    balances[b->Asset] = std::move(b);
  }
  return balances;
}

Result<base::HoldingMap> Binance::ListHoldingCall() {
  base::HoldingMap holdings;
  if (Conf.PositionInfo.empty()) {
    auto balances = ListBalanceCall();
    if (!balances.ok()) return balances.err();
    return base::HoldingsFromBalances(Conf.Exchange, *balances);
  }
  auto reply = rest_.Call(
      {.request = {.path = Conf.PositionInfo},
       .fail_line = "Binance(%v) list holding fail with %v\n header:%v\n body:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  const Json* doc = &reply->doc;
  auto items = doc->find("positions");
  if (!doc->is_object() || items == doc->end() || !items->is_array()) return holdings;
  for (const Json& item : *items) {
    std::string symbol = Str(item, "symbol");
    if (Conf.Exchange == "ba-bc" && !symbol.ends_with("_PERP")) continue;
    auto h = std::make_shared<Holding>();
    h->Symbol = Symbol(Conf.Exchange, UnifiedName(symbol));
    h->Amount = Dec(item, "positionAmt");
    h->AvgPrice = Dec(item, "entryPrice");
    h->Lever = Int(item, "leverage");
    h->Upl = Dec(item, "unrealizedProfit");
    h->Position = Str(item, "positionSide");
    h->Raw = item;
    holdings[base::UniqueHoldingKey(h->Position, h->Symbol)] = std::move(h);
  }
  return holdings;
}

Result<AccountInfo> Binance::LoadAccountInfoCall() {
  static const char* const kFigures[] = {"feeTier",
                                         "canTrade",
                                         "canDeposit",
                                         "canWithdraw",
                                         "updateTime",
                                         "totalInitialMargin",
                                         "totalMaintMargin",
                                         "totalWalletBalance",
                                         "totalUnrealizedProfit",
                                         "totalMarginBalance",
                                         "totalPositionInitialMargin",
                                         "totalOpenOrderInitialMargin",
                                         "totalCrossWalletBalance",
                                         "totalCrossUnPnl",
                                         "availableBalance",
                                         "maxWithdrawAmount"};
  AccountInfo info;
  if (Conf.Exchange == "ba-uc") {
    auto reply = rest_.Call({.request = {.path = Conf.AccountInfo}});
    if (!reply.ok()) return reply.err();
    const Json* doc = &reply->doc;
    for (const char* name : kFigures) {
      if (auto it = doc->find(name); it != doc->end()) info.Set(name, *it);
    }
    if (auto it = doc->find("totalWalletBalance"); it != doc->end()) info.Set("totalValue", *it);
    return info;
  }
  if (Conf.Exchange != "ba-sp" && Conf.Exchange != "ba-bc") return ErrNotSupported;
  const std::string quote = Conf.Exchange == "ba-sp" ? "USDT" : "USD";
  auto balances = ListBalanceCall();
  if (!balances.ok()) return balances.err();
  auto tickers = TickerListLatest({});
  if (!tickers.ok()) return tickers.err();
  Decimal total;
  for (const auto& [asset, balance] : *balances) {
    if (asset == quote) {
      total += balance->Volume;
      continue;
    }
    if (balance->Volume.IsZero()) continue;
    std::string key = Symbol(Conf.Exchange, asset + quote).String();
    auto it = tickers->find(key);
    if (it == tickers->end()) continue;
    Decimal value = balance->Volume * it->second->BidPrice;
    info.Set(key, Json{{"value", value}});
    total += value;
  }
  info.Set("totalValue", total);
  return info;
}

}  // namespace exchange::binance
