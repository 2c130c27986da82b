// Orders of the FTX connector: placement, cancel, query and listing, and the
// conversion of FTX's order records to the model's responses.
#include "exchange/codec/json_reader.h"
#include "exchange/codec/query.h"
#include "exchange/ftx/ftx.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::ftx {
namespace {

bool Flag(const Json& item, std::string_view key) {
  auto it = item.is_object() ? item.find(key) : item.end();
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

struct PlaceType {
  std::string_view model, type;
  bool ioc, post_only;
};
constexpr PlaceType kPlaceTypes[] = {{OrderTypeMarket, "market", false, false},
                                     {OrderTypeLimitGTC, "limit", false, false},
                                     {OrderTypeLimitIOC, "limit", true, false},
                                     {OrderTypeLimitGTX, "limit", false, true}};

}  // namespace

Result<OrderResponsePtr> FTX::AsResponse(const Json& order, const Json& raw) const {
  auto r = std::make_shared<OrderResponse>();
  r->Symbol = Symbol(Conf.Exchange, UnifiedName(Str(order, "market")));
  r->Quantity = Dec(order, "size");
  r->Price = Dec(order, "price");
  r->OrderID = IDText(order, "id");
  r->ExecutedQty = Dec(order, "filledSize");
  r->AvgPrice = Dec(order, "avgFillPrice");
  r->CumQuote = r->AvgPrice * r->ExecutedQty;
  r->ClientOrderID = Str(order, "clientId");
  r->Position = std::string(PositionBoth);
  r->Offset = std::string(Flag(order, "reduceOnly") ? OrderOffsetClose : OrderOffsetOpen);
  r->Side = std::string(Str(order, "side") == "buy" ? OrderSideBuy : OrderSideSell);
  r->Raw = raw;
  std::string type = Str(order, "type");
  if (type == "limit") {
    r->Type = std::string(Flag(order, "postOnly") ? OrderTypeLimitGTX
                          : Flag(order, "ioc")    ? OrderTypeLimitIOC
                                                  : OrderTypeLimitGTC);
  } else if (type == "market") {
    r->Type = std::string(OrderTypeMarket);
  } else {
    return Result<OrderResponsePtr>(r, Errorf("as reponse type %v is not supported", type));
  }
  std::string status = Str(order, "status");
  if (status == "new" || status == "open") {
    // A resting order with fills is partly done: a robot must learn of them.
    r->Status = std::string(r->ExecutedQty.IsPositive() ? OrderStatusPartial : OrderStatusPending);
  } else if (status == "filled") {
    r->Status = std::string(OrderStatusDoneFull);
  } else if (status == "closed" || status == "canceled") {
    r->Status = std::string(r->ExecutedQty == r->Quantity ? OrderStatusDoneFull
                            : r->ExecutedQty.IsPositive() ? OrderStatusDonePart
                                                          : OrderStatusCanceled);
  } else {
    return Result<OrderResponsePtr>(r, Errorf("as response status %v is not supported", status));
  }
  return OrderResponsePtr(r);
}

Result<OrderResponsePtr> FTX::ReadOrder(const std::string& order_id) {
  auto reply = rest_.Call(
      {.request = {.path = Conf.QueryOrder + "/" + order_id},
       .fail_line =
           "FTX(%v) list open orders fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) {
    // FTX's answer for an id it does not know (404): the base then learns
    // that a placement whose answer was lost never happened.
    if (reply->text.find("Order not found") != std::string::npos) {
      return Error::Wrap(ErrNotFound, reply.err().Message());
    }
    return reply.err();
  }
  auto result = reply->doc.find("result");
  if (result == reply->doc.end() || !result->is_object()) return Error::New(reply->text);
  return AsResponse(*result, reply->doc);
}

Result<OrderResponsePtr> FTX::PlaceOrderCall(const OrderRequestPtr& request) {
  auto info = FindSymbol(request->Symbol);
  if (!info) return Errorf("symbol %v is not found", request->Symbol);
  const PlaceType* kind = nullptr;
  for (const PlaceType& t : kPlaceTypes) {
    if (t.model == request->Type) kind = &t;
  }
  if (!kind) return Errorf("place type %v is not supported", request->Type);
  Decimal quantity = request->Quantity;
  if (request->Type == OrderTypeMarket && request->Invest.IsPositive()) {
    auto tickers = TickerListLatest({});
    if (!tickers.ok()) return tickers.err();
    auto it = tickers->find(request->Symbol.String());
    if (it == tickers->end()) return Error::New("ticker is not found");
    Decimal price = request->Side == OrderSideBuy ? it->second->AskPrice : it->second->BidPrice;
    if (!price.IsPositive()) return Error::New("not market price");
    quantity = request->Invest.DivRound(price, 16);
  }
  Json body = {{"market", info->Name},
               {"clientId", request->ClientOrderID},
               {"type", kind->type},
               {"side", request->Side == OrderSideBuy ? "buy" : "sell"},
               {"reduceOnly", request->Offset == OrderOffsetClose},
               {"ioc", kind->ioc},
               {"postOnly", kind->post_only},
               {"size", quantity.String()},
               {"price", request->Price.IsPositive() ? Json(request->Price.String()) : Json()}};
  auto reply = rest_.Call(
      {.request = {.method = "POST", .path = Conf.Order, .body = body.dump()},
       .fail_line =
           "FTX(%v) place order fail with %v\n header:%v\n request:%v\n body:%v\n response:%v",
       .success_line =
           "FTX(%v) place order success with\n header:%v\n request:%v\n body:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  auto result = reply->doc.find("result");
  if (result == reply->doc.end() || !result->is_object()) return Error::New(reply->text);
  auto placed = AsResponse(*result, reply->doc);
  if (!placed.ok()) return placed;
  auto read = QueryOrderCall(request->Symbol, request->ClientOrderID, (*placed)->OrderID, true);
  if (read.ok()) return read;
  // The order lives at FTX: what the placement told stands until the stream
  // or a later query completes it.
  Warnf("FTX(%v) query placed order %v fail with %v, answered as placed", String(),
        (*placed)->OrderID, read.err());
  return placed;
}

// By the order id; without one (a placement whose answer was lost) by the
// client order id, as FTX's "/by_client_id/" path reads it.
Result<OrderResponsePtr> FTX::QueryOrderCall(const Symbol& symbol,
                                             const std::string& client_order_id,
                                             const std::string& order_id, bool) {
  if (order_id.empty() && client_order_id.empty()) return Error::New("orderID is empty");
  if (!FindSymbol(symbol)) return Errorf("symbol %v is not found", symbol);
  return ReadOrder(order_id.empty() ? "by_client_id/" + QueryEscape(client_order_id) : order_id);
}

Result<OrderResponsePtr> FTX::CancelOrderCall(const Symbol& symbol, const std::string&,
                                              const std::string& order_id) {
  if (order_id.empty()) return Error::New("orderID is empty");
  if (!FindSymbol(symbol)) return Errorf("symbol %v is not found", symbol);
  constexpr const char* kFail =
      "FTX(%v) cancel order fail with %v\n header:%v\n request:%v\n response:%v";
  auto reply = raw_.Call({.request = {.method = "DELETE", .path = Conf.CancelOrder + "/" + order_id},
                          .json = false});
  const base::RestRequest& sent = reply->request;
  const bool closed = reply->text.find("already closed") != std::string::npos;
  if (!reply.ok() && !closed) {
    ErrorLogf(kFail, String(), reply.err(), raw_.MaskedHeader(sent.header), sent.Target(),
              reply->text);
    return reply.err();
  }
  if (!closed) {
    auto doc = ParseReply(reply->text);
    if (!doc.ok()) {
      ErrorLogf(kFail, String(), doc.err(), raw_.MaskedHeader(sent.header), sent.Target(),
                reply->text);
      return doc.err();
    }
    auto success = doc->is_object() ? doc->find("success") : doc->end();
    if (success != doc->end() && success->is_boolean() && success->get<bool>()) {
      Infof("FTX(%v) cancel order success with\n header:%v\n request:%v\n response:%v", String(),
            raw_.MaskedHeader(sent.header), sent.Target(), reply->text);
    } else {
      ErrorLogf(kFail, String(), Str(*doc, "error"), raw_.MaskedHeader(sent.header),
                sent.Target(), reply->text);
    }
  }
  return ReadOrder(order_id);
}

Result<std::vector<OrderResponsePtr>> FTX::ListOrderCall(const Symbol& symbol, bool open_only,
                                                         int) {
  std::string query;
  if (!symbol.Name.empty()) {
    auto info = FindSymbol(symbol);
    if (!info) return Errorf("symbol %v is not found", symbol);
    query = "market=" + info->Name;
  }
  auto reply = rest_.Call(
      {.request = {.path = open_only ? Conf.OpenOrders : Conf.AllOrders, .query = query},
       .fail_line =
           "FTX(%v) list open orders fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  std::vector<OrderResponsePtr> orders;
  auto result = reply->doc.find("result");
  if (result == reply->doc.end() || !result->is_array()) return orders;
  for (const Json& item : *result) {
    // Each order keeps its own record: the whole list for each would grow
    // with the square of its length.
    auto r = AsResponse(item, item);
    if (!r.ok()) return Result<std::vector<OrderResponsePtr>>(std::move(orders), r.err());
    orders.push_back(*r);
  }
  return orders;
}

}  // namespace exchange::ftx
