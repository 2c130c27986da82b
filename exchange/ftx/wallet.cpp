// The account side of the FTX connector: the signatures, the wallet start,
// the private stream's login and messages, account figures, balances,
// holdings, withdrawals and the transfer lists.
//
// FTX answers no stream login: a refused one shows only in the refusal of
// the private subscriptions that follow it. The connect hook therefore waits
// for FTX to answer both subscriptions, so "conn_ready" follows only an
// accepted login, and a refused login ends the connection with FTX's
// message. Pongs, acknowledgements and reports the base cannot use are
// skipped, never a reason to reconnect.
#include <condition_variable>
#include <thread>

#include "exchange/base/watchdog.h"
#include "exchange/codec/form.h"
#include "exchange/codec/json_reader.h"
#include "exchange/codec/text.h"
#include "exchange/ftx/ftx.h"
#include "exchange/ftx/sign.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::ftx {
namespace {

constexpr const char* kPrivateChannels[] = {"orders", "fills"};

const Json& Result_(const Json& doc) {
  static const Json kNull;
  auto it = doc.is_object() ? doc.find("result") : doc.end();
  return it == doc.end() ? kNull : *it;
}

BalancePtr AsBalance(const Json& item) {
  auto b = std::make_shared<Balance>();
  b->Asset = Str(item, "coin");
  b->Free = Dec(item, "free");
  b->Volume = Dec(item, "total");
  b->Raw = item;
  return b;
}

// Amounts and fees are read from their text: no binary floating point.
TransferPtr AsTransfer(const Json& item, bool deposit) {
  auto t = std::make_shared<Transfer>();
  t->ID = IDText(item, "id");
  t->Side = deposit ? "deposit" : "withdraw";
  t->Asset = Upper(Str(item, "coin"));
  t->Amount = Dec(item, "size");
  t->Fee = Dec(item, "fee");
  if (!deposit) t->Address = Str(item, "address");
  std::string status = Str(item, "status");
  if (status == (deposit ? "confirmed" : "complete")) {
    t->Status = "done";
  } else if (status == "cancelled") {
    t->Status = "cancelled";
  } else {
    t->Status = "pending";
  }
  t->Raw = item;
  return t;
}

}  // namespace

std::map<std::string, std::string> FTX::SignRequest(const std::string& method,
                                                    const std::string& path,
                                                    const std::string& body) const {
  return SignHeaders(keys_.Get(), UnixMilli(Now()), method, path, body);
}

std::pair<int64_t, std::string> FTX::SignWS() const {
  int64_t ts = UnixMilli(Now());
  return {ts, LoginSignature(keys_.Get().secret, ts)};
}

Error FTX::StartWallet(const ValueMap& wallet) {
  std::string apikey = wallet.GetString("apikey");
  std::string apisec = wallet.GetString("apisec");
  if (apikey.empty() || apisec.empty()) return Error::New("apikey/apisec is required");
  keys_.Set(base::Keys{apikey, apisec, ""});
  Infof("FTX(%v) wallet start by apikey %v", base().String(), apikey);
  auto keeper = base::NewStreamKeeper<base::JsonEventValue>(
      {.url = Conf.NotifyWs,
       .ping_delay = PingDelay,
       .ping_data = WsCommand(nlohmann::json{{"op", "ping"}}),
       .timeout = StreamTimeout},
      [this](std::string_view raw, base::JsonEventValue& event) {
        return OnWalletMessage(raw, event.Value);
      });
  keeper->Owner = base().Owner();
  keeper->ConnDelay = ReconnectDelay;
  keeper->SubsDelay = SubsDelay;
  streams_.WatchAccount(*keeper, [this, k = keeper.get()] { return Login(*k); });
  walletKeeper_ = keeper;
  {
    std::lock_guard<std::mutex> guard(readyLock_);
    loggedIn_ = false;
  }
  base().SetupWallet(this, keeper);
  if (Error err = base().SyncServerTime(5)) return Errorf("sync server time fail with %v", err);
  // A key FTX does not know fails the wallet's start, not only its stream.
  if (auto listed = base().ListBalance(true); !listed.ok()) return listed.err();
  // FTX tells a stream only what happens after its login, and the first
  // connection repairs nothing: the wallet is handed out once the stream
  // listens, so the events of its first orders are not lost.
  std::unique_lock<std::mutex> guard(readyLock_);
  if (!readyCond_.wait_for(guard, LoginTimeout, [this] { return loggedIn_; })) {
    Warnf("FTX(%v) wallet stream is not ready in %v", String(), LoginTimeout);
  }
  return {};
}

void FTX::StopWallet() {
  if (!walletKeeper_) return;
  base().StopWallet();
  walletKeeper_.reset();
}

Error FTX::Login(WsKeepper& keeper) {
  auto [ts, sign] = SignWS();
  nlohmann::json login = {{"op", "login"},
                          {"args", {{"key", keys_.Get().apikey}, {"sign", sign}, {"time", ts}}}};
  login_ = LoginState();
  login_.waiting = true;
  Error err = keeper.Send(WsCommand(std::move(login)));
  if (!err) {
    std::this_thread::sleep_for(SubsDelay);
    for (const char* channel : kPrivateChannels) {
      err = keeper.Send(WsCommand(nlohmann::json{{"op", "subscribe"}, {"channel", channel}}));
      if (err) break;
    }
  }
  if (err) {
    login_.waiting = false;
    return err;
  }
  {
    base::Watchdog watchdog(LoginTimeout, [&keeper] { keeper.Reconnect(); });
    while (login_.refusal.empty() && login_.subscribed.size() < std::size(kPrivateChannels)) {
      base::JsonEventValue frame;
      if (Error received = keeper.Receive(frame)) {
        login_.waiting = false;
        if (watchdog.Expired()) return Errorf("login is not answered in %v", LoginTimeout);
        return received;
      }
    }
  }
  login_.waiting = false;
  if (!login_.refusal.empty()) {
    ErrorLogf("FTX(%v) wallet login fail with %v", String(), login_.refusal);
    return Errorf("login fail with %v", login_.refusal);
  }
  {
    std::lock_guard<std::mutex> guard(readyLock_);
    loggedIn_ = true;
  }
  readyCond_.notify_all();
  return {};
}

Error FTX::OnWalletMessage(std::string_view raw, const Json& message) {
  Infof("FTX(%v) receive wallet message %v", String(), raw);
  std::string type = Str(message, "type");
  std::string channel = Str(message, "channel");
  if (type == "error") {
    // While logging in, a refusal is the login's; later, a refused command.
    if (login_.waiting) {
      login_.refusal = Str(message, "msg");
      if (login_.refusal.empty()) login_.refusal = std::string(raw);
    } else {
      Warnf("FTX(%v) wallet stream error %v", String(), raw);
    }
    return {};
  }
  if (type == "subscribed") {
    if (login_.waiting) login_.subscribed.insert(channel);
    return {};
  }
  if (type == "unsubscribed" || type == "unsubscribe" || type == "pong" || type == "info") {
    return {};
  }
  auto data = message.is_object() ? message.find("data") : message.end();
  if (data == message.end() || !data->is_object()) return {};
  if (channel == "orders") return OnOrderMessage(raw, *data);
  if (channel == "fills") return OnFillMessage(raw, *data);
  return {};
}

Error FTX::OnOrderMessage(std::string_view raw, const Json& data) {
  const Symbol symbol(Conf.Exchange, UnifiedName(Str(data, "market")));
  if (!FindSymbol(symbol)) {
    // An order of the other kind of market: the stream carries the whole account's.
    Warnf("FTX(%v) recive order fail with %v\n response:%v", String(),
          Errorf("symbol %v is not found", symbol), raw);
    return {};
  }
  auto read = ReadOrder(IDText(data, "id"));
  if (!read.ok()) {
    // The connection ends; the next one repairs the order from REST.
    Warnf("FTX(%v) recive order fail with %v\n response:%v", String(), read.err(), raw);
    return read.err();
  }
  const OrderResponsePtr& r = *read;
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
    // An order placed elsewhere or before a restart: nothing to tell.
    Warnf("FTX(%v) recive order fail with %v\n response:%v", String(), err, raw);
  }
  return {};
}

Error FTX::OnFillMessage(std::string_view raw, const Json& data) {
  const Symbol symbol(Conf.Exchange, UnifiedName(Str(data, "market")));
  auto info = FindSymbol(symbol);
  if (!info) {
    Warnf("FTX(%v) recive fils fail with %v\n response:%v", String(),
          Errorf("symbol %v is not found", symbol), raw);
    return {};
  }
  if (Conf.Exchange == "fx-sp") {
    auto listed = base().ListBalance(true);
    if (!listed.ok()) {
      Warnf("FTX(%v) recive fils fail with %v\n response:%v", String(), listed.err(), raw);
      return listed.err();
    }
    for (const std::string& asset : {info->BaseCurrency, info->QuoteCurrency}) {
      if (auto b = base().LoadBalance(asset, false)) base().ReceiveBalance(b);
    }
    return {};
  }
  if (auto h = base().LoadHolding(std::string(PositionBoth), symbol, true)) {
    base().ReceiveHolding(h);
  } else {
    Warnf("FTX(%v) recive fils fail with %v\n response:%v", String(), "", raw);
  }
  return {};
}

Result<Time> FTX::LoadServerTime() { return Now(); }

Result<Json> FTX::AccountResult(logging::FormatWithLocation fail_line) {
  auto reply = rest_.Call({.request = {.path = Conf.AccountInfo}, .fail_line = fail_line});
  if (!reply.ok()) return reply.err();
  return Result_(reply->doc);
}

Result<AccountInfo> FTX::LoadAccountInfoCall() {
  auto result = AccountResult(
      "FTX(%v) load account info fail with %v\n header:%v\n request:%v\n response:%v");
  if (!result.ok()) return result.err();
  if (!result->is_object()) return AccountInfo();
  AccountInfo info{*result};
  if (!result->empty()) info.Set("totalValue", result->value("totalAccountValue", Json()));
  return info;
}

Result<base::BalanceMap> FTX::ListBalanceCall() {
  auto reply = rest_.Call(
      {.request = {.path = Conf.BalanceInfo},
       .fail_line = "FTX(%v) list balance fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  base::BalanceMap balances;
  const Json& result = Result_(reply->doc);
  if (!result.is_array()) return balances;
  for (const Json& item : result) {
    BalancePtr b = AsBalance(item);
    if (!b->Asset.empty()) balances[b->Asset] = std::move(b);
  }
  return balances;
}

Result<base::HoldingMap> FTX::ListHoldingCall() {
  if (Conf.PositionInfo.empty()) {
    auto balances = ListBalanceCall();
    if (!balances.ok()) return balances.err();
    return base::HoldingsFromBalances(Conf.Exchange, *balances);
  }
  auto reply = rest_.Call(
      {.request = {.path = Conf.PositionInfo},
       .fail_line = "FTX(%v) list holding fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  base::HoldingMap holdings;
  const Json& result = Result_(reply->doc);
  auto positions = result.is_object() ? result.find("positions") : result.end();
  if (positions == result.end() || !positions->is_array()) return holdings;
  const int64_t lever = Dec(result, "leverage").IntPart();
  for (const Json& item : *positions) {
    auto h = std::make_shared<Holding>();
    h->Symbol = Symbol(Conf.Exchange, UnifiedName(Str(item, "future")));
    h->Amount = Dec(item, "netSize");
    h->AvgPrice = Dec(item, "entryPrice");
    h->Lever = lever;
    h->Position = std::string(PositionBoth);
    h->Upl = Dec(item, "unrealizedPnl");
    h->Raw = item;
    holdings[base::UniqueHoldingKey(h->Position, h->Symbol)] = std::move(h);
  }
  return holdings;
}

Result<Withdrawal> FTX::WithdrawCall(const std::string& asset, const Decimal& amount,
                                     const std::string& method, const std::string& password,
                                     const std::string& code, const std::string& to,
                                     const std::string&) {
  Json body = {{"coin", asset}, {"size", amount.String()}, {"address", to}};
  if (!method.empty()) body["method"] = method;
  if (!password.empty()) body["password"] = password;
  if (!code.empty()) body["code"] = code;
  auto reply = rest_.Call(
      {.request = {.method = "POST", .path = Conf.Withdraw, .body = body.dump()},
       .fail_line = "FTX(%v) withdraw fail with %v\n header:%v\n request:%v\n body:%v\n response:%v",
       .success_line =
           "FTX(%v) withdraw success with\n header:%v\n request:%v\n body:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  const Json& result = Result_(reply->doc);
  return Withdrawal{"", result.is_object() ? ValueMap(result) : ValueMap()};
}

Result<std::vector<TransferPtr>> FTX::ListTransferCall(const std::string& side, Time start,
                                                       Time end) {
  const bool deposit = side == "deposit";
  Form query;
  int64_t start_s = UnixMilli(start) / 1000, end_s = UnixMilli(end) / 1000;
  if (start_s > 0) query["start_time"] = std::to_string(start_s);
  if (end_s > 0) query["end_time"] = std::to_string(end_s);
  auto reply = rest_.Call(
      {.request = {.path = deposit ? Conf.ListDeposits : Conf.ListWithdraws,
                   .query = query.empty() ? "" : EncodeForm(query)},
       .fail_line = deposit
                        ? "FTX(%v) list deposits fail with %v\n header:%v\n request:%v\n response:%v"
                        : "FTX(%v) list withdraws fail with %v\n header:%v\n request:%v\n "
                          "response:%v"});
  if (!reply.ok()) return reply.err();
  std::vector<TransferPtr> transfers;
  const Json& result = Result_(reply->doc);
  if (!result.is_array()) return transfers;
  for (const Json& item : result) transfers.push_back(AsTransfer(item, deposit));
  return transfers;
}

}  // namespace exchange::ftx
