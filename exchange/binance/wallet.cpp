// The account side of the Binance connector: signed requests, the listen
// key with its account stream and keep-alive task, the server time,
// balances, holdings and account figures.
#include <chrono>

#include "exchange/binance/binance.h"
#include "exchange/binance/reply.h"
#include "exchange/errors.h"
#include "exchange/http.h"
#include "exchange/log.h"
#include "log/mask.h"

namespace exchange::binance {
namespace {

// The form as a log line may show it: the signature masked.
std::string MaskForm(std::string form) {
  size_t at = form.find("signature=");
  if (at == std::string::npos) return form;
  at += 10;
  size_t end = form.find('&', at);
  if (end == std::string::npos) end = form.size();
  form.replace(at, end - at, logging::Mask(form.substr(at, end - at)));
  return form;
}

// A whole message of the account stream, members in the order sent, so that
// raw values keep the exchange's order.
class WalletEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override {
    auto doc = ParseReply(payload);
    if (!doc.ok()) return doc.err();
    Value = std::move(doc).value();
    return {};
  }
  Json Value;
};

}  // namespace

std::string Binance::KeyPrefix() const {
  std::lock_guard<std::mutex> guard(keyLock_);
  return apikey_.substr(0, 16);
}

std::string Binance::MaskedHeader() const {
  std::lock_guard<std::mutex> guard(keyLock_);
  return Json{{"X-MBX-APIKEY", logging::Mask(apikey_)}}.dump();
}

Result<std::string> Binance::DoSigned(std::string_view method, const std::string& path, Form params,
                                      std::string* sent) {
  params["recvWindow"] = "10000";
  params["timestamp"] = std::to_string(UnixMilli(std::chrono::system_clock::now()));
  std::string key, secret;
  {
    std::lock_guard<std::mutex> guard(keyLock_);
    key = apikey_;
    secret = apisec_;
  }
  std::string form = SignForm(std::move(params), secret);
  if (sent) *sent = MaskForm(form);
  HttpHeader header{{"X-MBX-APIKEY", key}};
  if (method == "GET")
    return base().Client->Do(method, Conf.BaseURL + path + "?" + form, header, {});
  header.emplace("Content-Type", "application/x-www-form-urlencoded");
  return base().Client->Do(method, Conf.BaseURL + path, header, form);
}

Result<std::string> Binance::DoKeyed(std::string_view method, const std::string& body) {
  HttpHeader header;
  {
    std::lock_guard<std::mutex> guard(keyLock_);
    header.emplace("X-MBX-APIKEY", apikey_);
  }
  if (!body.empty()) header.emplace("Content-Type", "application/x-www-form-urlencoded");
  return base().Client->Do(method, Conf.BaseURL + Conf.ListenKey, header, body);
}

Error Binance::StartWallet(const ValueMap& options) {
  {
    std::lock_guard<std::mutex> guard(keyLock_);
    apikey_ = options.GetString("apikey");
    apisec_ = options.GetString("apisec");
  }
  std::string prefix = KeyPrefix();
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
  auto connected = std::make_shared<WsConnectedF>([this] {
    base().ConnReady();
    return Error();
  });
  auto handler = std::make_shared<WsMessageF>([this](std::string_view raw, WsValue& v) {
    return OnWalletMessage(raw, static_cast<WalletEventValue&>(v).Value);
  });
  auto keeper = NewWsKeeper(uri, TypeOf<WalletEventValue>(), connected, handler);
  keeper->Owner = exchange::Owner{0, 0, logging::Sprintf("%v-%v", String(), prefix)};
  keeper->PingDelay = PongDelay;
  keeper->PingData = WsCommand("PONG");
  keeper->Timeout = WalletTimeout;
  {
    std::lock_guard<std::mutex> guard(keepLock_);
    keepStop_ = false;
  }
  base().SetupWallet(this, keeper);
  if (Error err = base().SyncServerTime(5)) return Errorf("sync server time fail with %v", err);
  if (auto listed = base().ListBalance(true); !listed.ok()) return listed.err();
  keepThread_ = std::thread([this] { RunKeepAlive(); });
  return {};
}

void Binance::StopWallet() {
  {
    std::lock_guard<std::mutex> guard(keepLock_);
    keepStop_ = true;
  }
  keepCond_.notify_all();
  base().StopWallet();
  if (keepThread_.joinable()) keepThread_.join();
}

Result<std::string> Binance::NewListenKey() {
  auto reply = DoKeyed("POST", "");
  Error err = reply.err();
  std::string key;
  if (!err) {
    auto doc = ParseReply(*reply);
    if (!doc.ok()) {
      err = doc.err();
    } else {
      key = Str(*doc, "listenKey");
      if (key.empty()) err = Error::New("key is empty");
    }
  }
  if (err) {
    ErrorLogf("Binance(%v) new wallet listen key fail with %v", String(), err);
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
std::pair<WsHeader, std::string> Binance::WalletURI() {
  for (;;) {
    auto key = NewListenKey();
    if (key.ok()) return {{}, Conf.NotifyWs + "/" + *key};
    ErrorLogf("Binance(%v) new wallet listen key fail with %v, will retry after %v", String(),
              key.err(), ListenKeyRetry);
    std::unique_lock<std::mutex> guard(keepLock_);
    if (keepCond_.wait_for(guard, ListenKeyRetry, [this] { return keepStop_; })) return {{}, ""};
  }
}

Error Binance::KeepListenKey(const std::string& key) {
  auto reply = DoKeyed("PUT", "listenKey=" + key);
  return reply.err();
}

void Binance::RunKeepAlive() {
  std::unique_lock<std::mutex> guard(keepLock_);
  while (!keepCond_.wait_for(guard, KeepRound, [this] { return keepStop_; })) {
    guard.unlock();
    std::string key;
    std::chrono::steady_clock::time_point last;
    {
      std::lock_guard<std::mutex> keys(keyLock_);
      key = walletKeyVal_;
      last = walletKeyLast_;
    }
    if (!key.empty() && std::chrono::steady_clock::now() - last >= KeepPeriod) {
      if (Error err = KeepListenKey(key)) {
        ErrorLogf("Binance(%v) keep wallet listen key fail with %v", String(), err);
      } else {
        std::lock_guard<std::mutex> keys(keyLock_);
        walletKeyLast_ = std::chrono::steady_clock::now();
      }
    }
    guard.lock();
  }
}

Result<Time> Binance::LoadServerTime() {
  auto reply = base().Client->GetBytes({}, "%v%v", Conf.BaseURL, Conf.Time);
  if (!reply.ok()) return reply.err();
  auto doc = ParseReply(*reply);
  if (!doc.ok()) return doc.err();
  int64_t ms = Int(*doc, "serverTime");
  if (ms <= 0) return Error::New(doc->dump());
  return FromUnixMilli(ms);
}

Result<base::BalanceMap> Binance::ListBalanceCall() {
  std::string form;
  auto reply = DoSigned("GET", Conf.AccountInfo, {}, &form);
  Result<Json> doc = reply.ok() ? ParseReply(*reply) : Result<Json>(reply.err());
  if (!doc.ok()) {
    ErrorLogf("Binance(%v) list balance fail with %v\n header:%v\n body:%v\n response:%v", String(),
              doc.err(), MaskedHeader(), form, reply.value());
    return doc.err();
  }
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
    for (const auto& [asset, balance] : *balances) {
      auto h = std::make_shared<Holding>(balance->AsHolding(Conf.Exchange));
      holdings[base::UniqueHoldingKey(h->Position, h->Symbol)] = std::move(h);
    }
    return holdings;
  }
  std::string form;
  auto reply = DoSigned("GET", Conf.PositionInfo, {}, &form);
  Result<Json> doc = reply.ok() ? ParseReply(*reply) : Result<Json>(reply.err());
  if (!doc.ok()) {
    ErrorLogf("Binance(%v) list holding fail with %v\n header:%v\n body:%v\n response:%v", String(),
              doc.err(), MaskedHeader(), form, reply.value());
    return doc.err();
  }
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
    std::string form;
    auto reply = DoSigned("GET", Conf.AccountInfo, {}, &form);
    if (!reply.ok()) return reply.err();
    auto doc = ParseReply(*reply);
    if (!doc.ok()) return doc.err();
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
