// Orders of the Binance connector: placement with the leverage it needs,
// cancel, query, listing, withdrawal, and the conversion of Binance's order
// records (REST results and stream updates) to the model's responses.
#include "exchange/binance/binance.h"
#include "exchange/codec/json_reader.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::binance {
namespace {

// Binance's code for an order it does not know.
constexpr int64_t kOrderDoesNotExist = -2013;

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
  } else if (status == "CANCELED" || status == "EXPIRED" || status == "EXPIRED_IN_MATCH") {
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
  if (leverSetted_.Same(key, lever)) return {};
  auto reply = rest_.Call(
      {.request = {.method = "POST",
                   .path = Conf.Leverage,
                   .params = {{"symbol", exchange_symbol}, {"leverage", std::to_string(lever)}}}});
  if (!reply.ok()) {
    // The order was not sent: whatever the leverage call's outcome, this is
    // a plain failure of the placement.
    auto text = ParseReply(reply->text);
    return Error::New(logging::Sprintf("change leverage fail with %v, resp:%v", reply.err(),
                                       text.ok() ? text->dump() : reply->text));
  }
  leverSetted_.Remember(key, lever);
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
  auto reply = rest_.Call(
      {.request = {.method = "POST", .path = Conf.Order, .params = std::move(form)},
       .fail_line = "Binance(%v) place order fail with %v\n header:%v\n body:%v\n request:%v\n"
                    " response:%v",
       .success_line = "Binance(%v) place order success with\n header:%v\n body:%v\n request:%v\n"
                       " response:%v",
       .texts = {{"request", {ToJSON(*request)}}}});
  if (!reply.ok()) return reply.err();
  return AsResponse(reply->doc, false);
}

Result<OrderResponsePtr> Binance::CancelOrderCall(const Symbol& symbol, const std::string&,
                                                  const std::string& order_id) {
  if (order_id.empty()) return Error::New("orderID is empty");
  SymbolInfoPtr info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  const std::string& name = static_cast<const SymbolInfoImpl&>(*info).Symbol_;
  auto reply = rest_.Call(
      {.request = {.method = "DELETE",
                   .path = Conf.Order,
                   .params = {{"symbol", name}, {"orderId", order_id}}},
       .fail_line = "Binance(%v) cancel order fail with %v\n request:%v,%v\n response:%v",
       .texts = {{"request", {symbol.String(), order_id}}}});
  if (!reply.ok()) return reply.err();
  return AsResponse(reply->doc, false);
}

// By the order id; without one (an order whose placement had no answer) by
// the client order id. An order Binance does not know ("-2013") is
// ErrNotFound.
Result<OrderResponsePtr> Binance::QueryOrderCall(const Symbol& symbol,
                                                 const std::string& client_order_id,
                                                 const std::string& order_id, bool) {
  if (order_id.empty() && client_order_id.empty()) return Error::New("orderID is empty");
  SymbolInfoPtr info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  const std::string& name = static_cast<const SymbolInfoImpl&>(*info).Symbol_;
  Form params{{"symbol", name}};
  if (order_id.empty()) {
    params["origClientOrderId"] = client_order_id;
  } else {
    params["orderId"] = order_id;
  }
  auto reply = rest_.Call(
      {.request = {.path = Conf.Order, .params = std::move(params)},
       .fail_line = "Binance(%v) query order fail with %v\n header:%v\n request:%v,%v\n response:%v",
       .texts = {{"request", {symbol.String(), order_id.empty() ? client_order_id : order_id}}}});
  if (!reply.ok()) {
    auto answer = ParseReply(reply->text);
    if (answer.ok() && Int(*answer, "code") == kOrderDoesNotExist) {
      return Error::Wrap(ErrNotFound, reply.err().Message());
    }
    return reply.err();
  }
  return AsResponse(reply->doc, false);
}

Result<std::vector<OrderResponsePtr>> Binance::ListOrderCall(const Symbol& symbol, bool open_only,
                                                             int) {
  SymbolInfoPtr info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  const std::string& name = static_cast<const SymbolInfoImpl&>(*info).Symbol_;
  // A failed call and a reply that is not an order list have lines of their own.
  base::RestCall call{
      .request = {.path = open_only ? Conf.OpenOrders : Conf.AllOrders,
                  .params = {{"symbol", name}}},
      .json = false,
      .fail_line =
          open_only
              ? "Binance(%v) list open order order fail with %v\n header:%v\n body:%v\n response:%v"
              : "Binance(%v) list all order order fail with %v\n header:%v\n body:%v\n response:%v"};
  auto reply = rest_.Call(call);
  if (!reply.ok()) return reply.err();
  auto doc = ParseReply(reply->text);
  if (doc.ok() && !doc->is_array()) doc = Errorf("json: orders are not a list: %v", reply->text);
  if (!doc.ok()) {
    if (open_only) {
      ErrorLogf("Binance(%v) list open order fail with %v\n header:%v\n body:%v\n response:%v",
                String(), doc.err(), rest_.MaskedHeader(reply->request.header),
                rest_.MaskedParams(reply->request.query), reply->text);
    } else {
      ErrorLogf("Binance(%v) list all order fail with %v\n header:%v\n body:%v\n response:%v",
                String(), doc.err(), rest_.MaskedHeader(reply->request.header),
                rest_.MaskedParams(reply->request.query), reply->text);
    }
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
  auto reply = rest_.Call(
      {.request = {.method = "POST", .path = Conf.Withdraw, .params = std::move(form)},
       .fail_line = "Binance(%v) withdraw fail with %v\n header:%v\n body:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  return Withdrawal{IDText(reply->doc, "id"), ValueMap(reply->doc)};
}

Result<std::vector<TransferPtr>> Binance::ListTransferCall(const std::string&, Time, Time) {
  return Error::New("not supported");
}

}  // namespace exchange::binance
