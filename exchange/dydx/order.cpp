// Orders of the dYdX connector: placement with its StarkEx signature,
// cancel, query and listing, and the conversion of dYdX's order records.
#include <cctype>

#include "exchange/codec/json_reader.h"
#include "exchange/codec/query.h"
#include "exchange/dydx/dydx.h"
#include "exchange/codec/iso_time.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "exchange/net/http.h"
#include "log/mask.h"

namespace exchange::dydx {
namespace {

// The limit fee every order allows.
constexpr const char* kLimitFee = "0.12";

Error TypeOf(const Json& order, std::string& out) {
  std::string type = Str(order, "type");
  if (type == "MARKET") {
    out = OrderTypeMarket;
    return {};
  }
  if (type != "LIMIT") return Errorf("as reponse type %v is not supported", type);
  auto post = order.find("postOnly");
  if (post != order.end() && post->is_boolean() && post->get<bool>()) {
    out = OrderTypeLimitGTX;
    return {};
  }
  std::string tif = Str(order, "timeInForce");
  if (tif == "FOK") {
    out = OrderTypeLimitFOK;
  } else if (tif == "GTT") {
    out = OrderTypeLimitGTC;
  } else if (tif == "IOC") {
    out = OrderTypeLimitIOC;
  } else {
    return Errorf("as time in force %v is not supported", tif);
  }
  return {};
}

Error StatusOf(const std::string& status, const Decimal& executed, std::string& out) {
  if (status == "OPEN" || status == "PENDING" || status == "UNTRIGGERED") {
    out = executed.IsPositive() ? OrderStatusPartial : OrderStatusPending;
  } else if (status == "FILLED") {
    out = OrderStatusDoneFull;
  } else if (status == "CANCELED") {
    out = executed.IsPositive() ? OrderStatusDonePart : OrderStatusCanceled;
  } else {
    return Errorf("as response status %v is not supported", status);
  }
  return {};
}

// The signer's values as the failure lines show them: the keys are not among them.
Json ParamsJSON(const stark::OrderParams& p, int64_t network) {
  return Json{{"networkId", network},        {"positionId", p.position_id},
              {"market", p.market},          {"side", p.side},
              {"humanSize", p.size},         {"humanPrice", p.price},
              {"limitFee", p.limit_fee},     {"clientId", p.client_id},
              {"expiration", p.expiration}};
}

// A path segment: unreserved characters as they are, the rest %XX.
std::string PathEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The object at `name` of a decoded answer; null when there is none.
const Json* Member(const Result<Json>& doc, const char* name) {
  if (!doc.ok() || !doc->is_object()) return nullptr;
  auto it = doc->find(name);
  if (it == doc->end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

Result<OrderResponsePtr> DYDX::AsResponse(const Json& order) const {
  auto r = std::make_shared<OrderResponse>();
  r->Symbol = Symbol(Conf.Exchange, UnifiedName(Str(order, "market")));
  r->Quantity = Dec(order, "size");
  r->Price = Dec(order, "price");
  r->OrderID = IDText(order, "id");
  r->ClientOrderID = IDText(order, "clientId");
  r->ExecutedQty = r->Quantity - Dec(order, "remainingSize");
  r->Position = "BOTH";
  r->Side = Str(order, "side") == "BUY" ? OrderSideBuy : OrderSideSell;
  r->Raw = order;
  Error err = TypeOf(order, r->Type);
  if (!err) err = StatusOf(Str(order, "status"), r->ExecutedQty, r->Status);
  if (err) return Result<OrderResponsePtr>(r, err);
  return OrderResponsePtr(r);
}

Result<OrderResponsePtr> DYDX::PlaceOrderCall(const OrderRequestPtr& request) {
  auto info = FindSymbol(request->Symbol);
  if (!info) return Errorf("symbol %v is not found", request->Symbol);
  std::string prikey;
  Span validity;
  {
    std::lock_guard<std::mutex> guard(keyLock_);
    prikey = prikey_;
    validity = validity_;
  }
  // One instant, written in UTC, for the body and the signed expiration.
  std::string expiration =
      FormatIsoTime(std::chrono::time_point_cast<Time::duration>(Now() + validity));
  Json body = Json::object();
  Decimal price = request->Price;
  const std::string& type = request->Type;
  if (type == OrderTypeMarket) {
    auto book = LoadBook(info->Market);
    if (!book.ok()) return book.err();
    auto ticker = book->ProjectTicker(Conf.Exchange, false);
    price = request->Side == OrderSideBuy ? ticker->AskPrice : ticker->BidPrice;
    if (!price.IsPositive()) return Error::New("not market price");
    body["type"] = "MARKET";
    body["timeInForce"] = "IOC";
    body["postOnly"] = false;
  } else if (type == OrderTypeLimitGTC || type == OrderTypeLimitFOK ||
             type == OrderTypeLimitIOC) {
    body["type"] = "LIMIT";
    body["timeInForce"] =
        type == OrderTypeLimitGTC ? "GTT" : (type == OrderTypeLimitFOK ? "FOK" : "IOC");
    body["postOnly"] = false;
  } else if (type == OrderTypeLimitGTX) {
    body["type"] = "LIMIT";
    body["postOnly"] = true;
  } else {
    return Errorf("place type %v is not supported", type);
  }
  stark::OrderParams params{.position_id = PositionID(),
                            .market = info->Market,
                            .side = request->Side == OrderSideBuy ? "BUY" : "SELL",
                            .size = Canonical(request->Quantity),
                            .price = Canonical(price),
                            .limit_fee = kLimitFee,
                            .client_id = request->ClientOrderID,
                            .expiration = expiration};
  body["market"] = params.market;
  body["side"] = params.side;
  body["size"] = params.size;
  body["price"] = params.price;
  body["limitFee"] = params.limit_fee;
  body["clientId"] = params.client_id;
  body["expiration"] = expiration;

  auto collateral = stark::CollateralAssetID(NetworkID);
  Result<std::string> signature =
      collateral ? stark::OrderSigner(*collateral).SignHex(prikey, params)
                 : Result<std::string>(Errorf("network %v is not known", NetworkID));
  if (!signature.ok()) {
    ErrorLogf("DYDX(%v) place order fail with %v\n param:%v\n request:%v", String(),
              signature.err(), ParamsJSON(params, NetworkID).dump(), ToJSON(*request));
    return signature.err();
  }
  body["signature"] = *signature;

  std::string text = body.dump();
  auto reply = rest_.Call({.request = {.method = "POST",
                                       .path = Conf.Order,
                                       .body = text,
                                       .header = {{"Accept", "application/json"}}},
                           .json = false});
  if (!reply.ok() && reply.err().Message() != "status code is 201") {
    ErrorLogf(
        "DYDX(%v) place order fail with %v\n header:%v\n body:%v\n param:%v\n request:%v\n "
        "response:%v",
        String(), reply.err(), rest_.MaskedHeader(reply->request.header),
        rest_.MaskedParams(text), ParamsJSON(params, NetworkID).dump(), ToJSON(*request),
        reply->text);
    return reply.err();
  }
  auto doc = ParseReply(reply->text);
  const Json* order = Member(doc, "order");
  if (!order) {
    Error err = doc.ok() ? Errorf("json: placement answer has no order: %v", reply->text) : doc.err();
    ErrorLogf("DYDX(%v) parse order fail with %v\n request:%v\n response:%v", String(), err,
              ToJSON(*request), reply->text);
    // dYdX took the order: what became of it is asked by its client id.
    return Error::Wrap(ErrOutcomeUnknown, err.Message());
  }
  auto placed = AsResponse(*order);
  if (!placed.ok()) return placed.err();
  auto current = QueryOrderCall(request->Symbol, (*placed)->ClientOrderID, (*placed)->OrderID, false);
  if (current.ok()) return current;
  // The order stands whatever the query says: a failure here would make the
  // caller forget an order that is on the book, and drop its fills.
  Warnf("DYDX(%v) placed order %v query fail with %v", String(), (*placed)->OrderID,
        current.err());
  return placed;
}

Result<OrderResponsePtr> DYDX::QueryOrderCall(const Symbol&, const std::string& client_order_id,
                                              const std::string& order_id, bool) {
  // Without the order id (a placement whose answer was lost) the order is
  // found by the client id it was placed with.
  if (order_id.empty() && client_order_id.empty()) return Error::New("orderID is empty");
  std::string path = order_id.empty()
                         ? Conf.QueryOrder + "/client/" + PathEscape(client_order_id)
                         : Conf.QueryOrder + "/" + order_id;
  auto reply = rest_.Call({.request = {.path = path}, .json = false});
  if (!reply.ok()) {
    ErrorLogf("DYDX(%v) query order fail with %v\n header:%v\n request:%v\n response:%v",
              String(), reply.err(), rest_.MaskedHeader(reply->request.header), path,
              reply->text);
    if (reply->text.find("not found") != std::string::npos) {
      return Error::Wrap(ErrNotFound, reply.err().Message());
    }
    return reply.err();
  }
  auto doc = ParseReply(reply->text);
  const Json* order = Member(doc, "order");
  if (!order) {
    Error err = doc.ok() ? Errorf("json: answer has no order: %v", reply->text) : doc.err();
    ErrorLogf("DYDX(%v) parse order fail with %v\n request:%v\n response:%v", String(), err, path,
              reply->text);
    return err;
  }
  return AsResponse(*order);
}

Result<OrderResponsePtr> DYDX::CancelOrderCall(const Symbol& symbol,
                                               const std::string& client_order_id,
                                               const std::string& order_id) {
  if (order_id.empty()) return Error::New("orderID is empty");
  std::string path = Conf.CancelOrder + "/" + order_id;
  auto reply = rest_.Call({.request = {.method = "DELETE", .path = path}, .json = false});
  if (!reply.ok()) {
    // An order that ended before the cancel arrived answers its final state.
    if (reply->text.find("it is already canceled") != std::string::npos ||
        reply->text.find("it is already filled") != std::string::npos) {
      return QueryOrderCall(symbol, client_order_id, order_id, false);
    }
    ErrorLogf("DYDX(%v) cancel order fail with %v\n header:%v\n request:%v\n response:%v",
              String(), reply.err(), rest_.MaskedHeader(reply->request.header),
              nlohmann::json(path).dump(), reply->text);
    return reply.err();
  }
  auto doc = ParseReply(reply->text);
  const Json* order = Member(doc, "cancelOrder");
  if (!order) {
    Error err = doc.ok() ? Errorf("json: answer has no cancelOrder: %v", reply->text) : doc.err();
    ErrorLogf("DYDX(%v) parse order fail with %v\n request:%v\n response:%v", String(), err, path,
              reply->text);
    return err;
  }
  return AsResponse(*order);
}

Result<std::vector<OrderResponsePtr>> DYDX::ListOrderCall(const Symbol& symbol, bool open_only,
                                                          int limit) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  QueryPairs query{{"market", info->Market}};
  if (open_only) query.emplace_back("status", "OPEN,PENDING");
  if (limit > 0) query.emplace_back("limit", std::to_string(limit));
  std::string path = Conf.ListOrder + "?" + EncodeQuery(std::move(query));
  auto reply = rest_.Call({.request = {.path = path}, .json = false});
  if (!reply.ok()) {
    ErrorLogf("DYDX(%v) list order fail with %v\n header:%v\n request:%v\n response:%v", String(),
              reply.err(), rest_.MaskedHeader(reply->request.header), path, reply->text);
    return reply.err();
  }
  std::vector<OrderResponsePtr> orders;
  auto doc = ParseReply(reply->text);
  if (!doc.ok()) {
    ErrorLogf("DYDX(%v) parse order fail with %v\n request:%v\n response:%v", String(), doc.err(),
              path, reply->text);
    return doc.err();
  }
  auto items = doc->is_object() ? doc->find("orders") : doc->end();
  if (items == doc->end() || !items->is_array()) return orders;
  for (const Json& item : *items) {
    auto r = AsResponse(item);
    if (!r.ok()) {
      ErrorLogf("DYDX(%v) parse order fail with %v\n request:%v\n response:%v", String(), r.err(),
                path, reply->text);
      return Result<std::vector<OrderResponsePtr>>(std::move(orders), r.err());
    }
    orders.push_back(*r);
  }
  return orders;
}

}  // namespace exchange::dydx
