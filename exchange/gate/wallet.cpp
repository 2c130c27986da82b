// The account side of the Gate connector: the signatures, the wallet start,
// the private stream's signed subscriptions and messages, balances,
// positions and the account value.
#include <condition_variable>
#include <set>
#include <thread>

#include "exchange/base/watchdog.h"
#include "exchange/codec/json_reader.h"
#include "exchange/gate/gate.h"
#include "exchange/gate/sign.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::gate {
namespace {

// A decimal member; Gate sends texts for spot and numbers for futures.
Decimal D(const Json& item, const char* key) { return Dec(item, key); }

const Json& Items(const Json& message) {
  static const Json kEmpty = Json::array();
  auto it = message.find("result");
  return it != message.end() && it->is_array() ? *it : kEmpty;
}

}  // namespace

std::map<std::string, std::string> Gate::SignRequest(const std::string& method,
                                                     const std::string& path,
                                                     const std::string& query,
                                                     const std::string& body) const {
  return SignHeaders(keys_.Get(), Now(), method, path, query, body);
}

nlohmann::json Gate::SignWS(const std::string& channel, const std::string& event,
                            const std::vector<std::string>& payload) const {
  return SignChannel(keys_.Get(), Now(), channel, event, payload);
}

Error Gate::walletStart(const ValueMap& options) {
  base::Keys keys{options.GetString("apikey"), options.GetString("apisec"), ""};
  if (keys.apikey.empty() || keys.secret.empty()) return Error::New("apikey/apisec is required");
  std::string user = options.GetString("userid");
  if (!Spot() && user.empty()) return Error::New("userid is required");
  keys_.Set(std::move(keys));
  userID_ = std::move(user);
  Infof("Gate(%v) wallet start by apikey %v", String(), keys_.KeyPrefix());
  base::KeeperSettings settings = StreamKeeper(Conf.NotifyWs, "Wallet");
  auto keeper = base::NewStreamKeeper<base::JsonEventValue>(
      settings, [this](std::string_view raw, base::JsonEventValue& event) {
        return walletMessage(raw, event.Value);
      });
  keeper->Owner = base().Owner();
  keeper->ConnDelay = ReconnectDelay;
  std::weak_ptr<WsKeepper> weak = keeper;
  streams_.WatchAccount(*keeper, [this, weak] {
    auto self = weak.lock();
    return self ? walletConnected(*self) : Error::New("wallet stream is stopped");
  });
  base().SetupWallet(this, keeper);
  if (Error err = base().SyncServerTime(1)) return Errorf("sync server time fail with %v", err);
  return {};
}

// Runs in the private stream's connect hook, before anything else is read:
// the subscriptions are sent and their answers awaited here, so
// "conn_ready" follows only accepted subscriptions, and a refused one (a bad
// key or signature) ends the connection with Gate's message. Updates that
// come before the last answer are handled as they come, by the keeper's
// handler.
Error Gate::walletConnected(WsKeepper& keeper) {
  struct Sub {
    std::string channel;
    std::vector<std::string> payload;
  };
  std::vector<Sub> subs;
  if (Spot()) {
    subs.push_back({"spot.balances", {}});
    subs.push_back({"spot.orders", {"!all"}});
  } else {
    subs.push_back({"futures.balances", {userID_}});
    subs.push_back({"futures.positions", {userID_, "!all"}});
    subs.push_back({"futures.orders", {userID_, "!all"}});
  }
  std::set<std::string> waiting;
  for (const Sub& sub : subs) {
    if (Error err = keeper.Send(SignWS(sub.channel, "subscribe", sub.payload))) return err;
    waiting.insert(sub.channel);
  }
  base::Watchdog watchdog(StreamTimeout, [&keeper] { keeper.Reconnect(); });
  while (!waiting.empty()) {
    base::JsonEventValue answer;
    if (Error err = keeper.Receive(answer)) {
      if (watchdog.Expired()) return Errorf("subscribe is not answered in %v", StreamTimeout);
      return err;
    }
    // Receive has handed every frame to walletMessage already; updates that
    // come before the last answer need nothing more here.
    const Json& message = answer.Value;
    std::string channel = Str(message, "channel");
    if (Str(message, "event") != "subscribe") continue;
    auto error = message.find("error");
    if (error != message.end() && error->is_object() && !error->empty()) {
      return Errorf("subscribe %v fail with %v", channel, error->dump());
    }
    waiting.erase(channel);
  }
  return {};
}

Result<Time> Gate::LoadServerTime() { return std::chrono::system_clock::now(); }

Result<base::BalanceMap> Gate::ListBalanceCall() {
  auto reply = rest_.Call(
      {.request = {.path = Conf.AccountInfo},
       .fail_line = "Gate(%v) list balance fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  base::BalanceMap balances;
  const Json& doc = reply->doc;
  if (Spot()) {
    if (!doc.is_array()) {
      Error err = Errorf("json: balances are not a list: %v", reply->text);
      ErrorLogf("Gate(%v) list balance fail with %v\n header:%v\n request:%v\n response:%v",
                String(), err, rest_.MaskedHeader(reply->request.header), Conf.AccountInfo,
                reply->text);
      return err;
    }
    for (const Json& item : doc) {
      auto b = std::make_shared<Balance>();
      b->Asset = Str(item, "currency");
      b->Free = D(item, "available");
      b->Locked = D(item, "locked");
      b->Volume = b->Free + b->Locked;
      b->Raw = item;
      balances[b->Asset] = std::move(b);
    }
    return balances;
  }
  if (!doc.is_object()) {
    Error err = Errorf("json: account is not an object: %v", reply->text);
    ErrorLogf("Gate(%v) load balance fail with %v\n header:%v\n request:%v\n response:%v", String(),
              err, rest_.MaskedHeader(reply->request.header), Conf.AccountInfo, reply->text);
    return err;
  }
  auto b = std::make_shared<Balance>();
  b->Asset = Str(doc, "currency");
  b->Free = D(doc, "available");
  b->Volume = D(doc, "total");
  b->Locked = b->Volume - b->Free;
  b->Raw = doc;
  balances[b->Asset] = std::move(b);
  return balances;
}

namespace {

HoldingPtr AsHolding(const Json& item, const std::string& exchange) {
  auto h = std::make_shared<Holding>();
  h->Symbol = Symbol(exchange, UnifiedSymbol(Str(item, "contract")));
  h->Amount = D(item, "size");
  h->AvgPrice = D(item, "entry_price");
  h->Lever = D(item, "leverage").IntPart();
  h->Deposit = D(item, "margin");
  h->Upl = D(item, "unrealised_pnl");
  h->Raw = item;
  if (Str(item, "mode") == "single") {
    h->Position = "BOTH";
  } else {
    h->Position = h->Amount.IsNegative() ? "SHORT" : "LONG";
  }
  return h;
}

}  // namespace

Result<base::HoldingMap> Gate::ListHoldingCall() {
  base::HoldingMap holdings;
  if (Conf.PositionInfo.empty()) {
    auto balances = ListBalanceCall();
    if (!balances.ok()) return balances.err();
    for (const auto& [asset, balance] : *balances) {
      if (asset == "USDT") continue;
      auto h = std::make_shared<Holding>(balance->AsHolding(Conf.Exchange));
      h->Lever = 1;
      h->Deposit = Decimal();
      h->Upl = Decimal();
      holdings[base::UniqueHoldingKey(h->Position, h->Symbol)] = std::move(h);
    }
    return holdings;
  }
  auto reply = rest_.Call(
      {.request = {.path = Conf.PositionInfo},
       .fail_line = "Gate(%v) list holding fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  if (!reply->doc.is_array()) {
    Error err = Errorf("json: positions are not a list: %v", reply->text);
    ErrorLogf("Gate(%v) list holding fail with %v\n header:%v\n request:%v\n response:%v", String(),
              err, rest_.MaskedHeader(reply->request.header), Conf.PositionInfo, reply->text);
    return err;
  }
  for (const Json& item : reply->doc) {
    HoldingPtr h = AsHolding(item, Conf.Exchange);
    holdings[base::UniqueHoldingKey(h->Position, h->Symbol)] = std::move(h);
  }
  return holdings;
}

Result<AccountInfo> Gate::LoadAccountInfoCall() {
  if (Conf.Exchange == "ga-uc") {
    auto reply = rest_.Call({.request = {.path = Conf.AccountInfo},
                             .fail_line = "Gate(%v) load account info fail with %v\n header:%v\n "
                                          "request:%v\n response:%v"});
    if (!reply.ok()) return reply.err();
    if (!reply->doc.is_object()) return Errorf("json: account is not an object: %v", reply->text);
    AccountInfo info(reply->doc);
    info.Set("totalValue", reply->doc.contains("total") ? reply->doc["total"] : Json("0"));
    return info;
  }
  const std::string quote = Spot() ? "USDT" : "USD";
  auto balances = ListBalanceCall();
  if (!balances.ok()) return balances.err();
  std::vector<Symbol> symbols;
  for (const auto& [asset, balance] : *balances) {
    if (balance->Volume.IsZero() || asset == quote) continue;
    symbols.emplace_back(Conf.Exchange, asset + quote);
  }
  TickerMap tickers;
  if (!symbols.empty()) {
    auto listed = TickerListLatest(symbols);
    if (!listed.ok()) return listed.err();
    tickers = std::move(listed).value();
  }
  AccountInfo info;
  Decimal total;
  for (const auto& [asset, balance] : *balances) {
    if (balance->Volume.IsZero()) continue;
    if (asset == quote) {
      total += balance->Volume;
      continue;
    }
    Symbol symbol(Conf.Exchange, asset + quote);
    auto t = tickers.find(symbol.String());
    if (t == tickers.end()) continue;
    Decimal value = balance->Volume * t->second->BidPrice;
    total += value;
    info.Set(symbol.String(), Json{{"value", value.String()}});
  }
  info.Set("totalValue", total.String());
  return info;
}

Error Gate::walletMessage(std::string_view raw, const Json& message) {
  Infof("Gate(%v) receive wallet message %v", String(), raw);
  std::string event = Str(message, "event");
  if (event == "subscribe" || event == "unsubscribe") return {};
  std::string channel = Str(message, "channel");
  if (channel == "spot.balances") {
    for (const Json& item : Items(message)) {
      auto b = std::make_shared<Balance>();
      b->Asset = Str(item, "currency");
      b->Free = D(item, "available");
      // Gate's balance pushes name the locked part "freeze".
      b->Locked = item.contains("locked") ? D(item, "locked") : D(item, "freeze");
      b->Volume = D(item, "total");
      b->Raw = item;
      base().ReceiveBalance(b);
    }
  } else if (channel == "futures.balances") {
    return OnSwapBalances(message);
  } else if (channel == "futures.positions") {
    for (const Json& item : Items(message)) base().ReceiveHolding(AsHolding(item, Conf.Exchange));
  } else if (channel == "spot.orders") {
    return OnSpotOrders(raw, message);
  } else if (channel == "futures.orders") {
    return OnSwapOrders(raw, message);
  }
  return {};
}

Error Gate::OnSwapBalances(const Json& message) {
  (void)base().ListBalance(true);
  for (const Json& item : Items(message)) {
    std::string text = Str(item, "text");
    if (text.empty()) continue;
    std::string name = text.substr(0, text.find(':'));
    auto info = FindSymbol(Symbol(Conf.Exchange, UnifiedSymbol(name)));
    if (!info) continue;
    for (const std::string& asset : {info->Base_, info->Quote_}) {
      if (BalancePtr b = base().LoadBalance(asset, false)) base().ReceiveBalance(b);
    }
  }
  return {};
}

Result<Withdrawal> Gate::WithdrawCall(const std::string&, const Decimal&, const std::string&,
                                      const std::string&, const std::string&, const std::string&,
                                      const std::string&) {
  return ErrNotSupported;
}

Result<std::vector<TransferPtr>> Gate::ListTransferCall(const std::string&, Time, Time) {
  return ErrNotSupported;
}

}  // namespace exchange::gate
