// The account stream of the Binance connector: balance, position and order
// events of spot and contract accounts, turned into the wallet base's
// balances, holdings and order updates. An event the connector cannot use
// is logged and skipped: a reconnection would not make it usable, and the
// events sent while reconnecting would be lost.
#include "exchange/binance/binance.h"
#include "exchange/codec/json_reader.h"
#include "exchange/model/log.h"

namespace exchange::binance {

Error Binance::OnWalletMessage(std::string_view raw, const Json& message) {
  Debugf("Binance(%v) receive wallet message %v", String(), raw);
  std::string event = Str(message, "e");
  if (event == "outboundAccountPosition") return OnAccountUpdate(message);
  if (event == "executionReport") return OnOrderUpdate(raw, message);
  if (event == "ACCOUNT_UPDATE") return OnSwapAccountUpdate(message);
  if (event == "listenKeyExpired") return OnListenKeyExpired(message);
  if (event == "ORDER_TRADE_UPDATE") {
    auto order = message.find("o");
    if (order == message.end()) return {};
    return OnOrderUpdate(raw, *order);
  }
  return {};
}

Error Binance::OnAccountUpdate(const Json& message) {
  auto list = message.find("B");
  if (list == message.end() || !list->is_array()) return {};
  for (const Json& item : *list) {
    auto b = std::make_shared<Balance>();
    b->Asset = Str(item, "a");
    b->Free = Dec(item, "f");
    b->Locked = Dec(item, "l");
    b->Volume = b->Free + b->Locked;
    b->Raw = item;
    base().ReceiveBalance(b);
    base().ReceiveHolding(std::make_shared<Holding>(b->AsHolding(Conf.Exchange)));
  }
  return {};
}

// The stream of an expired key stays open but carries nothing more: the
// connection is ended, and the next one asks for a new key.
Error Binance::OnListenKeyExpired(const Json&) {
  Warnf("Binance(%v) wallet listen key is expired, will reconnect with a new key", String());
  {
    std::lock_guard<std::mutex> keys(keyLock_);
    walletKeyVal_.clear();
  }
  return Error::New("listen key is expired");
}

// The update's figures are partial, so the whole account is listed again
// and the cached records of the assets and positions it names are told.
Error Binance::OnSwapAccountUpdate(const Json& message) {
  Infof("Binance(%v) receive swap account response by %v", String(), message.dump());
  // A failed listing is no fault of the stream; the repair after the next
  // reconnection, or the next update, reads the account again.
  auto balances_read = base().ListBalance(true);
  auto holdings =
      balances_read.ok() ? base().ListHolding(true) : Result<base::HoldingMap>(balances_read.err());
  if (!holdings.ok()) {
    Warnf("Binance(%v) receive swap account update fail with %v", String(), holdings.err());
    return {};
  }
  const Json empty = Json::array();
  auto account = message.find("a");
  const Json& a = account == message.end() ? Json::object() : *account;
  auto balances = a.find("B");
  for (const Json& item : balances == a.end() ? empty : *balances) {
    if (BalancePtr b = base().LoadBalance(Str(item, "a"), false)) base().ReceiveBalance(b);
  }
  auto positions = a.find("P");
  for (const Json& item : positions == a.end() ? empty : *positions) {
    std::string ps = Str(item, "ps");
    std::string position(ps == "LONG" || ps == "SHORT" ? ps : PositionBoth);
    Symbol symbol(Conf.Exchange, UnifiedName(Str(item, "s")));
    if (HoldingPtr h = base().LoadHolding(position, symbol, false)) base().ReceiveHolding(h);
  }
  return {};
}

Error Binance::OnOrderUpdate(std::string_view raw, const Json& order) {
  auto id = order.is_object() ? order.find("i") : order.end();
  if (!order.is_object() || (id != order.end() && !id->is_number_integer())) {
    Error err = Errorf("json: order notify has no integer order id: %v", order.dump());
    Warnf("Binance(%v) receive order notify parse to struct fail with %v by %v", String(), err,
          raw);
    return {};
  }
  std::string order_id = id != order.end() ? id->dump() : "";
  if (!base().LoadOrderCache(Str(order, "c"), order_id)) {
    Warnf("Binance(%v) receive not cache order notify by %v", String(), raw);
    return {};
  }
  std::string status = Str(order, "X");
  std::string_view event;
  if (status == "NEW") {
    Infof("Binance(%v) receive pending order notify by %v", String(), raw);
    event = OrderEventNew;
  } else if (status == "PARTIALLY_FILLED") {
    Infof("Binance(%v) receive pending part order notify by %v", String(), raw);
    event = OrderEventPartial;
  } else if (status == "FILLED") {
    Infof("Binance(%v) receive done full order notify by %v", String(), raw);
    event = OrderEventDone;
  } else if (status == "CANCELED" || status == "EXPIRED" || status == "EXPIRED_IN_MATCH") {
    // EXPIRED_IN_MATCH: self-trade prevention ended the order.
    Infof("Binance(%v) receive canceled order notify by %v", String(), raw);
    event = OrderEventCanceled;
  } else {
    Warnf("Binance(%v) receive unknow order notify by %v", String(), raw);
    return {};
  }
  auto response = AsResponse(order, true);
  Error err = response.err();
  if (!err) err = base().ReceiveOrder(std::string(event), *response);
  if (err) Warnf("Binance(%v) receive order notify fail with %v by %v", String(), err, raw);
  return {};
}

}  // namespace exchange::binance
