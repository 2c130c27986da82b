// Orders of the Gate connector: placement with the leverage it needs,
// cancel, query and listing, the conversion of Gate's spot and futures order
// records to the model's responses, and the order pushes of the private
// stream.
#include "exchange/codec/json_reader.h"
#include "exchange/gate/gate.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "exchange/net/http.h"

namespace exchange::gate {
namespace {

struct TypeName {
  std::string_view model, gate;
};
constexpr TypeName kTypes[] = {{OrderTypeLimitGTC, "gtc"},
                               {OrderTypeLimitIOC, "ioc"},
                               {OrderTypeLimitFOK, "fok"},
                               {OrderTypeLimitGTX, "poc"},
                               {OrderTypeMarket, "ioc"}};

// Gate's time in force of a model order type; futures know no fill-or-kill.
std::string_view TimeInForce(std::string_view type, bool spot) {
  if (!spot && type == OrderTypeLimitFOK) return {};
  for (const TypeName& t : kTypes) {
    if (t.model == type) return t.gate;
  }
  return {};
}

std::string TypeOf(std::string_view tif, bool spot) {
  if (!spot && tif == "fok") return "";
  for (const TypeName& t : kTypes) {
    if (t.gate == tif && t.model != OrderTypeMarket) return std::string(t.model);
  }
  return "";
}

const char* StatusEvent(std::string_view status) {
  if (status == OrderStatusPending) return "order_new";
  if (status == OrderStatusPartial) return "order_partial";
  if (status == OrderStatusCanceled) return "order_canceled";
  if (status == OrderStatusDoneFull || status == OrderStatusDonePart) return "order_done";
  return "";
}

// A decimal as Gate takes it: plain, without trailing zeros.
std::string Plain(const Decimal& d) {
  std::string text = d.String();
  if (text.find('.') == std::string::npos) return text;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

bool Flag(const Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

std::string Fill(std::string format, const std::string& value) {
  size_t at = format.find("%v");
  if (at != std::string::npos) format.replace(at, 2, value);
  return format;
}

// Gate's answer for an order it does not hold.
bool NotFound(std::string_view text) { return text.find("ORDER_NOT_FOUND") != std::string_view::npos; }

}  // namespace

// --- conversions ---

Result<OrderResponsePtr> Gate::AsSpotResponse(const Json& order) const {
  auto r = std::make_shared<OrderResponse>();
  r->Symbol = Symbol(Conf.Exchange, UnifiedSymbol(Str(order, "currency_pair")));
  r->ClientOrderID = Str(order, "text");
  r->Quantity = Dec(order, "amount");
  r->Price = Dec(order, "price");
  r->OrderID = IDText(order, "id");
  // "filled_total" is the quote amount filled; the base quantity filled is
  // the amount less what is left.
  r->ExecutedQty = order.contains("left") ? r->Quantity - Dec(order, "left") : Decimal();
  r->CumQuote = Dec(order, "filled_total");
  if (r->ExecutedQty.IsPositive()) r->AvgPrice = r->CumQuote.DivRound(r->ExecutedQty, 16);
  r->Raw = order;
  std::string tif = Str(order, "time_in_force");
  r->Type = TypeOf(tif, true);
  std::string side = Str(order, "side");
  r->Position = side == "long" ? "LONG" : side == "short" ? "SHORT" : "BOTH";
  r->Side = std::string(side == "buy" ? OrderSideBuy : OrderSideSell);
  if (r->Type.empty()) {
    return Result<OrderResponsePtr>(r, Errorf("as reponse type %v is not supported", tif));
  }
  std::string status = Str(order, "status");
  if (status == "open") {
    r->Status = std::string(r->ExecutedQty.IsPositive() ? OrderStatusPartial : OrderStatusPending);
  } else if (status == "closed") {
    r->Status = std::string(OrderStatusDoneFull);
  } else if (status == "cancelled") {
    r->Status = std::string(OrderStatusCanceled);
  } else {
    return Result<OrderResponsePtr>(r, Errorf("as response status %v is not supported", status));
  }
  return OrderResponsePtr(r);
}

Result<OrderResponsePtr> Gate::AsSwapResponse(const Json& order) const {
  auto r = std::make_shared<OrderResponse>();
  r->Symbol = Symbol(Conf.Exchange, UnifiedSymbol(Str(order, "contract")));
  r->OrderID = IDText(order, "id");
  r->ClientOrderID = Str(order, "text");
  Decimal size = Dec(order, "size");
  // Sells have negative sizes; the model carries the direction in Side and
  // counts quantities and fills up from zero.
  r->Quantity = size.Abs();
  r->Price = Dec(order, "price");
  r->ExecutedQty = (size - Dec(order, "left")).Abs();
  r->AvgPrice = Dec(order, "fill_price");
  r->CumQuote = r->AvgPrice * r->ExecutedQty;
  r->Raw = order;
  r->Position = "BOTH";
  r->Side = std::string(size.IsNegative() ? OrderSideSell : OrderSideBuy);
  r->Offset = std::string(Flag(order, "is_close") || Flag(order, "is_reduce_only")
                              ? OrderOffsetClose
                              : OrderOffsetOpen);
  std::string tif = Str(order, "tif");
  r->Type = TypeOf(tif, false);
  if (r->Type.empty()) {
    return Result<OrderResponsePtr>(r, Errorf("as reponse type %v is not supported", tif));
  }
  std::string status = Str(order, "status");
  if (status == "open") {
    r->Status = std::string(r->ExecutedQty.IsPositive() ? OrderStatusPartial : OrderStatusPending);
  } else if (status == "finished") {
    // Gate also finishes orders it did not fill ("ioc", "reduce_only",
    // "stp", ...): only one with nothing left is done in full.
    const bool filled = Dec(order, "left").IsZero();
    r->Status = std::string(Str(order, "finish_as") == "cancelled" ? OrderStatusCanceled
                            : filled                               ? OrderStatusDoneFull
                            : r->ExecutedQty.IsPositive()          ? OrderStatusDonePart
                                                                   : OrderStatusCanceled);
  } else {
    return Result<OrderResponsePtr>(r, Errorf("as response status %v is not supported", status));
  }
  return OrderResponsePtr(r);
}

// --- placement ---

Result<OrderResponsePtr> Gate::PlaceOrder(OrderRequestPtr request) {
  if (request && !request->ClientOrderID.empty() && !request->ClientOrderID.starts_with("t-")) {
    auto named = std::make_shared<OrderRequest>(*request);
    named->ClientOrderID = "t-" + request->ClientOrderID;
    request = std::move(named);
  }
  return base::Connector::PlaceOrder(std::move(request));
}

Error Gate::SetLeverage(const OrderRequest& request, const SymbolInfoImpl& info) {
  const std::string key = request.Symbol.String();
  if (leverSetted_.Same(key, request.Lever)) return {};
  auto reply = rest_.Call(
      {.request = {.method = "POST",
                   .path = Fill(Conf.Leverage, info.ID),
                   .query = "leverage=0&cross_leverage_limit=" + std::to_string(request.Lever)},
       .fail_line =
           "Gate(%v) change leverage fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) {
    // The order was not sent: whatever the leverage call's outcome, this is
    // a plain failure of the placement.
    auto doc = ParseReply(reply->text);
    return Error::New(logging::Sprintf("change leverage fail with %v, resp:%v", reply.err(),
                                       doc.ok() ? doc->dump() : std::string("null")));
  }
  leverSetted_.Remember(key, request.Lever);
  return {};
}

Result<OrderResponsePtr> Gate::PlaceOrderCall(const OrderRequestPtr& request) {
  auto info = FindSymbol(request->Symbol);
  if (!info) return Errorf("symbol %v is not found", request->Symbol);
  const bool spot = Spot();
  const bool buy = request->Side == OrderSideBuy;
  std::string_view tif = TimeInForce(request->Type, spot);
  if (tif.empty()) return Errorf("place type %v is not supported", request->Type);
  Decimal price = request->Price;
  Decimal quantity = request->Quantity;
  if (request->Type == OrderTypeMarket) {
    auto ticker = LoadTicker(*info);
    if (!ticker.ok()) return ticker.err();
    price = buy ? (*ticker)->AskPrice : (*ticker)->BidPrice;
    if (!price.IsPositive()) return Error::New("not market price");
    if (spot && request->Invest.IsPositive()) quantity = request->Invest.DivRound(price, 16);
  }
  // Prices on the pair's price step, towards the safe side; amounts down to
  // its amount step, so no more is spent than asked.
  price = buy ? info->RoundQuoteFloor(price) : info->RoundQuoteCeil(price);
  quantity = info->RoundBaseFloor(quantity);
  nlohmann::ordered_json body;
  if (spot) {
    body = {{"currency_pair", info->ID},
            {"text", request->ClientOrderID},
            {"reduce_only", request->Offset == OrderOffsetClose},
            {"type", "limit"},
            {"time_in_force", tif},
            {"amount", Plain(quantity)},
            {"price", Plain(price)},
            {"side", buy ? "buy" : "sell"}};
  } else {
    if (Error err = SetLeverage(*request, *info)) return err;
    int64_t size = quantity.IntPart();
    body = {{"contract", info->ID},
            {"price", Plain(price)},
            {"text", request->ClientOrderID},
            {"reduce_only", request->Offset == OrderOffsetClose},
            {"tif", tif},
            {"size", buy ? size : -size}};
  }
  auto reply = rest_.Call({.request = {.method = "POST",
                                       .path = Conf.AllOrders,
                                       .body = body.dump(),
                                       .header = {{"Accept", "application/json"},
                                                  {"Content-Type", "application/json"}}},
                           .json = false});
  const base::RestRequest& sent = reply->request;
  const std::string header = rest_.MaskedHeader(sent.header);
  // Gate answers a placed order with 201 Created.
  const bool created = !reply.ok() && reply.err().Message() == "status code is 201";
  if (!reply.ok() && !created) {
    if (spot) {
      ErrorLogf("Gate(%v) place orders fail with %v\n header:%v\n request:%v\n body:%v\n response:%v",
                String(), reply.err(), header, sent.Target(), sent.body, reply->text);
    } else {
      ErrorLogf(
          "Gate(%v) place orders fail with %v\n arg:%v\n header:%v\n request:%v\n body:%v\n "
          "response:%v",
          String(), reply.err(), ToJSON(*request), header, sent.Target(), sent.body, reply->text);
    }
    return reply.err();
  }
  auto doc = ParseReply(reply->text);
  if (doc.ok() && !doc->is_object()) doc = Errorf("json: order is not an object: %v", reply->text);
  if (!doc.ok()) {
    ErrorLogf("Gate(%v) place orders fail with %v\n header:%v\n request:%v\n body:%v\n response:%v",
              String(), doc.err(), header, sent.Target(), sent.body, reply->text);
    return doc.err();
  }
  Infof("Gate(%v) place order success with\n header:%v\n request:%v\n body:%v\n response:%v",
        String(), header, sent.Target(), sent.body, reply->text);
  return AsResponse(*doc);
}

// --- cancel, query, list ---

Result<OrderResponsePtr> Gate::CancelOrderCall(const Symbol& symbol, const std::string&,
                                               const std::string& order_id) {
  if (order_id.empty()) return Error::New("orderID is empty");
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  auto reply = rest_.Call(
      {.request = {.method = "DELETE",
                   .path = Conf.CancelOrder + "/" + order_id,
                   .query = Spot() ? "currency_pair=" + info->ID : ""},
       .fail_line = "Gate(%v) cancel order fail with %v\n header:%v\n request:%v\n response:%v",
       .success_line = "Gate(%v) cancel order success with\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) {
    if (NotFound(reply->text)) return Error::Wrap(ErrNotFound, reply.err().Message());
    return reply.err();
  }
  return AsResponse(reply->doc);
}

Result<OrderResponsePtr> Gate::QuerySpot(const SymbolInfoImpl& info, const std::string& order_id) {
  auto reply = rest_.Call(
      {.request = {.path = Conf.QueryOrder + "/" + order_id,
                   .query = Spot() ? "currency_pair=" + info.ID : ""},
       .fail_line = "Gate(%v) query order fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) {
    if (NotFound(reply->text)) return Error::Wrap(ErrNotFound, reply.err().Message());
    return reply.err();
  }
  return AsResponse(reply->doc);
}

// Gate finds an order by its id or by the client id it was placed with, so
// a placement whose answer was lost is found by its client id.
Result<OrderResponsePtr> Gate::QueryOrderCall(const Symbol& symbol,
                                              const std::string& client_order_id,
                                              const std::string& order_id, bool) {
  const std::string& id = order_id.empty() ? client_order_id : order_id;
  if (id.empty()) return Error::New("orderID is empty");
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  return QuerySpot(*info, id);
}

Result<std::vector<OrderResponsePtr>> Gate::ListOrderCall(const Symbol& symbol, bool open_only,
                                                          int limit) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  Form params = {{Spot() ? "currency_pair" : "contract", info->ID},
                 {"status", open_only ? "open" : "finished"}};
  if (limit > 0) params["limit"] = std::to_string(limit);
  auto reply = rest_.Call(
      {.request = {.path = Conf.AllOrders, .params = std::move(params)},
       .fail_line = "Gate(%v) list orders fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  std::vector<OrderResponsePtr> orders;
  if (!reply->doc.is_array()) {
    Error err = Errorf("json: orders are not a list: %v", reply->text);
    ErrorLogf("Gate(%v) list orders fail with %v\n header:%v\n request:%v\n response:%v", String(),
              err, rest_.MaskedHeader(reply->request.header), reply->request.Target(), reply->text);
    return err;
  }
  for (const Json& item : reply->doc) {
    auto r = AsResponse(item);
    if (!r.ok()) return Result<std::vector<OrderResponsePtr>>(std::move(orders), r.err());
    orders.push_back(*r);
  }
  return orders;
}

// --- order pushes ---

// An order the base does not hold (placed elsewhere, or before a restart) is
// skipped: it is no reason to drop the stream.
Error Gate::OnSpotOrders(std::string_view raw, const Json& message) {
  auto result = message.find("result");
  if (result == message.end() || !result->is_array()) return {};
  Error outcome;
  for (const Json& entry : *result) {
    auto info = FindSymbol(Symbol(Conf.Exchange, UnifiedSymbol(Str(entry, "currency_pair"))));
    if (!info) {
      Warnf("Gate(%v) recive order fail with %v\n response:%v", String(),
            Errorf("symbol %v is not found", Str(entry, "currency_pair")), raw);
      outcome = {};
      continue;
    }
    auto r = QuerySpot(*info, IDText(entry, "id"));
    if (!r.ok()) {
      Warnf("Gate(%v) recive order fail with %v\n response:%v", String(), r.err(), raw);
      outcome = r.err();
      continue;
    }
    outcome = {};
    if (Error err = base().ReceiveOrder(StatusEvent((*r)->Status), *r)) {
      Infof("Gate(%v) order %v skipped with %v", String(), (*r)->OrderID, err);
    }
  }
  return outcome;
}

Error Gate::OnSwapOrders(std::string_view raw, const Json& message) {
  auto result = message.find("result");
  if (result == message.end() || !result->is_array()) return {};
  for (const Json& entry : *result) {
    auto r = AsSwapResponse(entry);
    if (!r.ok()) {
      Warnf("Gate(%v) recive order fail with %v\n response:%v", String(), r.err(), raw);
      continue;
    }
    if (Error err = base().ReceiveOrder(StatusEvent((*r)->Status), *r)) {
      Infof("Gate(%v) order %v skipped with %v", String(), (*r)->OrderID, err);
    }
  }
  return {};
}

}  // namespace exchange::gate
