// Orders of the OKEx connector: placement with the leverage it needs, cancel,
// query and listing, and the conversion of OKEx's order records (REST
// answers and the "orders" channel) to the model's responses.
#include "exchange/base/placed_order.h"
#include "exchange/codec/json_reader.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "exchange/okex/okex.h"

namespace exchange::okex {
namespace {

struct TypeName {
  std::string_view model, okex;
};
constexpr TypeName kTypes[] = {{OrderTypeMarket, "market"},
                               {OrderTypeLimitGTC, "limit"},
                               {OrderTypeLimitFOK, "fok"},
                               {OrderTypeLimitIOC, "ioc"},
                               {OrderTypeLimitGTX, "post_only"}};

const char* StatusEvent(std::string_view status) {
  if (status == OrderStatusPartial) return "order_partial";
  if (status == OrderStatusPending) return "order_new";
  if (status == OrderStatusCanceled) return "order_canceled";
  if (status == OrderStatusDoneFull || status == OrderStatusDonePart) return "order_done";
  return "";
}

// OKEx's answer to cancelling an order that is already cancelled.
bool AlreadyCancelled(std::string_view reply) {
  return reply.find("order is already cancelled") != std::string_view::npos ||
         reply.find("\"sCode\":\"51401\"") != std::string_view::npos;
}

}  // namespace

Result<std::string> OKEx::OrderTdMode() const {
  std::string level;
  {
    std::lock_guard<std::mutex> guard(configLock_);
    if (config_) level = config_->acctLv;
  }
  if (level == "1") return std::string("cash");
  if (level == "2") return std::string(Conf.Exchange == "ok-sp" ? "cash" : "cross");
  if (level == "3" || level == "4") return std::string("cross");
  return Errorf("orders are not supported at account level \"%v\"", level);
}

Result<OrderResponsePtr> OKEx::AsResponse(const Json& order) const {
  auto r = std::make_shared<OrderResponse>();
  r->Symbol = Symbol(Conf.Exchange, UnifiedSymbol(Str(order, "instId")));
  r->ClientOrderID = Str(order, "clOrdId");
  r->OrderID = IDText(order, "ordId");
  r->Quantity = Dec(order, "sz");
  r->Price = Dec(order, "px");
  r->Lever = Dec(order, "lever").IntPart();
  r->ExecutedQty = Dec(order, "accFillSz");
  r->AvgPrice = Dec(order, "avgPx");
  r->CumQuote = r->ExecutedQty * r->AvgPrice;
  r->Raw = order;
  std::string type = Str(order, "ordType");
  for (const TypeName& t : kTypes) {
    if (t.okex == type) r->Type = std::string(t.model);
  }
  if (r->Type.empty())
    return Result<OrderResponsePtr>(r, Errorf("as reponse type %v is not supported", type));
  std::string side = Str(order, "posSide");
  r->Position = side == "long" ? "LONG" : side == "short" ? "SHORT" : "BOTH";
  r->Side = std::string(Str(order, "side") == "buy" ? OrderSideBuy : OrderSideSell);
  std::string state = Str(order, "state");
  if (state == "live") {
    r->Status = std::string(OrderStatusPending);
  } else if (state == "partially_filled") {
    r->Status = std::string(OrderStatusPartial);
  } else if (state == "filled") {
    r->Status = std::string(OrderStatusDoneFull);
  } else if (state == "canceled") {
    r->Status = std::string(OrderStatusCanceled);
  } else {
    return Result<OrderResponsePtr>(r, Errorf("as response status %v is not supported", state));
  }
  return OrderResponsePtr(r);
}

Error OKEx::SetLeverage(const OrderRequest& request, const SymbolInfoImpl& info) {
  const std::string key = request.Symbol.String();
  if (leverSetted_.Same(key, request.Lever)) return {};
  if (Conf.Leverage.empty()) {
    return Errorf("change leverage fail with %v, resp:%v",
                  Errorf("lever %v is not supported by %v", request.Lever, Conf.Exchange), "null");
  }
  nlohmann::json body = {
      {"instId", info.InstID}, {"lever", std::to_string(request.Lever)}, {"mgnMode", "cross"}};
  auto reply = rest_.Call(
      {.request = {.method = "POST", .path = Conf.Leverage, .body = body.dump()},
       .fail_line = "OKEx(%v) change leverage fail with %v\n header:%v\n request:%v\n body:%v\n"
                    " response:%v"});
  if (!reply.ok()) {
    // The order was not sent: whatever the leverage call's outcome, this is
    // a plain failure of the placement.
    auto doc = ParseReply(reply->text);
    return Error::New(logging::Sprintf("change leverage fail with %v, resp:%v", reply.err(),
                                       doc.ok() ? doc->dump() : reply->text));
  }
  leverSetted_.Remember(key, request.Lever);
  return {};
}

Result<OrderResponsePtr> OKEx::PlaceOrderCall(const OrderRequestPtr& request) {
  auto info = FindSymbol(request->Symbol);
  if (!info) return Errorf("symbol %v is not found", request->Symbol);
  // Everything that can refuse the order comes before the leverage is
  // changed, so a refused order changes nothing at OKEx.
  std::string_view ord_type;
  for (const TypeName& t : kTypes) {
    if (t.model == request->Type) ord_type = t.okex;
  }
  if (ord_type.empty()) return Errorf("place type %v is not supported", request->Type);
  auto td_mode = OrderTdMode();
  if (!td_mode.ok()) return td_mode.err();
  nlohmann::json body = {
      {"instId", info->InstID},
      {"clOrdId", request->ClientOrderID},
      {"ordType", ord_type},
      {"tdMode", *td_mode},
      {"side", request->Side == OrderSideBuy ? "buy" : "sell"},
      {"reduceOnly", request->Offset == OrderOffsetClose},
      {"sz", (request->Invest.IsPositive() ? request->Invest : request->Quantity).String()}};
  if (Conf.Exchange == "ok-sp") {
    body["tgtCcy"] = request->Invest.IsPositive() ? "quote_ccy" : "base_ccy";
  }
  if (!request->Price.IsZero()) body["px"] = request->Price.String();
  if (Error err = SetLeverage(*request, *info)) return err;
  auto reply = rest_.Call(
      {.request = {.method = "POST", .path = Conf.Order, .body = body.dump()},
       .fail_line = "OKEx(%v) place order fail with %v\n header:%v\n request:%v\n body:%v\n"
                    " response:%v",
       .success_line = "OKEx(%v) place order success with\n header:%v\n request:%v\n body:%v\n"
                       " response:%v"});
  if (!reply.ok()) return reply.err();
  auto data = reply->doc.find("data");
  std::string order_id;
  if (data != reply->doc.end() && data->is_array() && !data->empty()) {
    order_id = IDText(data->front(), "ordId");
  }
  if (order_id.empty()) return Error::New(reply->text);
  auto queried = QueryByIds(*info, "", order_id);
  if (queried.ok()) return queried;
  // The order is live at OKEx: answer what the placement told, and let the
  // stream or a later query complete it.
  Warnf("OKEx(%v) query placed order %v fail with %v, answered as pending", String(), order_id,
        queried.err());
  return base::PendingPlacement(*request, order_id, data->front());
}

Result<OrderResponsePtr> OKEx::CancelOrderCall(const Symbol& symbol, const std::string&,
                                               const std::string& order_id) {
  if (order_id.empty()) return Error::New("orderID is empty");
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  nlohmann::json body = {{"instId", info->InstID}, {"ordId", order_id}};
  auto reply = rest_.Call(
      {.request = {.method = "POST", .path = Conf.CancelOrder, .body = body.dump()},
       .success_line = "OKEx(%v) cancel order success with\n header:%v\n request:%v\n body:%v\n"
                       " response:%v"});
  if (!reply.ok() && !(!reply->doc.is_null() && AlreadyCancelled(reply->text))) {
    const base::RestRequest& sent = reply->request;
    ErrorLogf("OKEx(%v) cancel order fail with %v\n header:%v\n request:%v\n body:%v\n response:%v",
              String(), reply.err(), rest_.MaskedHeader(sent.header), sent.Target(),
              rest_.MaskedParams(sent.body), reply->text);
    return reply.err();
  }
  return QueryByIds(*info, "", order_id);
}

Result<OrderResponsePtr> OKEx::QueryByIds(const SymbolInfoImpl& info, const std::string& client_id,
                                          const std::string& order_id) {
  std::string query = order_id.empty()
                          ? logging::Sprintf("instId=%v&clOrdId=%v", info.InstID, client_id)
                          : logging::Sprintf("instId=%v&ordId=%v", info.InstID, order_id);
  auto reply = rest_.Call(
      {.request = {.path = Conf.QueryOrder, .query = std::move(query)},
       .fail_line = "OKEx(%v) query order fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  auto data = reply->doc.find("data");
  if (data == reply->doc.end() || !data->is_array() || data->empty()) {
    return Error::New(reply->text);
  }
  return AsResponse(data->front());
}

// A lost placement is looked for by its client order id, so the client order
// id stands in for a missing order id.
Result<OrderResponsePtr> OKEx::QueryOrderCall(const Symbol& symbol,
                                              const std::string& client_order_id,
                                              const std::string& order_id, bool) {
  if (order_id.empty() && client_order_id.empty()) return Error::New("orderID is empty");
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  return QueryByIds(*info, client_order_id, order_id);
}

Result<std::vector<OrderResponsePtr>> OKEx::ListOrderCall(const Symbol& symbol, bool open_only,
                                                          int limit) {
  std::string path = open_only ? Conf.OpenOrders : Conf.AllOrders;
  std::string query = "instType=" + InstType();
  if (!open_only && !symbol.Name.empty()) {
    auto info = FindSymbol(symbol);
    if (!info) return Errorf("symbol %v is not found", symbol);
    query += "&instId=" + info->InstID;
  }
  if (!open_only && limit > 0) query += "&limit=" + std::to_string(limit);
  auto reply = rest_.Call(
      {.request = {.path = std::move(path), .query = std::move(query)},
       .fail_line =
           "OKEx(%v) list open orders fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  std::vector<OrderResponsePtr> orders;
  auto data = reply->doc.find("data");
  if (data == reply->doc.end() || !data->is_array()) return orders;
  for (const Json& item : *data) {
    auto r = AsResponse(item);
    if (!r.ok()) return r.err();
    orders.push_back(*r);
  }
  return orders;
}

// A record the base does not hold (an order placed elsewhere, or before a
// restart) is skipped: it is no reason to drop the stream.
Error OKEx::OnOrderUpdate(const Json& message) {
  for (const Json& item : message["data"]) {
    auto r = AsResponse(item);
    if (!r.ok()) {
      Warnf("OKEx(%v) recive order fail with %v\n response:%v", String(), r.err(), item.dump());
      continue;
    }
    if (Error err = base().ReceiveOrder(StatusEvent((*r)->Status), *r)) {
      Infof("OKEx(%v) order %v skipped with %v", String(), (*r)->OrderID, err);
    }
  }
  return {};
}

}  // namespace exchange::okex
