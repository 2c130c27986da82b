// The account side of the dYdX connector: the wallet start, the account
// stream with its signed subscription, the account look-up (position id),
// balances, positions and the account value.
//
// The account stream subscribes on every connection before anything else:
// the connect hook sends the signed subscription and reads the stream until
// dYdX answers it, so "conn_ready" follows only an accepted subscription. A
// refusal ends the connection with dYdX's message, and the keeper tries
// again after its pause.
#include <charconv>
#include <condition_variable>
#include <thread>

#include "exchange/base/watchdog.h"
#include "exchange/codec/json_reader.h"
#include "exchange/dydx/dydx.h"
#include "exchange/codec/iso_time.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::dydx {
namespace {

BalancePtr AsBalance(const Json& item) {
  auto b = std::make_shared<Balance>();
  b->Asset = "USD";
  Decimal equity = Dec(item, "equity");
  b->Free = Dec(item, "freeCollateral");
  b->Locked = equity - b->Free;
  b->Volume = equity;
  b->Raw = item;
  return b;
}

}  // namespace

HoldingPtr AsHolding(const std::string& exchange_key, const Json& item) {
  auto h = std::make_shared<Holding>();
  h->Symbol = Symbol(exchange_key, UnifiedName(Str(item, "market")));
  h->Position = "BOTH";
  h->AvgPrice = Dec(item, "entryPrice");
  h->Upl = Dec(item, "unrealizedPnl");
  Decimal size = Dec(item, "size");
  h->Amount = Str(item, "side") == "LONG" ? size : Decimal() - size;
  h->Raw = item;
  return h;
}

Error DYDX::StartWallet(const ValueMap& wallet) {
  std::string apisec = wallet.GetString("apisec");
  auto secret = DecodeBase64URL(apisec);
  if (!secret) {
    return Errorf("decode apisec fail with %v",
                  Error::New("not URL-safe Base64 with padding (RFC 4648 section 5)"));
  }
  std::string apikey = wallet.GetString("apikey");
  keys_.Set(base::Keys{apikey, *secret, wallet.GetString("apipass")});
  {
    std::lock_guard<std::mutex> guard(keyLock_);
    prikey_ = wallet.GetString("prikey");
    pubkey_ = wallet.GetString("pubkey");
    validity_ = kDefaultValidity;
    if (int64_t seconds = wallet.GetInt("validity"); seconds > 0) {
      validity_ = std::min<Span>(std::chrono::seconds(seconds), kMaxValidity);
    }
  }
  Infof("DYDX(%v) wallet start by apikey %v", String(), apikey);
  auto keeper = base::NewStreamKeeper<base::JsonEventValue>(
      {.url = Conf.NotifyWs}, [this](std::string_view raw, base::JsonEventValue& event) {
        return OnWalletMessage(raw, event.Value);
      });
  keeper->Owner = base().Owner();
  keeper->ConnDelay = ReconnectDelay;
  streams_.WatchAccount(*keeper, [this, k = keeper.get()] { return SubscribeAccount(*k); });
  walletKeeper_ = keeper;
  base().SetupWallet(this, keeper);
  if (Error err = base().SyncServerTime(5)) return Errorf("sync server time fail with %v", err);
  return SyncAccount();
}

void DYDX::StopWallet() {
  if (!walletKeeper_) return;
  base().StopWallet();
  walletKeeper_.reset();
}

Error DYDX::SubscribeAccount(WsKeepper& keeper) {
  Json command = SignWS();
  command["type"] = "subscribe";
  command["channel"] = "v3_accounts";
  command["accountNumber"] = "0";
  if (Error err = keeper.Send(WsCommand(command.dump()))) return err;
  base::Watchdog watchdog(SubscribeTimeout, [&keeper] { keeper.Reconnect(); });
  for (;;) {
    base::JsonEventValue frame;
    if (Error err = keeper.Receive(frame)) {
      if (watchdog.Expired()) return Errorf("subscribe is not answered in %v", SubscribeTimeout);
      return err;
    }
    std::string type = Str(frame.Value, "type");
    if (type == "error") {
      std::string message = Str(frame.Value, "message");
      ErrorLogf("DYDX(%v) wallet subscribe fail with %v", String(), message);
      return Errorf("subscribe fail with %v", message);
    }
    if (type == "subscribed" && Str(frame.Value, "channel") == "v3_accounts") return {};
  }
}

Error DYDX::OnWalletMessage(std::string_view raw, const Json& message) {
  Infof("DYDX(%v) receive wallet message %v", String(), raw);
  std::string type = Str(message, "type");
  if (type == "connected" || type == "subscribed" || type == "pong") return {};
  if (type == "error") {
    Warnf("DYDX(%v) wallet stream error %v", String(), Str(message, "message"));
    return {};
  }
  auto contents = message.find("contents");
  if (contents == message.end() || !contents->is_object()) return {};
  if (auto accounts = contents->find("accounts"); accounts != contents->end() && accounts->is_array()) {
    for (const Json& item : *accounts) base().ReceiveBalance(AsBalance(item));
  }
  if (auto positions = contents->find("positions");
      positions != contents->end() && positions->is_array()) {
    for (const Json& item : *positions) base().ReceiveHolding(AsHolding(Conf.Exchange, item));
  }
  auto orders = contents->find("orders");
  if (orders == contents->end() || !orders->is_array()) return {};
  for (const Json& item : *orders) {
    auto r = AsResponse(item);
    if (!r.ok()) {
      // A kind of order the base has no words for (a stop order placed
      // elsewhere): told and skipped, the stream stays.
      Warnf("DYDX(%v) receive order fail with %v\n response:%v", String(), r.err(), item.dump());
      continue;
    }
    const OrderResponsePtr& response = *r;
    std::string event;
    if (response->Status == OrderStatusPartial) {
      event = OrderEventPartial;
    } else if (response->Status == OrderStatusPending) {
      event = OrderEventNew;
    } else if (response->Status == OrderStatusCanceled) {
      event = OrderEventCanceled;
    } else {
      event = OrderEventDone;
    }
    if (!base().LoadOrderCache(response->ClientOrderID, response->OrderID)) {
      Debugf("DYDX(%v) receive order %v not placed here", String(), response->OrderID);
      continue;
    }
    if (Error err = base().ReceiveOrder(event, response)) {
      Warnf("DYDX(%v) receive order %v fail with %v", String(), response->OrderID, err);
    }
  }
  return {};
}

Result<Time> DYDX::LoadServerTime() {
  auto reply = rest_.Call({.request = {.path = Conf.Time}, .sign = false});
  if (!reply.ok()) return reply.err();
  std::string iso = Str(reply->doc, "iso");
  if (iso.empty()) return Error::New(reply->doc.dump());
  auto t = ParseIsoTime(iso);
  if (!t) return Error::New(reply->doc.dump());
  return *t;
}

Result<Json> DYDX::LoadAccounts() {
  auto reply = rest_.Call({.request = {.path = Conf.AccountInfo}, .json = false});
  if (!reply.ok()) return Errorf("get account err:%v", reply.err());
  auto doc = ParseReply(reply->text);
  if (!doc.ok()) {
    ErrorLogf("DYDX(%v) parse account fail with %v\n request:%v\n response:%v", String(),
              doc.err(), Conf.AccountInfo, reply->text);
    return doc.err();
  }
  auto accounts = doc->find("accounts");
  if (!doc->is_object() || accounts == doc->end() || !accounts->is_array() || accounts->empty()) {
    return Error::New("account is not found");
  }
  // Every call reads the first account, the one the position id belongs to.
  return accounts->front();
}

Error DYDX::SyncAccount() {
  auto account = LoadAccounts();
  if (!account.ok()) return account.err();
  accountNumber_ = Int(*account, "accountNumber");
  std::string position = IDText(*account, "positionId");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(position.data(), position.data() + position.size(), id);
  if (ec != std::errc() || end != position.data() + position.size() || position.empty()) {
    return Errorf("strconv.ParseInt: parsing %v: invalid syntax", nlohmann::json(position).dump());
  }
  positionID_ = id;
  return {};
}

Result<base::BalanceMap> DYDX::ListBalanceCall() {
  auto account = LoadAccounts();
  if (!account.ok()) return account.err();
  return base::BalanceMap{{"USD", AsBalance(*account)}};
}

Result<AccountInfo> DYDX::LoadAccountInfoCall() {
  auto balances = ListBalanceCall();
  if (!balances.ok()) return balances.err();
  AccountInfo info;
  auto usd = balances->find("USD");
  info.Set("totalValue", usd == balances->end() ? Decimal() : usd->second->Volume);
  return info;
}

Result<base::HoldingMap> DYDX::ListHoldingCall() {
  auto reply = rest_.Call({.request = {.path = Conf.PositionInfo}, .json = false});
  if (!reply.ok()) return Errorf("get account err:%v", reply.err());
  auto doc = ParseReply(reply->text);
  if (!doc.ok()) {
    ErrorLogf("DYDX(%v) parse position fail with %v\n request:%v\n response:%v", String(),
              doc.err(), Conf.PositionInfo, reply->text);
    return doc.err();
  }
  base::HoldingMap holdings;
  auto positions = doc->find("positions");
  if (!doc->is_object() || positions == doc->end() || !positions->is_array()) return holdings;
  for (const Json& item : *positions) {
    HoldingPtr h = AsHolding(Conf.Exchange, item);
    holdings[base::UniqueHoldingKey(h->Position, h->Symbol)] = h;
  }
  return holdings;
}

Result<Withdrawal> DYDX::WithdrawCall(const std::string&, const Decimal&, const std::string&,
                                      const std::string&, const std::string&, const std::string&,
                                      const std::string&) {
  return ErrNotSupported;
}

Result<std::vector<TransferPtr>> DYDX::ListTransferCall(const std::string&, Time, Time) {
  return ErrNotSupported;
}

}  // namespace exchange::dydx
