// The account side of the WOO connector: the private stream with its
// authentication and topics, balances, holdings and the account value.
//
// The private stream logs in on every connection before anything else: the
// connect hook sends the authentication and reads the stream until WOO
// answers it, so "conn_ready" follows only an accepted login. A refused login
// ends the connection with WOO's message, and the keeper tries again after
// its pause. Acknowledgements, pings and reports the base cannot use are
// logged and skipped: another connection would not make them usable, and
// the events sent while reconnecting would be lost.
#include <condition_variable>
#include <thread>

#include "exchange/base/watchdog.h"
#include "exchange/codec/hmac.h"
#include "exchange/codec/json_reader.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "exchange/woo/sign.h"
#include "exchange/woo/woo.h"

namespace exchange::woo {
namespace {

BalancePtr AsBalance(const std::string& token, Json item) {
  auto b = std::make_shared<Balance>();
  b->Asset = token;
  Decimal holding = Dec(item, "holding");
  b->Locked = Dec(item, "frozen");
  b->Free = holding - b->Locked;
  b->Volume = holding;
  if (item.is_object()) item["token"] = token;
  b->Raw = std::move(item);
  return b;
}

}  // namespace

Error Woo::StartWallet(const ValueMap& wallet) {
  std::string apikey = wallet.GetString("apikey");
  std::string apisec = wallet.GetString("apisec");
  if (apikey.empty() || apisec.empty()) return Error::New("apikey/apipass/apisec is required");
  // The private stream's address names the application: without it the
  // stream could never open.
  std::string appid = AppID();
  if (appid.empty()) return Error::New("appid/apikey/apisec is required");
  keys_.Set(base::Keys{apikey, apisec, ""});
  Infof("Woo(%v) wallet start by apikey %v", String(), apikey);
  auto keeper = base::NewStreamKeeper<base::JsonEventValue>(
      {.url = Conf.NotifyWs + "/" + appid,
       .ping_delay = PingDelay,
       .ping_data = WsCommand(nlohmann::json{{"event", "ping"}}),
       .timeout = StreamTimeout},
      [this](std::string_view raw, base::JsonEventValue& event) {
        return OnWalletMessage(raw, event.Value);
      });
  keeper->Owner = base().Owner();
  keeper->ConnDelay = ReconnectDelay;
  keeper->SubsDelay = SubsDelay;
  streams_.WatchAccount(*keeper, [this, k = keeper.get()] { return Authenticate(*k); });
  walletKeeper_ = keeper;
  base().SetupWallet(this, keeper);
  if (Error err = base().SyncServerTime(5)) return Errorf("sync server time fail with %v", err);
  if (auto listed = base().ListBalance(true); !listed.ok()) return listed.err();
  return {};
}

void Woo::StopWallet() {
  if (!walletKeeper_) return;
  base().StopWallet();
  walletKeeper_.reset();
}

Error Woo::Authenticate(WsKeepper& keeper) {
  base::Keys keys = keys_.Get();
  std::string ts = std::to_string(UnixMilli(std::chrono::system_clock::now()));
  auth_ = AuthState{};
  auth_.id = NewUUID();
  nlohmann::json login = {{"id", auth_.id},
                          {"event", "auth"},
                          {"params",
                           {{"apikey", keys.apikey},
                            {"sign", HmacSha256Hex(keys.secret, "|" + ts)},
                            {"timestamp", ts}}}};
  if (Error err = keeper.Send(WsCommand(std::move(login)))) return err;
  {
    base::Watchdog watchdog(AuthTimeout, [&keeper] { keeper.Reconnect(); });
    while (!auth_.answered) {
      base::JsonEventValue frame;
      if (Error err = keeper.Receive(frame)) {
        auth_.id.clear();
        if (watchdog.Expired()) return Errorf("auth is not answered in %v", AuthTimeout);
        return err;
      }
    }
  }
  auth_.id.clear();
  if (!auth_.success) {
    ErrorLogf("Woo(%v) wallet auth fail with %v", String(), auth_.message);
    return Errorf("auth fail with %v", auth_.message);
  }
  Error sent;
  for (const char* topic : {"executionreport", "positioninfo"}) {
    std::this_thread::sleep_for(SubsDelay);
    sent = keeper.Send(
        WsCommand(nlohmann::json{{"id", NewUUID()}, {"topic", topic}, {"event", "subscribe"}}));
    if (sent) return sent;
  }
  return sent;
}

Error Woo::OnWalletMessage(std::string_view raw, const Json& message) {
  std::string event = Str(message, "event");
  std::string topic = Str(message, "topic");
  if (event == "ping") {
    auto keeper = base().WalletClient();
    if (!keeper) return {};
    return keeper->Send(WsCommand(
        nlohmann::json{{"event", "pong"}, {"ts", UnixMilli(std::chrono::system_clock::now())}}));
  }
  Infof("Woo(%v) receive wallet message %v", String(),
        nlohmann::json{{"event", event}, {"topic", topic}}.dump());
  auto success = message.is_object() ? message.find("success") : message.end();
  bool ok = success == message.end() || !success->is_boolean() || success->get<bool>();
  if (event == "auth") {
    if (auth_.id.empty() || auth_.answered) {
      Warnf("Woo(%v) receive unexpected auth answer %v", String(), raw);
      return {};
    }
    auth_.answered = true;
    auth_.success = ok && success != message.end();
    auth_.message = Str(message, "errorMsg");
    if (auth_.message.empty()) auth_.message = std::string(raw);
    return {};
  }
  if (event == "subscribe" || event == "unsubscribe") {
    if (!ok) ErrorLogf("Woo(%v) wallet subscribe fail with %v", String(), raw);
    return {};
  }
  if (topic == "positioninfo") {
    const Json* positions = nullptr;
    if (auto data = message.find("data"); data != message.end() && data->is_object()) {
      if (auto it = data->find("positions"); it != data->end()) positions = &*it;
    }
    if (!positions || !positions->is_object()) {
      Warnf("Woo(%v) receive wallet balance without positions %v", String(), raw);
      return {};
    }
    for (const auto& [token, item] : positions->items()) {
      base().ReceiveBalance(AsBalance(token, item));
    }
    return {};
  }
  if (topic == "executionreport") return OnOrderReport(raw, message);
  return {};
}

Error Woo::OnOrderReport(std::string_view raw, const Json& message) {
  Infof("Woo(%v) receive wallet order message %v", String(), raw);
  auto data = message.find("data");
  if (data == message.end() || !data->is_object()) return {};
  // A refused request (a cancel of a filled order, say) is no state of the order.
  if (Str(*data, "status") == "REJECTED") {
    Warnf("Woo(%v) receive rejected order report %v", String(), raw);
    return {};
  }
  auto response = AsStreamResponse(*data);
  if (!response.ok()) {
    Warnf("Woo(%v) recive order fail with %v\n response:%v", String(), response.err(), raw);
    return {};
  }
  const OrderResponsePtr& r = *response;
  if (!base().LoadOrderCache(r->ClientOrderID, r->OrderID)) {
    Warnf("Woo(%v) receive not cache order report %v", String(), raw);
    return {};
  }
  std::string event;
  if (r->Status == OrderStatusPartial) {
    event = OrderEventPartial;
  } else if (r->Status == OrderStatusPending) {
    event = OrderEventNew;
  } else if (r->Status == OrderStatusCanceled) {
    event = OrderEventCanceled;
  } else if (r->Status == OrderStatusDoneFull || r->Status == OrderStatusDonePart) {
    event = OrderEventDone;
  }
  if (Error err = base().ReceiveOrder(event, r)) {
    Warnf("Woo(%v) receive order report fail with %v by %v", String(), err, raw);
  }
  return {};
}

Result<Time> Woo::LoadServerTime() { return std::chrono::system_clock::now(); }

Result<base::BalanceMap> Woo::ListBalanceCall() {
  auto reply = rest_.Call(
      {.request = {.path = Conf.AccountInfo + "?"},
       .fail_line = "Woo(%v) list balance fail with %v\n header:%v\n request:%v\n response:%v"});
  base::BalanceMap balances;
  if (!reply.ok()) {
    if (reply.err().Is(ErrNotSuccess)) return balances;
    return reply.err();
  }
  auto items = reply->doc.find("holding");
  if (items == reply->doc.end() || !items->is_array()) return balances;
  for (const Json& item : *items) {
    std::string token = Str(item, "token");
    if (token.empty()) continue;
    balances[token] = AsBalance(token, item);
  }
  return balances;
}

Result<base::HoldingMap> Woo::ListHoldingCall() {
  auto balances = ListBalanceCall();
  if (!balances.ok()) return balances.err();
  return base::HoldingsFromBalances(Conf.Exchange, *balances);
}

Result<AccountInfo> Woo::LoadAccountInfoCall() {
  auto balances = ListBalanceCall();
  if (!balances.ok()) return balances.err();
  std::vector<Symbol> symbols;
  for (const auto& [asset, balance] : *balances) {
    if (asset == "USDT" || balance->Volume.IsZero()) continue;
    symbols.emplace_back(Conf.Exchange, asset + "USDT");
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
    if (asset == "USDT") {
      total += balance->Volume;
      continue;
    }
    if (balance->Volume.IsZero()) continue;
    std::string key = Symbol(Conf.Exchange, asset + "USDT").String();
    auto it = tickers.find(key);
    if (it == tickers.end()) continue;
    Decimal value = balance->Volume * it->second->BidPrice;
    info.Set(key, Json{{"value", value}});
    total += value;
  }
  info.Set("totalValue", total);
  return info;
}

Result<Withdrawal> Woo::WithdrawCall(const std::string&, const Decimal&, const std::string&,
                                     const std::string&, const std::string&, const std::string&,
                                     const std::string&) {
  return Error::New("not supported");
}

Result<std::vector<TransferPtr>> Woo::ListTransferCall(const std::string&, Time, Time) {
  return Error::New("not supported");
}

}  // namespace exchange::woo
