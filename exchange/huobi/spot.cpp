// HuobiSpot: the spot symbol list, tickers and k-lines, the ticker stream,
// and the spot wallet (account id, balances, holdings, orders and the
// version-2 private stream).
#include <regex>
#include <thread>

#include "exchange/codec/json_reader.h"
#include "exchange/codec/text.h"
#include "exchange/huobi/huobi.h"
#include "exchange/huobi/messages.h"
#include "exchange/huobi/util.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "exchange/model/order_id.h"

namespace exchange::huobi {
namespace {

constexpr const char* kSpot = "hb-sp";

struct TypeName {
  std::string_view model, buy, sell;
};
constexpr TypeName kTypes[] = {{OrderTypeMarket, "buy-market", "sell-market"},
                               {OrderTypeLimitGTC, "buy-limit", "sell-limit"},
                               {OrderTypeLimitIOC, "buy-ioc", "sell-ioc"},
                               {OrderTypeLimitFOK, "buy-limit-fok", "sell-limit-fok"},
                               {OrderTypeLimitGTX, "buy-limit-maker", "sell-limit-maker"}};

int IntOf(const Json& j, std::string_view key) { return static_cast<int>(Int(j, key)); }

std::string StatusEvent(std::string_view status) { return std::string(base::OrderEventOf(status)); }

}  // namespace

HuobiSpot::HuobiSpot(const exchange::Owner& owner, const HuobiSpotConf& conf)
    : Huobi(owner, "HuobiSpot", kSpot, &Conf.BaseURL), Conf(conf) {}

HuobiSpot::~HuobiSpot() { (void)Stop(ValueMap()); }

Symbol HuobiSpot::ChannelSymbol(std::string_view name) const { return Symbol(kSpot, Upper(name)); }

WsCommand HuobiSpot::KeepAlivePong(int64_t ms) const {
  return WsCommand(nlohmann::json{{"action", "pong"}, {"data", {{"ts", ms}}}});
}

std::shared_ptr<const SpotSymbolInfoImpl> HuobiSpot::FindSymbol(const Symbol& symbol) const {
  return std::dynamic_pointer_cast<const SpotSymbolInfoImpl>(base().LoadSymbol(symbol));
}

Result<std::map<std::string, SymbolInfoPtr>> HuobiSpot::SyncSymbol() {
  auto doc = PublicGet("/v1/common/symbols");
  if (!doc.ok()) return doc.err();
  static const std::regex kLevered("^.*[0-9][sl]$");
  std::map<std::string, SymbolInfoPtr> symbols;
  auto data = doc->find("data");
  if (doc->is_object() && data != doc->end() && data->is_array()) {
    for (const Json& item : *data) {
      auto info = std::make_shared<SpotSymbolInfoImpl>();
      info->Exchange = kSpot;
      info->BaseCurrency = Str(item, "base-currency");
      info->QuoteCurrency = Str(item, "quote-currency");
      info->PricePrecision = IntOf(item, "price-precision");
      info->AmountPrecision = IntOf(item, "amount-precision");
      info->SymbolPartition = Str(item, "symbol-partition");
      info->Symbol_ = Str(item, "symbol");
      info->State = Str(item, "state");
      info->ValuePrecision = IntOf(item, "value-precision");
      info->LimitOrderMinOrderAmt = Dec(item, "limit-order-min-order-amt");
      info->LimitOrderMaxOrderAmt = Dec(item, "limit-order-max-order-amt");
      info->SellMarketMinOrderAmt = Dec(item, "sell-market-min-order-amt");
      info->SellMarketMaxOrderAmt = Dec(item, "sell-market-max-order-amt");
      info->BuyMarketMaxOrderValue = Dec(item, "buy-market-max-order-value");
      info->MinOrderValue = Dec(item, "min-order-value");
      info->MaxOrderValue = Dec(item, "max-order-value");
      info->LeverageRatio = Dec(item, "leverage-ratio");
      if (info->QuoteCurrency != "usdt" || info->State != "online" ||
          std::regex_match(info->BaseCurrency, kLevered)) {
        continue;
      }
      symbols[info->Symbol().String()] = std::move(info);
    }
  }
  Infof("HuobiSpot(%v) sync %v symbol", String(), symbols.size());
  base().CacheSymbol(symbols);
  symbolSync_ = true;
  return symbols;
}

Result<TickerMap> HuobiSpot::TickerListLatest(std::span<const Symbol>) {
  auto doc = PublicGet("/market/tickers");
  if (!doc.ok()) return doc.err();
  TickerMap tickers;
  auto data = doc->find("data");
  if (!doc->is_object() || data == doc->end() || !data->is_array()) return tickers;
  Time now = std::chrono::system_clock::now();
  for (const Json& item : *data) {
    auto t = std::make_shared<Ticker>();
    t->Symbol = Symbol(kSpot, Upper(Str(item, "symbol")));
    t->BidPrice = Dec(item, "bid");
    t->BidQty = Dec(item, "bidSize");
    t->AskPrice = Dec(item, "ask");
    t->AskQty = Dec(item, "askSize");
    if (t->AskPrice.IsZero() || t->BidPrice.IsZero()) continue;
    t->ClosePrice = Dec(item, "close");
    t->CreateTime = now;
    tickers[t->Symbol.String()] = std::move(t);
  }
  return tickers;
}

std::shared_ptr<WsKeepper> HuobiSpot::NewTickerKeeper() {
  return MarketKeeper<SpotTickerRaw>(
      "HuobiSpot-Ticker", [this](std::string_view, SpotTickerRaw& message) -> Error {
        const WebSocketResponseBase& head = message.Head;
        if (head.Ping > 0) return AnswerPing(base().TickerClient(), head.Ping);
        if (!head.HasTick) return {};
        auto parts = Split(head.Channel);
        if (parts.size() < 3) return Errorf("ch %v is invalid", head.Channel);
        message.Data->Symbol = ChannelSymbol(parts[1]);
        message.Data->CreateTime = std::chrono::system_clock::now();
        Error err = base().ReceiveTicker(message.Data);
        if (err) {
          Warnf("HuobiSpot(%v) ticker %v receive fail with %v", String(), message.Data->Symbol, err);
        }
        return err;
      });
}

Error HuobiSpot::TickerSubscribe(bool on, const std::string& key, const Symbol& symbol) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  auto keeper = base().TickerClient();
  if (!keeper) return ErrNotSupported;
  nlohmann::json command = {{on ? "sub" : "unsub", "market." + info->Symbol_ + ".ticker"}, {"id", NewCid()}};
  keeper->Subscribe(key, WsCommand(std::move(command)));
  return {};
}

Result<std::vector<KLinePtr>> HuobiSpot::KLineList(const Symbol& symbol, Duration interval,
                                                   int limit) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  auto doc = PublicGet(logging::Sprintf("/market/history/kline?symbol=%v&period=%v&size=%v",
                                        info->Symbol_, KLineInterval2String(interval), limit));
  if (!doc.ok()) return doc.err();
  std::vector<KLinePtr> klines;
  auto data = doc->find("data");
  if (!doc->is_object() || data == doc->end() || !data->is_array()) return klines;
  for (const Json& item : *data) klines.push_back(RestKLine(symbol, interval, item));
  return klines;
}

std::optional<WsCommand> HuobiSpot::KLineBuildWsCommand(bool sub, const Symbol& symbol,
                                                        Duration interval) {
  auto info = FindSymbol(symbol);
  if (!info) return std::nullopt;
  return WsCommand(nlohmann::json{
      {sub ? "sub" : "unsub", "market." + info->Symbol_ + ".kline." + KLineInterval2String(interval)},
      {"id", NewCid()}});
}

std::optional<WsCommand> HuobiSpot::DepthBuildWsCommand(bool sub, const Symbol& symbol) {
  return WsCommand(
      nlohmann::json{{sub ? "sub" : "unsub", "market." + Lower(symbol.Name) + ".depth.step0"}, {"id", NewCid()}});
}

// --- the wallet ---

Error HuobiSpot::StartWallet(const ValueMap& options) {
  keys_.Set(base::Keys{options.GetString("apikey"), options.GetString("apisec"), ""});
  Infof("HuobiSpot(%v) wallet start by apikey %v", String(), keys_.KeyPrefix());
  base::Keys keys = keys_.Get();
  httpBuilder_.Init(keys.apikey, keys.secret, HostOf(Conf.BaseURL));
  wsBuilder_.InitSpot(keys.apikey, keys.secret, HostOf(Conf.NotifyWs), PathOf(Conf.NotifyWs));
  // The account id comes first: balance pushes are told apart by it.
  Error loaded;
  for (int attempt = 0; attempt < 5; ++attempt) {
    loaded = SyncAccount();
    if (!loaded) break;
  }
  if (loaded) return loaded;
  auto keeper = base::NewStreamKeeper<base::JsonEventValue>(
      {.url = Conf.NotifyWs, .owner_type = "HuobiSpot-Wallet"},
      [this](std::string_view, base::JsonEventValue& message) {
        return OnWalletMessage(message.Value);
      });
  keeper->Owner = base().Owner();
  keeper->ConnDelay = ReconnectDelay;
  std::weak_ptr<WsKeepper> weak = keeper;
  streams_.WatchAccount(*keeper, [this, weak]() -> Error {
    auto self = weak.lock();
    if (!self) return Error::New("wallet stream is stopped");
    Error err = Authenticate(
        *self, wsBuilder_.BuildSpot(Now()), [this](const Json& m) -> Result<std::optional<bool>> {
          if (Str(m, "action") != "req" || Str(m, "ch") != "auth") return std::optional<bool>();
          if (!m.contains("code") || Int(m, "code") != 200) {
            ErrorLogf("HuobiSpot(%v) wallet ws auth fail by %v", String(), m.dump());
            return Error::New("auth fail");
          }
          return std::optional<bool>(true);
        });
    if (err) return err;
    (void)self->Send(WsCommand(nlohmann::json{{"action", "sub"}, {"ch", "accounts.update#2"}, {"cid", NewCid()}}));
    std::this_thread::sleep_for(SubsPause);
    (void)self->Send(WsCommand(nlohmann::json{{"action", "sub"}, {"ch", "orders#*"}, {"cid", NewCid()}}));
    return Error();
  });
  base().SetupWallet(this, keeper);
  if (Error err = base().SyncServerTime(5)) return Errorf("sync server time fail with %v", err);
  return {};
}

Error HuobiSpot::SyncAccount() {
  auto reply = priv_.Call({.request = {.path = "/v1/account/accounts"},
                           .fail_line = "HuobiSpot(%v) load account fail with %v\n response:%v"});
  if (!reply.ok()) {
    spotID_ = 0;
    return reply.err();
  }
  int64_t id = 0;
  auto data = reply->doc.find("data");
  if (data != reply->doc.end() && data->is_array()) {
    for (const Json& account : *data) {
      if (Str(account, "type") == "spot") {
        id = Int(account, "id");
        break;
      }
    }
  }
  spotID_ = id;
  return {};
}

Error HuobiSpot::CancelAll() {
  Json body = {{"account-id", std::to_string(SpotID())}};
  auto reply = priv_.Call({.request = {.method = "POST",
                                       .path = "/v1/order/orders/batchCancelOpenOrders",
                                       .body = body.dump()},
                           .fail_line = "HuobiSpot(%v) cancel all order fail with %v\n"
                                        " request:%v\n response:%v"});
  return reply.err();
}

Result<Time> HuobiSpot::LoadServerTime() {
  auto doc = PublicGet("/v1/common/timestamp");
  if (!doc.ok()) return doc.err();
  int64_t ms = Int(*doc, "data");
  if (ms <= 0) return Error::New(doc->dump());
  return FromUnixMilli(ms);
}

Result<base::BalanceMap> HuobiSpot::ListBalanceCall() {
  auto reply = priv_.Call(
      {.request = {.path = logging::Sprintf("/v1/account/accounts/%v/balance", SpotID())},
       .fail_line = "HuobiSpot(%v) list balance fail with %v\n response:%v"});
  if (!reply.ok()) return reply.err();
  std::map<std::string, std::shared_ptr<Balance>> building;
  const Json& doc = reply->doc;
  auto data = doc.find("data");
  if (data != doc.end() && data->is_object()) {
    auto list = data->find("list");
    if (list != data->end() && list->is_array()) {
      for (const Json& item : *list) {
        std::string asset = Upper(Str(item, "currency"));
        auto& b = building[asset];
        if (!b) {
          b = std::make_shared<Balance>();
          b->Asset = asset;
        }
        std::string type = Str(item, "type");
        if (type == "trade") b->Free = Dec(item, "balance");
        if (type == "frozen") b->Locked = Dec(item, "balance");
        b->Volume = b->Free + b->Locked;
      }
    }
  }
  base::BalanceMap balances;
  for (auto& [asset, b] : building) balances[asset] = std::move(b);
  return balances;
}

Result<base::HoldingMap> HuobiSpot::ListHoldingCall() {
  auto balances = ListBalanceCall();
  if (!balances.ok()) return balances.err();
  base::HoldingMap holdings;
  for (const auto& [asset, balance] : *balances) {
    auto h = std::make_shared<Holding>();
    h->Symbol = Symbol(kSpot, asset + "USDT");
    h->Amount = balance->Free;
    h->Position = "BOTH";
    h->Lever = 1;
    h->Raw = *balance;
    holdings[base::UniqueHoldingKey(h->Position, h->Symbol)] = std::move(h);
  }
  return holdings;
}

Result<AccountInfo> HuobiSpot::LoadAccountInfoCall() {
  auto balances = ListBalanceCall();
  if (!balances.ok()) return balances.err();
  auto tickers = TickerListLatest({});
  if (!tickers.ok()) return tickers.err();
  AccountInfo info;
  Decimal total;
  for (const auto& [asset, balance] : *balances) {
    if (asset == "USDT") {
      total += balance->Volume;
      continue;
    }
    if (balance->Volume.IsZero()) continue;
    std::string key = Symbol(kSpot, asset + "USDT").String();
    auto ticker = tickers->find(key);
    if (ticker == tickers->end()) continue;
    Decimal value = balance->Volume * ticker->second->BidPrice;
    info.Set(key, Json{{"value", value.String()}});
    total += value;
  }
  info.Set("totalValue", total.String());
  return info;
}

Result<OrderResponsePtr> HuobiSpot::AsResponse(const Json& order) {
  auto r = std::make_shared<OrderResponse>();
  r->Symbol = Symbol(kSpot, Upper(Str(order, "symbol")));
  r->OrderID = IDText(order, "id");
  r->ClientOrderID = Str(order, "client-order-id");
  r->Quantity = Dec(order, "amount");
  r->Price = Dec(order, "price");
  r->ExecutedQty = Dec(order, "field-amount");
  r->CumQuote = Dec(order, "field-cash-amount");
  std::string state = Str(order, "state");
  if (state == "created" || state == "submitted" || state == "canceling") {
    r->Status = std::string(OrderStatusPending);
  } else if (state == "partial-filled") {
    r->Status = std::string(OrderStatusPartial);
  } else if (state == "filled") {
    r->Status = std::string(OrderStatusDoneFull);
  } else if (state == "partial-canceled") {
    r->Status = std::string(OrderStatusDonePart);
  } else if (state == "canceled") {
    r->Status = std::string(OrderStatusCanceled);
  } else {
    return Result<OrderResponsePtr>(r, Errorf("not supported status %v", state));
  }
  std::string type = Str(order, "type");
  for (const TypeName& t : kTypes) {
    if (t.buy == type || t.sell == type) {
      r->Type = std::string(t.model);
      r->Side = std::string(t.buy == type ? OrderSideBuy : OrderSideSell);
      return OrderResponsePtr(r);
    }
  }
  return Result<OrderResponsePtr>(r, Errorf("not supported type %v", type));
}

Result<OrderResponsePtr> HuobiSpot::PlaceOrderCall(const OrderRequestPtr& request) {
  auto info = FindSymbol(request->Symbol);
  if (!info) return Errorf("symbol %v is not found", request->Symbol);
  const bool buy = request->Side == OrderSideBuy;
  std::string_view type;
  for (const TypeName& t : kTypes) {
    if (t.model == request->Type) type = buy ? t.buy : t.sell;
  }
  if (type.empty()) return Errorf("place type %v is not supported", request->Type);
  Decimal amount = request->Quantity;
  if (request->Type == OrderTypeMarket && buy) {
    // A market buy spends quote currency.
    if (request->Invest.IsPositive()) {
      amount = request->Invest;
    } else {
      auto tickers = TickerListLatest({});
      if (!tickers.ok()) return tickers.err();
      auto ticker = tickers->find(request->Symbol.String());
      if (ticker == tickers->end()) return Errorf("load ticker by %v is nil", request->Symbol);
      amount = request->Quantity * ticker->second->ClosePrice;
    }
  }
  Json body = {{"account-id", std::to_string(SpotID())},
               {"symbol", info->Symbol_},
               {"type", type},
               {"amount", amount.String()},
               {"source", "spot-api"},
               {"client-order-id", request->ClientOrderID}};
  if (request->Price.IsPositive()) body["price"] = request->Price.String();
  auto reply = priv_.Call(
      {.request = {.method = "POST", .path = "/v1/order/orders/place", .body = body.dump()},
       .fail_line = "HuobiSpot(%v) place order fail with %v\n request:%v\n response:%v",
       .texts = {{"request", {body.dump()}}}});
  if (!reply.ok()) return reply.err();
  std::string order_id = IDText(reply->doc, "data");
  auto queried = QueryOrderCall(request->Symbol, request->ClientOrderID, order_id, true);
  if (!queried.ok()) {
    // Huobi took the order: it stands with the placement's own answer, so
    // its stream events still find it, rather than being told as failed.
    Warnf("HuobiSpot(%v) place order %v query fail with %v", String(), request->ClientOrderID,
          queried.err());
    auto r = std::make_shared<OrderResponse>();
    r->Symbol = request->Symbol;
    r->ClientOrderID = request->ClientOrderID;
    r->OrderID = order_id;
    r->Type = request->Type;
    r->Side = std::string(buy ? OrderSideBuy : OrderSideSell);
    r->Price = request->Price;
    r->Quantity = request->Quantity;
    r->Status = std::string(OrderStatusPending);
    r->Raw = reply->doc;
    return OrderResponsePtr(std::move(r));
  }
  Infof("HuobiSpot(%v) place order success\n request:%v\n response:%v", String(),
        Json(*request).dump(), Json(**queried).dump());
  return queried;
}

Result<OrderResponsePtr> HuobiSpot::CancelOrderCall(const Symbol& symbol,
                                                    const std::string& client_order_id,
                                                    const std::string& order_id) {
  if (order_id.empty()) return Error::New("orderID is empty");
  std::string path = "/v1/order/orders/" + order_id + "/submitcancel";
  auto reply = priv_.Call({.request = {.method = "POST", .path = path}});
  if (!reply.ok()) {
    if (reply->doc.is_object()) {
      if (reply->text.find("cancellation is forbidden") == std::string::npos) {
        ErrorLogf("HuobiSpot(%v) cancel order fail with %v\n response:%v", String(), reply.err(),
                  reply->text);
        return reply.err();
      }
    } else {
      ErrorLogf("HuobiSpot(%v) cancel order fail with %v\n request:%v\n response:%v", String(),
                reply.err(), path, reply->text);
      return reply.err();
    }
  } else {
    Infof("HuobiSpot(%v) cancel order success\n request:%v\n response:%v", String(), path,
          reply->text);
  }
  return QueryOrderCall(symbol, client_order_id, order_id, true);
}

// By the exchange's order id, or without one by the client order id (a
// placement whose answer was lost). Huobi answers an order it does not hold,
// by either id, with "base-record-invalid".
Result<OrderResponsePtr> HuobiSpot::QueryOrderCall(const Symbol&,
                                                   const std::string& client_order_id,
                                                   const std::string& order_id, bool) {
  base::RestCall call{
      .fail_line = "HuobiSpot(%v) query order fail with %v\n request:%v\n response:%v"};
  if (!order_id.empty()) {
    call.request = {.path = "/v1/order/orders/" + order_id};
  } else if (!client_order_id.empty()) {
    call.request = {.path = "/v1/order/orders/getClientOrder",
                    .params = {{"clientOrderId", client_order_id}}};
  } else {
    return Error::New("orderID is empty");
  }
  auto reply = priv_.Call(std::move(call));
  if (!reply.ok()) {
    if (Str(reply->doc, "err-code") == "base-record-invalid") {
      return Error::Wrap(ErrNotFound, reply.err().Message());
    }
    return reply.err();
  }
  auto data = reply->doc.find("data");
  if (data == reply->doc.end() || !data->is_object()) return Error::New(reply->text);
  auto r = AsResponse(*data);
  if (!r.ok()) return r;
  auto full = std::make_shared<OrderResponse>(**r);
  full->Raw = reply->doc;
  return OrderResponsePtr(std::move(full));
}

Result<std::vector<OrderResponsePtr>> HuobiSpot::ListOrderCall(const Symbol& symbol, bool open_only,
                                                               int limit) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  base::RestCall call;
  if (open_only) {
    call.request = {.path = "/v1/order/openOrders",
                    .params = {{"symbol", info->Symbol_}, {"size", std::to_string(limit)}}};
    call.fail_line = "HuobiSpot(%v) list open order fail with %v\n request:%v\n response:%v";
  } else {
    call.request = {.path = "/v1/order/orders",
                    .params = {{"symbol", info->Symbol_}, {"states", "filled,partial-canceled"}}};
    if (limit > 0) call.request.params["size"] = std::to_string(limit);
    call.fail_line = "HuobiSpot(%v) list all order fail with %v\n request:%v\n response:%v";
  }
  auto reply = priv_.Call(std::move(call));
  if (!reply.ok()) return reply.err();
  std::vector<OrderResponsePtr> orders;
  auto data = reply->doc.find("data");
  if (data == reply->doc.end() || !data->is_array()) return orders;
  for (const Json& item : *data) {
    auto r = AsResponse(item);
    if (!r.ok()) return Result<std::vector<OrderResponsePtr>>(orders, r.err());
    orders.push_back(*r);
  }
  return orders;
}

Error HuobiSpot::OnWalletMessage(const Json& message) {
  Infof("HuobiSpot(%v) receive wallet message %v", String(), message.dump());
  std::string action = Str(message, "action");
  std::string ch = Str(message, "ch");
  if (action == "ping") {
    // Huobi closes a stream whose pings go unanswered: the pong carries the ping's time.
    auto data = message.find("data");
    Json ts = data != message.end() && data->is_object() && data->contains("ts") ? (*data)["ts"]
                                                                                 : Json(0);
    if (auto keeper = base().WalletClient()) {
      return keeper->Send(WsCommand(nlohmann::json{{"action", "pong"}, {"data", {{"ts", ts}}}}));
    }
    return {};
  }
  auto data = message.find("data");
  if (action != "push" || data == message.end() || !data->is_object()) {
    if (action == "sub" && Int(message, "code") != 200) {
      Warnf("HuobiSpot(%v) wallet subscription %v fail with %v", String(), ch, message.dump());
    }
    return {};
  }
  if (ch.starts_with("accounts.update")) OnBalancePush(*data);
  if (ch.starts_with("orders#")) OnOrderPush(*data);
  return {};
}

// An asset sold down to zero is told as zero, so the cached balance follows
// it; a push missing one of the two figures keeps the cached one.
void HuobiSpot::OnBalancePush(const Json& data) {
  if (Int(data, "accountId") != SpotID()) return;
  const bool has_available = data.contains("available") && !data["available"].is_null();
  const bool has_balance = data.contains("balance") && !data["balance"].is_null();
  if (!has_available && !has_balance) return;
  auto b = std::make_shared<Balance>();
  b->Asset = Upper(Str(data, "currency"));
  BalancePtr cached = base().LoadBalance(b->Asset, false);
  Decimal available = has_available ? Dec(data, "available") : (cached ? cached->Free : Decimal());
  Decimal total = has_balance ? Dec(data, "balance")
                              : (cached ? cached->Free + cached->Locked : Decimal());
  b->Free = available;
  b->Locked = total - available;
  b->Volume = total;
  base().ReceiveBalance(b);
}

void HuobiSpot::OnOrderPush(const Json& data) {
  std::string order_id = IDText(data, "orderId");
  if (order_id.empty() || order_id == "0") return;
  Symbol symbol(kSpot, Upper(Str(data, "symbol")));
  auto r = QueryOrderCall(symbol, Str(data, "clientOrderId"), order_id, true);
  if (!r.ok()) {
    Warnf("HuobiSpot(%v) receive order notify query order fail with err", String(), r.err());
    return;
  }
  if (Error err = base().ReceiveOrder(StatusEvent((*r)->Status), *r)) {
    Infof("HuobiSpot(%v) order %v skipped with %v", String(), order_id, err);
  }
}

}  // namespace exchange::huobi
