// Orders of the Binance connector: placement with the leverage it needs,
// cancel, query, listing, withdrawal, and the conversion of Binance's order
// records (REST results and stream updates) to the model's responses.
#include "exchange/binance/binance.h"
#include "exchange/binance/reply.h"
#include "exchange/log.h"

namespace exchange::binance {
namespace {

// The member names of one order record in its REST and its stream form.
struct OrderNames {
  const char *symbol, *client_id, *quantity, *price, *order_id, *type, *time_in_force, *position,
      *side, *status, *executed, *avg_price, *cum_quote;
};
constexpr OrderNames kRestNames{"symbol",
                                "clientOrderId",
                                "origQty",
                                "price",
                                "orderId",
                                "type",
                                "timeInForce",
                                "positionSide",
                                "side",
                                "status",
                                "executedQty",
                                "avgPrice",
                                "cummulativeQuoteQty"};
constexpr OrderNames kStreamNames{"s",  "c", "q", "p", "i",  "o", "f",
                                  "ps", "S", "X", "z", "ap", "Z"};

std::string IDText(const Json& order, const char* name) {
  auto it = order.find(name);
  if (it == order.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->is_number() ? it->dump() : "";
}

bool KnownTimeInForce(const std::string& tif) {
  return tif == "GTC" || tif == "IOC" || tif == "FOK" || tif == "GTX";
}

}  // namespace

Result<OrderResponsePtr> Binance::AsResponse(const Json& order, bool stream_form) const {
  const OrderNames& n = stream_form ? kStreamNames : kRestNames;
  auto r = std::make_shared<OrderResponse>();
  // The unified name, like every record of this connector: requests name
  // "ba-bc.BTCUSD", not the exchange's "BTCUSD_PERP".
  r->Symbol = Symbol(Conf.Exchange, UnifiedName(Str(order, n.symbol)));
  r->ClientOrderID = Str(order, n.client_id);
  r->Quantity = Dec(order, n.quantity);
  r->Price = Dec(order, n.price);
  r->OrderID = IDText(order, n.order_id);
  r->Raw = order;
  std::string type = Str(order, n.type);
  std::string tif = Str(order, n.time_in_force);
  Error err;
  if (type == "MARKET") {
    r->Type = std::string(OrderTypeMarket);
  } else if (type == "LIMIT" && KnownTimeInForce(tif)) {
    r->Type = "LIMIT." + tif;
  } else if (type == "LIMIT") {
    err = Errorf("as reponse timeInForce %v is not supported", tif);
  } else {
    err = Errorf("as reponse type %v is not supported", type);
  }
  if (err) return Result<OrderResponsePtr>(r, err);
  r->Position = Str(order, n.position);
  r->Side = std::string(Str(order, n.side) == "BUY" ? OrderSideBuy : OrderSideSell);
  std::string status = Str(order, n.status);
  if (status == "NEW") {
    r->Status = std::string(OrderStatusPending);
  } else if (status == "CANCELED" || status == "EXPIRED") {
    r->Status = std::string(OrderStatusCanceled);
  } else if (status == "PARTIALLY_FILLED" || status == "FILLED") {
    r->Status = std::string(status == "FILLED" ? OrderStatusDoneFull : OrderStatusPartial);
    r->ExecutedQty = Dec(order, n.executed);
    r->AvgPrice = Dec(order, n.avg_price);
    r->CumQuote = Contract() ? r->ExecutedQty * r->AvgPrice : Dec(order, n.cum_quote);
  } else {
    return Result<OrderResponsePtr>(r, Errorf("as response status %v is not supported", status));
  }
  return OrderResponsePtr(r);
}

Error Binance::SetLeverage(const std::string& key, const std::string& exchange_symbol,
                           int64_t lever) {
  {
    std::shared_lock<std::shared_mutex> guard(leverLock_);
    auto it = leverSetted_.find(key);
    if ((it == leverSetted_.end() ? 0 : it->second) == lever) return {};
  }
  auto reply =
      DoSigned("POST", Conf.Leverage,
               {{"symbol", exchange_symbol}, {"leverage", std::to_string(lever)}}, nullptr);
  Result<Json> doc = reply.ok() ? ParseReply(*reply) : Result<Json>(reply.err());
  if (!doc.ok()) {
    auto text = ParseReply(reply.value());
    return Errorf("change leverage fail with %v, resp:%v", doc.err(),
                  text.ok() ? text->dump() : reply.value());
  }
  std::unique_lock<std::shared_mutex> guard(leverLock_);
  leverSetted_[key] = lever;
  return {};
}

Result<OrderResponsePtr> Binance::PlaceOrderCall(const OrderRequestPtr& request) {
  SymbolInfoPtr info = FindSymbol(request->Symbol);
  if (!info) return Errorf("symbol %v is not found", request->Symbol);
  const std::string& name = static_cast<const SymbolInfoImpl&>(*info).Symbol_;
  // The form is built before the leverage is changed, so an order that
  // cannot be placed changes nothing on the exchange.
  Form form{{"symbol", name},
            {"side", request->Side == OrderSideBuy ? "BUY" : "SELL"},
            {"newOrderRespType", "RESULT"}};
  const std::string& type = request->Type;
  if (type == OrderTypeMarket) {
    form["type"] = "MARKET";
  } else if (type.starts_with("LIMIT.") && KnownTimeInForce(type.substr(6))) {
    form["type"] = "LIMIT";
    form["timeInForce"] = type.substr(6);
  } else {
    return Errorf("place type %v is not supported", type);
  }
  if (!request->ClientOrderID.empty()) form["newClientOrderId"] = request->ClientOrderID;
  if (request->Invest.IsPositive()) form["quoteOrderQty"] = request->Invest.String();
  if (request->Quantity.IsPositive()) form["quantity"] = request->Quantity.String();
  if (request->Price.IsPositive()) form["price"] = request->Price.String();
  if (Contract()) {
    if (Error err = SetLeverage(request->Symbol.String(), name, request->Lever)) return err;
  }
  std::string sent;
  auto reply = DoSigned("POST", Conf.Order, std::move(form), &sent);
  Result<Json> doc = reply.ok() ? ParseReply(*reply) : Result<Json>(reply.err());
  if (!doc.ok()) {
    ErrorLogf(
        "Binance(%v) place order fail with %v\n header:%v\n body:%v\n request:%v\n response:%v",
        String(), doc.err(), MaskedHeader(), sent, ToJSON(*request), reply.value());
    return doc.err();
  }
  Infof("Binance(%v) place order success with\n header:%v\n body:%v\n request:%v\n response:%v",
        String(), MaskedHeader(), sent, ToJSON(*request), *reply);
  return AsResponse(*doc, false);
}

Result<OrderResponsePtr> Binance::CancelOrderCall(const Symbol& symbol, const std::string&,
                                                  const std::string& order_id) {
  if (order_id.empty()) return Error::New("orderID is empty");
  SymbolInfoPtr info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  const std::string& name = static_cast<const SymbolInfoImpl&>(*info).Symbol_;
  auto reply = DoSigned("DELETE", Conf.Order, {{"symbol", name}, {"orderId", order_id}}, nullptr);
  Result<Json> doc = reply.ok() ? ParseReply(*reply) : Result<Json>(reply.err());
  if (!doc.ok()) {
    ErrorLogf("Binance(%v) cancel order fail with %v\n request:%v,%v\n response:%v", String(),
              doc.err(), symbol, order_id, reply.value());
    return doc.err();
  }
  return AsResponse(*doc, false);
}

Result<OrderResponsePtr> Binance::QueryOrderCall(const Symbol& symbol, const std::string&,
                                                 const std::string& order_id, bool) {
  if (order_id.empty()) return Error::New("orderID is empty");
  SymbolInfoPtr info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  const std::string& name = static_cast<const SymbolInfoImpl&>(*info).Symbol_;
  auto reply = DoSigned("GET", Conf.Order, {{"symbol", name}, {"orderId", order_id}}, nullptr);
  Result<Json> doc = reply.ok() ? ParseReply(*reply) : Result<Json>(reply.err());
  if (!doc.ok()) {
    ErrorLogf("Binance(%v) query order fail with %v\n header:%v\n request:%v,%v\n response:%v",
              String(), doc.err(), MaskedHeader(), symbol, order_id, reply.value());
    return doc.err();
  }
  return AsResponse(*doc, false);
}

Result<std::vector<OrderResponsePtr>> Binance::ListOrderCall(const Symbol& symbol, bool open_only,
                                                             int) {
  SymbolInfoPtr info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  const std::string& name = static_cast<const SymbolInfoImpl&>(*info).Symbol_;
  const char* what = open_only ? "open" : "all";
  std::string sent;
  auto reply =
      DoSigned("GET", open_only ? Conf.OpenOrders : Conf.AllOrders, {{"symbol", name}}, &sent);
  if (!reply.ok()) {
    ErrorLogf("Binance(%v) list %v order order fail with %v\n header:%v\n body:%v\n response:%v",
              String(), what, reply.err(), MaskedHeader(), sent, reply.value());
    return reply.err();
  }
  auto doc = ParseReply(*reply);
  if (doc.ok() && !doc->is_array()) doc = Errorf("json: orders are not a list: %v", *reply);
  if (!doc.ok()) {
    ErrorLogf("Binance(%v) list %v order fail with %v\n header:%v\n body:%v\n response:%v",
              String(), what, doc.err(), MaskedHeader(), sent, *reply);
    return doc.err();
  }
  std::vector<OrderResponsePtr> orders;
  for (const Json& item : *doc) {
    auto r = AsResponse(item, false);
    if (!r.ok()) return Result<std::vector<OrderResponsePtr>>(std::move(orders), r.err());
    orders.push_back(*r);
  }
  return orders;
}

Result<Withdrawal> Binance::WithdrawCall(const std::string& asset, const Decimal& amount,
                                         const std::string& method, const std::string&,
                                         const std::string&, const std::string& to,
                                         const std::string& tag) {
  Form form{{"coin", asset}, {"address", to}, {"amount", amount.String()}};
  if (!method.empty()) form["network"] = method;
  if (!tag.empty()) form["addressTag"] = tag;
  std::string sent;
  auto reply = DoSigned("POST", Conf.Withdraw, std::move(form), &sent);
  Result<Json> doc = reply.ok() ? ParseReply(*reply) : Result<Json>(reply.err());
  if (!doc.ok()) {
    ErrorLogf("Binance(%v) withdraw fail with %v\n header:%v\n body:%v\n response:%v", String(),
              doc.err(), MaskedHeader(), sent, reply.value());
    return doc.err();
  }
  return Withdrawal{IDText(*doc, "id"), ValueMap(*doc)};
}

Result<std::vector<TransferPtr>> Binance::ListTransferCall(const std::string&, Time, Time) {
  return Error::New("not supported");
}

}  // namespace exchange::binance
