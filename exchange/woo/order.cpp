// Orders of the WOO connector: placement, cancel, query and listing, and the
// conversion of WOO's order records (REST reads and stream reports) to the
// model's responses.
//
// WOO's client order ids are integers: one placed as "012345" comes back as
// 12345. The connector remembers the ids it placed by value and reports
// them as placed, so the base finds its orders by them.
#include "exchange/base/placed_order.h"
#include "exchange/codec/json_reader.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "exchange/woo/woo.h"

namespace exchange::woo {
namespace {

// WOO's code for an order it does not know (or no longer holds open).
constexpr int64_t kResourceNotFound = -1006;
// How many placed client order ids are remembered.
constexpr size_t kClientIDMemory = 10000;

std::string_view WithoutLeadingZeros(std::string_view id) {
  size_t first = id.find_first_not_of('0');
  return first == std::string_view::npos ? (id.empty() ? id : id.substr(id.size() - 1))
                                         : id.substr(first);
}

Error TypeOf(const std::string& woo_type, std::string& out) {
  if (woo_type == "LIMIT") {
    out = OrderTypeLimitGTC;
  } else if (woo_type == "IOC") {
    out = OrderTypeLimitIOC;
  } else if (woo_type == "FOK") {
    out = OrderTypeLimitFOK;
  } else if (woo_type == "POST_ONLY") {
    out = OrderTypeLimitGTX;
  } else if (woo_type == "MARKET") {
    out = OrderTypeMarket;
  } else {
    return Errorf("as reponse type %v is not supported", woo_type);
  }
  return {};
}

Error StatusOf(const std::string& woo_status, std::string& out) {
  if (woo_status == "NEW") {
    out = OrderStatusPending;
  } else if (woo_status == "PARTIAL_FILLED") {
    out = OrderStatusPartial;
  } else if (woo_status == "FILLED") {
    out = OrderStatusDoneFull;
  } else if (woo_status == "CANCELLED" || woo_status == "REJECTED") {
    out = OrderStatusCanceled;
  } else {
    return Errorf("as response status %v is not supported", woo_status);
  }
  return {};
}

// The canonical text of a decimal: its shortest exact form without trailing zeros.
std::string Canonical(const Decimal& d) {
  std::string text = d.String();
  if (text.find('.') == std::string::npos) return text;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

void Woo::RememberClientID(const std::string& client_order_id) {
  std::string key(WithoutLeadingZeros(client_order_id));
  std::lock_guard<std::mutex> guard(clientLock_);
  if (clientIds_.insert_or_assign(key, client_order_id).second) clientOrder_.push_back(key);
  while (clientOrder_.size() > kClientIDMemory) {
    clientIds_.erase(clientOrder_.front());
    clientOrder_.pop_front();
  }
}

std::string Woo::KnownClientID(const std::string& reported) const {
  if (reported.empty() || reported == "0") return "";  // WOO's "none"
  std::lock_guard<std::mutex> guard(clientLock_);
  auto it = clientIds_.find(std::string(WithoutLeadingZeros(reported)));
  return it == clientIds_.end() ? reported : it->second;
}

Result<OrderResponsePtr> Woo::AsResponse(const Json& order) const {
  auto r = std::make_shared<OrderResponse>();
  r->Symbol = Symbol(Conf.Exchange, UnifiedName(Str(order, "symbol")));
  r->ClientOrderID = KnownClientID(IDText(order, "client_order_id"));
  r->OrderID = IDText(order, "order_id");
  r->Quantity = Dec(order, "quantity");
  r->Price = Dec(order, "price");
  r->ExecutedQty = Dec(order, "executed");
  r->AvgPrice = Dec(order, "average_executed_price");
  r->CumQuote = Dec(order, "amount");
  r->Side = Str(order, "side") == "BUY" ? OrderSideBuy : OrderSideSell;
  r->Raw = order;
  Error err = TypeOf(Str(order, "type"), r->Type);
  if (!err) err = StatusOf(Str(order, "status"), r->Status);
  if (err) return Result<OrderResponsePtr>(r, err);
  return OrderResponsePtr(r);
}

Result<OrderResponsePtr> Woo::AsStreamResponse(const Json& data) const {
  auto r = std::make_shared<OrderResponse>();
  r->Symbol = Symbol(Conf.Exchange, UnifiedName(Str(data, "symbol")));
  r->ClientOrderID = KnownClientID(IDText(data, "clientOrderId"));
  r->OrderID = IDText(data, "orderId");
  r->Quantity = Dec(data, "quantity");
  r->Price = Dec(data, "price");
  r->ExecutedQty = Dec(data, "totalExecutedQuantity");
  r->AvgPrice = Dec(data, "avgPrice");
  r->Side = Str(data, "side") == "BUY" ? OrderSideBuy : OrderSideSell;
  r->Raw = data;
  Error err = TypeOf(Str(data, "type"), r->Type);
  if (!err) err = StatusOf(Str(data, "status"), r->Status);
  if (err) return Result<OrderResponsePtr>(r, err);
  return OrderResponsePtr(r);
}

Result<OrderResponsePtr> Woo::PlaceOrderCall(const OrderRequestPtr& request) {
  SymbolInfoPtr hold;
  const SymbolInfoImpl* info = FindSymbol(request->Symbol, hold);
  if (!info) return Errorf("symbol %v is not found", request->Symbol);
  Form form{{"symbol", info->Symbol_},
            {"client_order_id", request->ClientOrderID},
            {"side", request->Side == OrderSideBuy ? "BUY" : "SELL"}};
  const std::string& type = request->Type;
  if (type == OrderTypeMarket) {
    form["order_type"] = "MARKET";
  } else if (type == OrderTypeLimitGTC) {
    form["order_type"] = "LIMIT";
  } else if (type == OrderTypeLimitIOC) {
    form["order_type"] = "IOC";
  } else if (type == OrderTypeLimitFOK) {
    form["order_type"] = "FOK";
  } else if (type == OrderTypeLimitGTX) {
    form["order_type"] = "POST_ONLY";
  } else {
    return Errorf("place type %v is not supported", type);
  }
  if (request->Price.IsPositive()) form["order_price"] = Canonical(request->Price);
  if (request->Quantity.IsPositive()) form["order_quantity"] = request->Quantity.String();
  if (request->Invest.IsPositive()) form["order_amount"] = request->Invest.String();
  RememberClientID(request->ClientOrderID);
  auto reply = rest_.Call(
      {.request = {.method = "POST", .path = Conf.Order, .params = std::move(form)},
       .fail_line = "Woo(%v) place order fail with %v\n header:%v\n request:%v\n body:%v\n"
                    " response:%v",
       .success_line = "Woo(%v) place order success with\n header:%v\n request:%v\n body:%v\n"
                       " response:%v"});
  if (!reply.ok()) {
    // The answer's text is the failure.
    if (reply.err().Is(ErrNotSuccess)) return Error::New(reply->text);
    return reply.err();
  }
  std::string order_id = IDText(reply->doc, "order_id");
  if (order_id.empty()) return Errorf("json: placement answer has no order_id: %v", reply->text);
  auto read = ReadOrder(order_id);
  if (read.ok()) return read;
  // The order is live at WOO: answer what the placement told, and let the
  // stream or a later query complete it.
  Warnf("Woo(%v) query placed order %v fail with %v, answered as pending", String(), order_id,
        read.err());
  return base::PendingPlacement(*request, order_id, reply->doc);
}

Result<OrderResponsePtr> Woo::ReadOrder(const std::string& order_id) {
  auto reply = raw_.Call(
      {.request = {.path = Conf.QueryOrder + "/" + order_id},
       .fail_line = "Woo(%v) query order fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) {
    auto answer = ParseReply(reply->text);
    if (answer.ok() && Int(*answer, "code") == kResourceNotFound) {
      return Error::Wrap(ErrNotFound, reply.err().Message());
    }
    return reply.err();
  }
  const Json& doc = reply->doc;
  auto success = doc.is_object() ? doc.find("success") : doc.end();
  if (success != doc.end() && success->is_boolean() && success->get<bool>()) {
    return AsResponse(doc);
  }
  ErrorLogf("Woo(%v) query orderfail with %v\n header:%v\n request:%v\n response:%v", String(),
            Str(doc, "message"), raw_.MaskedHeader(reply->request.header), reply->request.Target(),
            reply->text);
  return AsResponse(doc);
}

Result<OrderResponsePtr> Woo::QueryOrderCall(const Symbol& symbol, const std::string&,
                                             const std::string& order_id, bool) {
  if (order_id.empty()) return Error::New("orderID is empty");
  SymbolInfoPtr hold;
  if (!FindSymbol(symbol, hold)) return Errorf("symbol %v is not found", symbol);
  return ReadOrder(order_id);
}

Result<OrderResponsePtr> Woo::CancelOrderCall(const Symbol& symbol, const std::string&,
                                              const std::string& order_id) {
  if (order_id.empty()) return Error::New("orderID is empty");
  SymbolInfoPtr hold;
  const SymbolInfoImpl* info = FindSymbol(symbol, hold);
  if (!info) return Errorf("symbol %v is not found", symbol);
  constexpr const char* kFail =
      "Woo(%v) cancel order fail with %v\n header:%v\n request:%v\n body:%v\n response:%v";
  auto reply =
      raw_.Call({.request = {.method = "DELETE",
                             .path = Conf.CancelOrder,
                             .params = {{"symbol", info->Symbol_}, {"order_id", order_id}}},
                 .fail_line = kFail});
  if (!reply.ok()) return reply.err();
  const Json& doc = reply->doc;
  auto success = doc.is_object() ? doc.find("success") : doc.end();
  const base::RestRequest& sent = reply->request;
  if (success != doc.end() && success->is_boolean() && success->get<bool>()) {
    Infof("Woo(%v) cancel order success with\n header:%v\n request:%v\n body:%v\n response:%v",
          String(), raw_.MaskedHeader(sent.header), sent.Target(), sent.body, reply->text);
  } else {
    // A refused cancel (the order was done already) is no failure of the
    // call: the order's state is read and told.
    ErrorLogf(kFail, String(), Str(doc, "message"), raw_.MaskedHeader(sent.header), sent.Target(),
              sent.body, reply->text);
  }
  return ReadOrder(order_id);
}

Result<std::vector<OrderResponsePtr>> Woo::ListOrderCall(const Symbol& symbol, bool open_only,
                                                         int) {
  Form params;
  if (!symbol.Name.empty()) {
    SymbolInfoPtr hold;
    const SymbolInfoImpl* info = FindSymbol(symbol, hold);
    if (!info) return Errorf("symbol %v is not found", symbol);
    params["symbol"] = info->Symbol_;
  }
  if (open_only) params["status"] = "INCOMPLETE";
  auto reply = rest_.Call(
      {.request = {.path = Conf.ListOrder, .params = std::move(params)},
       .fail_line = "Woo(%v) list order fail with %v\n header:%v\n request:%v\n response:%v"});
  std::vector<OrderResponsePtr> orders;
  if (!reply.ok()) {
    if (reply.err().Is(ErrNotSuccess)) return orders;
    return reply.err();
  }
  auto rows = reply->doc.find("rows");
  if (rows == reply->doc.end() || !rows->is_array()) return orders;
  for (const Json& row : *rows) {
    auto r = AsResponse(row);
    if (!r.ok()) return Result<std::vector<OrderResponsePtr>>(std::move(orders), r.err());
    orders.push_back(*r);
  }
  return orders;
}

}  // namespace exchange::woo
