// HuobiSwap: the contract list, tickers and k-lines, the best-bid-and-offer
// stream, and the contract wallet (balances, positions, orders and the
// notification stream), for USDT-margined cross-margin swaps and
// coin-margined swaps alike.
#include <algorithm>
#include <thread>

#include "exchange/codec/json_reader.h"
#include "exchange/codec/text.h"
#include "exchange/huobi/huobi.h"
#include "exchange/huobi/messages.h"
#include "exchange/huobi/util.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::huobi {
namespace {

struct TypeName {
  std::string_view model, huobi;
};
constexpr TypeName kTypes[] = {{OrderTypeMarket, "opponent"},
                               {OrderTypeLimitGTC, "limit"},
                               {OrderTypeLimitIOC, "ioc"},
                               {OrderTypeLimitFOK, "fok"},
                               {OrderTypeLimitGTX, "post_only"}};

constexpr size_t kClientIdsKept = 10000;

// "000123" → "123": how Huobi reports a client order id it keeps as a number.
std::string Number(std::string_view text) {
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return std::string(text);
}

bool Digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

Result<std::optional<bool>> AuthAnswer(const Json& m) {
  if (Str(m, "op") != "auth") return std::optional<bool>();
  if (!m.contains("err-code") || Int(m, "err-code") != 0) return Error::New("auth fail");
  return std::optional<bool>(true);
}

// Huobi's codes for an order it does not hold: 1017 from the order query,
// 1061 where it names the order in a list of errors.
bool OrderAbsent(int64_t code) { return code == 1017 || code == 1061; }

}  // namespace

HuobiSwap::HuobiSwap(const exchange::Owner& owner, const HuobiSwapConf& conf)
    : Huobi(owner, "HuobiSwap", conf.Exchange, &Conf.BaseURL), Conf(conf) {}

HuobiSwap::~HuobiSwap() { (void)Stop(ValueMap()); }

Symbol HuobiSwap::ChannelSymbol(std::string_view name) const {
  return Symbol(Conf.Exchange, UnifiedSwapSymbol(name));
}

WsCommand HuobiSwap::KeepAlivePong(int64_t ms) const {
  return WsCommand(nlohmann::json{{"op", "pong"}, {"ts", ms}});
}

std::shared_ptr<const SwapSymbolInfoImpl> HuobiSwap::FindSymbol(const Symbol& symbol) const {
  return std::dynamic_pointer_cast<const SwapSymbolInfoImpl>(base().LoadSymbol(symbol));
}

Result<std::map<std::string, SymbolInfoPtr>> HuobiSwap::SyncSymbol() {
  auto doc = PublicGet(Conf.ContactInfo);
  if (!doc.ok()) return doc.err();
  std::map<std::string, SymbolInfoPtr> symbols;
  auto data = doc->find("data");
  if (doc->is_object() && data != doc->end() && data->is_array()) {
    for (const Json& item : *data) {
      auto info = std::make_shared<SwapSymbolInfoImpl>();
      info->Exchange = Conf.Exchange;
      info->Symbol_ = Str(item, "symbol");
      info->ContractCode = Str(item, "contract_code");
      info->ContractSize_ = Dec(item, "contract_size");
      info->PriceTick = Dec(item, "price_tick");
      info->PricePrecision = DecimalPrecision(info->PriceTick.String());
      info->AmountPrecision = 0;
      info->SettlementDate = IDText(item, "settlement_date");
      info->DeliveryTime = IDText(item, "delivery_time");
      info->CreateDate = IDText(item, "create_date");
      info->ContractStatus = static_cast<int>(Int(item, "contract_status"));
      info->SupportMarginMode = Str(item, "support_margin_mode");
      symbols[info->Symbol().String()] = std::move(info);
    }
  }
  Infof("HuobiSwap(%v) sync %v symbol", String(), symbols.size());
  base().CacheSymbol(symbols);
  symbolSync_ = true;
  return symbols;
}

Result<TickerMap> HuobiSwap::TickerListLatest(std::span<const Symbol>) {
  auto doc = PublicGet(Conf.Ticker);
  if (!doc.ok()) return doc.err();
  TickerMap tickers;
  auto ticks = doc->find("ticks");
  if (!doc->is_object() || ticks == doc->end() || !ticks->is_array()) return tickers;
  Time now = std::chrono::system_clock::now();
  for (const Json& item : *ticks) {
    auto bid = item.find("bid");
    auto ask = item.find("ask");
    if (bid == item.end() || ask == item.end() || !bid->is_array() || !ask->is_array() ||
        bid->size() < 2 || ask->size() < 2) {
      continue;
    }
    auto t = std::make_shared<Ticker>();
    t->Symbol = Symbol(Conf.Exchange, UnifiedSwapSymbol(Str(item, "contract_code")));
    t->BidPrice = Dec((*bid)[0]);
    t->BidQty = Dec((*bid)[1]);
    t->AskPrice = Dec((*ask)[0]);
    t->AskQty = Dec((*ask)[1]);
    if (t->AskPrice.IsZero() || t->BidPrice.IsZero()) continue;
    t->CreateTime = now;
    tickers[t->Symbol.String()] = std::move(t);
  }
  return tickers;
}

std::shared_ptr<WsKeepper> HuobiSwap::NewTickerKeeper() {
  return MarketKeeper<SwapTickerMessageResponse>(
      "HuobiSwap-Ticker", [this](std::string_view, SwapTickerMessageResponse& message) -> Error {
        const WebSocketResponseBase& head = message.Head;
        if (head.Ping > 0) return AnswerPing(base().TickerClient(), head.Ping);
        if (!head.HasTick) return {};
        if (Split(head.Channel).size() < 3) return Errorf("ch %v is invalid", head.Channel);
        std::string_view code = message.TickChannel;
        if (code.ends_with(".bbo")) code.remove_suffix(4);
        if (code.starts_with("market.")) code.remove_prefix(7);
        if (message.Bid.size() < 2 || message.Ask.size() < 2) return {};
        auto t = std::make_shared<Ticker>();
        t->Symbol = ChannelSymbol(code);
        t->BidPrice = message.Bid[0];
        t->BidQty = message.Bid[1];
        t->AskPrice = message.Ask[0];
        t->AskQty = message.Ask[1];
        t->CreateTime = FromUnixMilli(message.TickTs);
        Error err = base().ReceiveTicker(t);
        if (err) Warnf("HuobiSwap(%v) ticker %v receive fail with %v", String(), t->Symbol, err);
        return err;
      });
}

Error HuobiSwap::TickerSubscribe(bool on, const std::string& key, const Symbol& symbol) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  auto keeper = base().TickerClient();
  if (!keeper) return ErrNotSupported;
  nlohmann::json command = {{on ? "sub" : "unsub", "market." + info->ContractCode + ".bbo"},
                  {"id", NewCid()}};
  keeper->Subscribe(key, WsCommand(std::move(command)));
  return {};
}

Result<std::vector<KLinePtr>> HuobiSwap::KLineList(const Symbol& symbol, Duration interval,
                                                   int limit) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  auto doc = PublicGet(logging::Sprintf("%v?contract_code=%v&period=%v&size=%v", Conf.KLine,
                                        info->ContractCode, KLineInterval2String(interval), limit));
  if (!doc.ok()) return doc.err();
  std::vector<KLinePtr> klines;
  auto data = doc->find("data");
  if (!doc->is_object() || data == doc->end() || !data->is_array()) return klines;
  // Huobi lists contract candles oldest first.
  for (auto it = data->rbegin(); it != data->rend(); ++it) {
    klines.push_back(RestKLine(symbol, interval, *it));
  }
  return klines;
}

std::optional<WsCommand> HuobiSwap::KLineBuildWsCommand(bool sub, const Symbol& symbol,
                                                        Duration interval) {
  auto info = FindSymbol(symbol);
  if (!info) return std::nullopt;
  return WsCommand(nlohmann::json{{sub ? "sub" : "unsub",
                         "market." + info->ContractCode + ".kline." + KLineInterval2String(interval)},
                        {"id", NewCid()}});
}

std::optional<WsCommand> HuobiSwap::DepthBuildWsCommand(bool sub, const Symbol& symbol) {
  auto info = FindSymbol(symbol);
  if (!info) return std::nullopt;
  return WsCommand(
      nlohmann::json{{sub ? "sub" : "unsub", "market." + info->ContractCode + ".depth.step0"}, {"id", NewCid()}});
}

// --- the wallet ---

Error HuobiSwap::StartWallet(const ValueMap& options) {
  keys_.Set(base::Keys{options.GetString("apikey"), options.GetString("apisec"), ""});
  Infof("HuobiSwap(%v) wallet start by apikey %v", String(), keys_.KeyPrefix());
  base::Keys keys = keys_.Get();
  const std::string notify = StreamAddress(Conf.BaseURL, Conf.NotifyWs);
  httpBuilder_.Init(keys.apikey, keys.secret, HostOf(Conf.BaseURL));
  wsBuilder_.InitSwap(keys.apikey, keys.secret, HostOf(notify), PathOf(notify));
  auto keeper = base::NewStreamKeeper<SwapNotifyValue>(
      {.url = notify, .owner_type = "HuobiSwap-Wallet"},
      [this](std::string_view, SwapNotifyValue& message) {
        return OnWalletMessage(message.Text, message.Value);
      });
  keeper->Owner = base().Owner();
  keeper->ConnDelay = ReconnectDelay;
  std::weak_ptr<WsKeepper> weak = keeper;
  streams_.WatchAccount(*keeper, [this, weak]() -> Error {
    auto self = weak.lock();
    if (!self) return Error::New("wallet stream is stopped");
    if (Error err = Authenticate(*self, wsBuilder_.BuildSwap(Now()), AuthAnswer)) return err;
    bool first = true;
    for (const std::string* topic : {&Conf.BalanceSub, &Conf.PositionSub, &Conf.OrderSub}) {
      if (!first) std::this_thread::sleep_for(SubsPause);
      first = false;
      (void)self->Send(WsCommand(nlohmann::json{{"op", "sub"}, {"topic", *topic}, {"cid", NewCid()}}));
    }
    return Error();
  });
  base().SetupWallet(this, keeper);
  if (Error err = base().SyncServerTime(5)) return Errorf("sync server time fail with %v", err);
  return {};
}

Result<Json> HuobiSwap::Post(const std::string& path, const Json& body,
                             logging::FormatWithLocation fail_line, std::string content_type) {
  std::string text = body.dump();
  auto reply = priv_.Call({.request = {.method = "POST",
                                       .path = path,
                                       .body = text,
                                       .content_type = std::move(content_type)},
                           .fail_line = fail_line,
                           .texts = {{"request", {text}}}});
  if (!reply.ok()) return reply.err();
  return std::move(reply->doc);
}

Result<Time> HuobiSwap::LoadServerTime() {
  auto doc = PublicGet("/api/v1/timestamp");
  if (!doc.ok()) return doc.err();
  int64_t ms = Int(*doc, "ts");
  if (ms <= 0) return Error::New(doc->dump());
  return FromUnixMilli(ms);
}

Result<AccountInfo> HuobiSwap::LoadAccountInfoCall() { return ErrNotSupported; }

Result<BalancePtr> HuobiSwap::AsBalance(const Json& entry) const {
  auto b = std::make_shared<Balance>();
  b->Asset = Str(entry, Conf.Exchange == "hb-uc" ? "margin_asset" : "symbol");
  b->Free = Dec(entry, "withdraw_available");
  b->Locked = Dec(entry, "margin_frozen");
  b->Volume = Dec(entry, "margin_balance");
  b->Raw = entry;
  return BalancePtr(std::move(b));
}

// A long and a short position of one contract are two holdings: the
// position names the side, so neither overwrites the other.
HoldingPtr HuobiSwap::AsHolding(const Json& entry) const {
  auto h = std::make_shared<Holding>();
  h->Symbol = Symbol(Conf.Exchange, UnifiedSwapSymbol(Str(entry, "contract_code")));
  std::string direction = Str(entry, "direction");
  h->Position = direction == "buy" ? "LONG" : direction == "sell" ? "SHORT" : "BOTH";
  h->Lever = Int(entry, "lever_rate");
  h->Upl = Dec(entry, "profit_unreal");
  Decimal volume = Dec(entry, "volume");
  h->Amount = direction == "buy" ? volume : direction == "sell" ? Decimal() - volume : Decimal();
  h->Raw = entry;
  return h;
}

Result<base::BalanceMap> HuobiSwap::ListBalanceCall() {
  auto reply = rest_.Call({.request = {.method = "POST",
                                       .path = Conf.AccountInfo,
                                       .body = "{}",
                                       .content_type = "application/json;charset=utf-8"},
                           .fail_line = "HuobiSwap(%v) list balance fail with %v\n response:%v"});
  if (!reply.ok()) return reply.err();
  if (Str(reply->doc, "status") != "ok") return Errorf("balance resut is %v", reply->doc.dump());
  base::BalanceMap balances;
  auto data = reply->doc.find("data");
  if (data == reply->doc.end() || !data->is_array()) return balances;
  for (const Json& entry : *data) {
    if (Dec(entry, "margin_balance").IsZero()) continue;
    auto b = AsBalance(entry);
    if (b.ok()) balances[(*b)->Asset] = *b;
  }
  return balances;
}

Result<base::HoldingMap> HuobiSwap::ListHoldingCall() {
  auto reply = rest_.Call({.request = {.method = "POST",
                                       .path = Conf.PositionInfo,
                                       .body = "{}",
                                       .content_type = "application/json;charset=utf-8"},
                           .fail_line = "HuobiSwap(%v) list holding fail with %v\n response:%v"});
  if (!reply.ok()) return reply.err();
  if (Str(reply->doc, "status") != "ok") return Errorf("position resut is %v", reply->doc.dump());
  base::HoldingMap holdings;
  auto data = reply->doc.find("data");
  if (data == reply->doc.end() || !data->is_array()) return holdings;
  for (const Json& entry : *data) {
    HoldingPtr h = AsHolding(entry);
    holdings[base::UniqueHoldingKey(h->Position, h->Symbol)] = std::move(h);
  }
  return holdings;
}

void HuobiSwap::RememberClient(const std::string& text) {
  if (!Digits(text)) return;
  std::string number = Number(text);
  std::lock_guard<std::mutex> guard(clientLock_);
  if (clientIds_.insert_or_assign(number, text).second) clientOrder_.push_back(number);
  while (clientOrder_.size() > kClientIdsKept) {
    clientIds_.erase(clientOrder_.front());
    clientOrder_.pop_front();
  }
}

std::string HuobiSwap::ClientText(const std::string& number) const {
  std::lock_guard<std::mutex> guard(clientLock_);
  auto it = clientIds_.find(Number(number));
  return it == clientIds_.end() ? number : it->second;
}

Result<OrderResponsePtr> HuobiSwap::AsResponse(const Json& order) const {
  auto r = std::make_shared<OrderResponse>();
  r->Symbol = Symbol(Conf.Exchange, UnifiedSwapSymbol(Str(order, "contract_code")));
  std::string client = IDText(order, "client_order_id");
  r->ClientOrderID = ClientText(client.empty() ? "0" : client);
  r->OrderID = IDText(order, "order_id_str");
  if (r->OrderID.empty()) r->OrderID = IDText(order, "order_id");
  r->Quantity = Dec(order, "volume");
  r->Price = Dec(order, "price");
  r->ExecutedQty = Dec(order, "trade_volume");
  r->CumQuote = Dec(order, "trade_turnover");
  r->Lever = Int(order, "lever_rate");
  r->Offset = std::string(Str(order, "offset") == "open" ? OrderOffsetOpen : OrderOffsetClose);
  int64_t status = Int(order, "status");
  switch (status) {
    case 1:
    case 2:
    case 3:
    case 11:
      r->Status = std::string(OrderStatusPending);
      break;
    case 4:
      r->Status = std::string(OrderStatusPartial);
      break;
    case 5:
      r->Status = std::string(OrderStatusDonePart);
      break;
    case 6:
      r->Status = std::string(OrderStatusDoneFull);
      break;
    case 7:
    case 10:
      r->Status = std::string(OrderStatusCanceled);
      break;
    default:
      return Result<OrderResponsePtr>(r, Errorf("not supported status %v", status));
  }
  Error err;
  std::string type = Str(order, "order_price_type");
  for (const TypeName& t : kTypes) {
    if (t.huobi == type) r->Type = std::string(t.model);
  }
  if (r->Type.empty()) err = Errorf("not supported type %v", type);
  std::string direction = Str(order, "direction");
  if (direction == "buy") {
    r->Side = std::string(OrderSideBuy);
  } else if (direction == "sell") {
    r->Side = std::string(OrderSideSell);
  } else {
    err = Errorf("not supported direct %v", direction);
  }
  if (err) return Result<OrderResponsePtr>(r, err);
  return OrderResponsePtr(r);
}

Result<OrderResponsePtr> HuobiSwap::PlaceOrderCall(const OrderRequestPtr& request) {
  auto info = FindSymbol(request->Symbol);
  if (!info) return Errorf("symbol %v is not found", request->Symbol);
  std::string_view price_type;
  for (const TypeName& t : kTypes) {
    if (t.model == request->Type) price_type = t.huobi;
  }
  if (price_type.empty()) return Errorf("place type %v is not supported", request->Type);
  Json body = {{"order_price_type", price_type},
               {"direction", request->Side == OrderSideBuy ? "buy" : "sell"},
               {"client_order_id", request->ClientOrderID},
               {"contract_code", info->ContractCode},
               {"offset", request->Offset == OrderOffsetClose ? "close" : "open"},
               {"lever_rate", request->Lever},
               {"volume", request->Quantity.IntPart()}};
  if (request->Price.IsPositive()) body["price"] = request->Price.String();
  // Huobi keeps client order ids as numbers: an early event of this order
  // names it without its leading zeros.
  RememberClient(request->ClientOrderID);
  auto reply = Post(Conf.PlaceOrder, body,
                    "HuobiSwap(%v) place order fail with %v\n request:%v\n response:%v");
  if (!reply.ok()) return reply.err();
  Infof("HuobiSwap(%v) place order success with\n request:%v\n response:%v", String(), body.dump(),
        reply->dump());
  std::string order_id;
  if (auto data = reply->find("data"); data != reply->end() && data->is_object()) {
    order_id = IDText(*data, "order_id_str");
  }
  auto queried = QueryOrderCall(request->Symbol, request->ClientOrderID, order_id, true);
  if (queried.ok()) return queried;
  // Huobi took the order: it stands with the placement's own answer, so its
  // stream events still find it, rather than being told as failed.
  Warnf("HuobiSwap(%v) place order %v query fail with %v", String(), request->ClientOrderID,
        queried.err());
  auto r = std::make_shared<OrderResponse>();
  r->Symbol = request->Symbol;
  r->ClientOrderID = request->ClientOrderID;
  r->OrderID = order_id;
  r->Type = request->Type;
  r->Side = std::string(request->Side == OrderSideBuy ? OrderSideBuy : OrderSideSell);
  r->Price = request->Price;
  r->Quantity = Decimal(request->Quantity.IntPart());
  r->Lever = request->Lever;
  r->Offset = std::string(request->Offset == OrderOffsetClose ? OrderOffsetClose : OrderOffsetOpen);
  r->Status = std::string(OrderStatusPending);
  r->Raw = *reply;
  return OrderResponsePtr(std::move(r));
}

Result<OrderResponsePtr> HuobiSwap::CancelOrderCall(const Symbol& symbol,
                                                    const std::string& client_order_id,
                                                    const std::string& order_id) {
  if (order_id.empty()) return Error::New("orderID is empty");
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  Json body = {{"order_id", order_id}, {"contract_code", info->ContractCode}};
  auto reply = Post(Conf.CancelOrder, body,
                    "HuobiSwap(%v) cancel order fail with %v\n request:%v\n response:%v");
  if (!reply.ok()) return reply.err();
  Infof("HuobiSwap(%v) cancel order success with\n request:%v\n response:%v", String(), body.dump(),
        reply->dump());
  return QueryOrderCall(symbol, client_order_id, order_id, true);
}

Result<std::vector<std::string>> HuobiSwap::CancelAllOrderCall() {
  auto reply = Post(Conf.CancelOrderAll, Json::object(),
                    "HuobiSwap(%v) cancel all order fail with %v\n request:%v\n response:%v");
  if (!reply.ok()) return reply.err();
  std::vector<std::string> ids;
  std::string successes;
  if (auto data = reply->find("data"); data != reply->end() && data->is_object()) {
    successes = Str(*data, "successes");
  }
  if (successes.empty()) return ids;
  for (std::string_view id : Split(successes, ',')) ids.emplace_back(id);
  return ids;
}

// By the exchange's order id, or without one by the client order id (a
// placement whose answer was lost), sent as placed: Huobi reads it as a
// number, and the answer's number is mapped back to the host's text. An
// order Huobi does not hold is an empty list or one of its "order doesn't
// exist" codes.
Result<OrderResponsePtr> HuobiSwap::QueryOrderCall(const Symbol& symbol,
                                                   const std::string& client_order_id,
                                                   const std::string& order_id, bool) {
  if (order_id.empty() && client_order_id.empty()) return Error::New("orderID is empty");
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  Json body = order_id.empty() ? Json{{"client_order_id", client_order_id}}
                               : Json{{"order_id", order_id}};
  body["contract_code"] = info->ContractCode;
  std::string text = body.dump();
  auto reply = priv_.Call({.request = {.method = "POST", .path = Conf.OrderInfo, .body = text},
                           .fail_line = "HuobiSwap(%v) query order fail with %v\n request:%v\n"
                                        " response:%v",
                           .texts = {{"request", {text}}}});
  if (!reply.ok()) {
    if (OrderAbsent(Int(reply->doc, "err_code"))) {
      return Error::Wrap(ErrNotFound, reply.err().Message());
    }
    return reply.err();
  }
  auto data = reply->doc.find("data");
  if (data == reply->doc.end() || !data->is_array() || data->empty()) {
    Warnf("HuobiSwap(%v) query order found none\n request:%v\n response:%v", String(), text,
          reply->text);
    return Error::Wrap(ErrNotFound, reply->text);
  }
  auto r = AsResponse(data->front());
  if (!r.ok()) return r;
  auto full = std::make_shared<OrderResponse>(**r);
  full->Raw = reply->doc;
  return OrderResponsePtr(std::move(full));
}

Result<std::vector<OrderResponsePtr>> HuobiSwap::ListOrderCall(const Symbol& symbol, bool open_only,
                                                               int limit) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  Result<Json> reply =
      open_only
          ? Post(Conf.OpenOrders,
                 Json{{"contract_code", info->ContractCode}, {"page_size", limit}},
                 "HuobiSwap(%v) list open order fail with %v\n request:%v\n response:%v")
          : Post(Conf.HisOrders,
                 Json{{"contract_code", info->ContractCode},
                      {"page_size", limit},
                      {"trade_type", 0},
                      {"type", 1},
                      {"status", "0"},
                      {"create_date", 90}},
                 "HuobiSwap(%v) list all order fail with %v\n response:%v");
  if (!reply.ok()) return reply.err();
  std::vector<OrderResponsePtr> orders;
  auto data = reply->find("data");
  if (data == reply->end() || !data->is_object()) return orders;
  auto list = data->find("orders");
  if (list == data->end() || !list->is_array()) return orders;
  for (const Json& item : *list) {
    auto r = AsResponse(item);
    if (!r.ok()) return Result<std::vector<OrderResponsePtr>>(orders, r.err());
    orders.push_back(*r);
  }
  return orders;
}

Error HuobiSwap::OnWalletMessage(const std::string& text, const Json& message) {
  Infof("HuobiSwap(%v) receive wallet message %v", String(), message.dump());
  std::string op = Str(message, "op");
  std::string topic = Str(message, "topic");
  if (op == "ping") {
    // Huobi closes a stream whose pings go unanswered: the pong carries the ping's time.
    auto keeper = base().WalletClient();
    Json ts = message.contains("ts") ? message["ts"] : Json(0);
    return keeper ? keeper->Send(WsCommand(nlohmann::json{{"op", "pong"}, {"ts", ts}})) : Error();
  }
  if (op == "auth") {
    // Awaited by the connect hook; a refusal there ends the connection.
    if (!message.contains("err-code") || Int(message, "err-code") != 0) {
      ErrorLogf("HuobiSwap(%v) wallet ws auth fail by %v", String(), message.dump());
    }
    return {};
  }
  if (op == "sub") {
    if (Int(message, "err-code") != 0) {
      Warnf("HuobiSwap(%v) wallet subscription %v fail with %v", String(), topic, message.dump());
    }
    return {};
  }
  if (op != "notify") return {};
  if (topic.starts_with("accounts")) {
    // Every entry is told, a margin balance of zero too, so the cache follows an emptied account.
    auto data = message.find("data");
    if (data == message.end() || !data->is_array()) return {};
    for (const Json& entry : *data) {
      if (auto b = AsBalance(entry); b.ok()) base().ReceiveBalance(*b);
    }
  } else if (topic.starts_with("positions")) {
    auto data = message.find("data");
    if (data == message.end() || !data->is_array()) return {};
    for (const Json& entry : *data) base().ReceiveHolding(AsHolding(entry));
  } else if (topic.starts_with("orders")) {
    auto r = AsResponse(message);
    if (!r.ok()) {
      Warnf("HuobiSwap(%v) receive order notify as order fail with err", String(), r.err());
      return {};
    }
    // An order placed elsewhere, or before a restart, is not the base's: it is skipped.
    if (Error err = base().ReceiveOrder(std::string(base::OrderEventOf((*r)->Status)), *r)) {
      Warnf("HuobiSwap(%v) receive order fail with %v, resp is %v", String(), err,
            Json(**r).dump());
    }
  }
  (void)text;
  return {};
}

}  // namespace exchange::huobi
