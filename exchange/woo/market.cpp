// Market data of the WOO connector: the symbol list, REST tickers and
// k-lines, and the three public streams (best bid and offer, k-lines, order
// book), each a keeper of its own at the application's stream address.
//
// A public stream carries, besides records, WOO's answers to commands
// (whose "data" is the topic as a text) and pings; answers are logged when
// they report a failure and skipped, pings answered: neither is a record, and
// neither is a reason to reconnect.
#include <array>
#include <utility>

#include "exchange/codec/json_reader.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "exchange/woo/messages.h"
#include "exchange/woo/woo.h"

namespace exchange::woo {
namespace {

constexpr std::array<std::pair<Duration, std::string_view>, 9> kIntervals = {{
    {Duration1MIN, "1m"},
    {Duration5MIN, "5m"},
    {Duration15MIN, "15m"},
    {Duration30MIN, "30m"},
    {Duration1Hour, "1h"},
    {Duration4Hour, "4h"},
    {Duration1Day, "1d"},
    {Duration1Week, "1w"},
    {Duration1Mon, "1mon"},
}};

// The canonical text of a decimal: its shortest exact form without trailing zeros.
std::string Canonical(const Decimal& d) {
  std::string text = d.String();
  if (text.find('.') == std::string::npos) return text;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

nlohmann::json Command(bool on, const std::string& topic) {
  return {{"id", NewUUID()}, {"topic", topic}, {"event", on ? "subscribe" : "unsubscribe"}};
}

Decimal Mid(const Decimal& ask, const Decimal& bid) { return (ask + bid).DivRound(Decimal(2), 16); }

}  // namespace

Result<std::map<std::string, SymbolInfoPtr>> Woo::SyncSymbol() {
  auto reply = rest_.Call({.request = {.path = Conf.ExchangeInfo}, .sign = false, .json = false});
  if (!reply.ok()) {
    ErrorLogf("Woo(%v) load sync symbol fail with %v\n request:%v\n response:%v", String(),
              reply.err(), Conf.ExchangeInfo, reply->text);
    return reply.err();
  }
  auto doc = ParseReply(reply->text);
  if (doc.ok() && !doc->is_object())
    doc = Errorf("json: symbol list is not an object: %v", reply->text);
  if (!doc.ok()) {
    ErrorLogf("Woo(%v) parse sync symbol fail with %v\n request:%v\n response:%v", String(),
              doc.err(), Conf.ExchangeInfo, reply->text);
    return doc.err();
  }
  std::map<std::string, SymbolInfoPtr> symbols;
  auto rows = doc->find("rows");
  const Json empty = Json::array();
  for (const Json& row : rows != doc->end() && rows->is_array() ? *rows : empty) {
    std::string name = Str(row, "symbol");
    if (!name.starts_with("SPOT_")) continue;
    size_t first = name.find('_'), second = name.find('_', first + 1);
    if (second == std::string::npos || name.find('_', second + 1) != std::string::npos) continue;
    auto info = std::make_shared<SymbolInfoImpl>();
    info->Symbol_ = name;
    info->Exchange = Conf.Exchange;
    info->BaseAsset = name.substr(first + 1, second - first - 1);
    info->QuoteAsset = name.substr(second + 1);
    info->ContractSize_ = Dec(row, "contractSize");
    info->CreatedTime = IDText(row, "created_time");
    info->UpdatedTime = IDText(row, "updated_time");
    info->QuoteMin = Dec(row, "quote_min");
    info->QuoteMax = Dec(row, "quote_max");
    info->QuoteTick = Dec(row, "quote_tick");
    info->BaseMin = Dec(row, "base_min");
    info->BaseMax = Dec(row, "base_max");
    info->BaseTick = Dec(row, "base_tick");
    info->MinNotional = Dec(row, "min_notional");
    info->PriceRange = Dec(row, "price_range");
    info->BasePrecision = DecimalPrecision(Canonical(info->BaseTick));
    info->QuotePrecision = DecimalPrecision(Canonical(info->QuoteTick));
    symbols[Conf.Exchange + "." + UnifiedName(name)] = std::move(info);
  }
  base().CacheSymbol(symbols);
  Infof("Woo(%v) sync %v symbol", String(), symbols.size());
  symbolSync_ = true;
  return symbols;
}

// ---- tickers ----

Result<TickerPtr> Woo::LoadTicker(const SymbolInfoImpl& info) {
  auto reply = rest_.Call(
      {.request = {.path = Conf.Orderbook + "/" + info.Symbol_, .params = {{"max_level", "1"}}},
       .fail_line = "Woo(%v) load ticker fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) {
    if (reply.err().Is(ErrNotSuccess)) return TickerPtr();
    return reply.err();
  }
  const Json& doc = reply->doc;
  auto t = std::make_shared<Ticker>();
  t->Symbol = Symbol(Conf.Exchange, UnifiedName(info.Symbol_));
  t->CreateTime = FromUnixMilli(Int(doc, "timestamp"));
  auto first = [&doc](const char* side) -> const Json* {
    auto it = doc.find(side);
    if (it == doc.end() || !it->is_array() || it->empty()) return nullptr;
    return &(*it)[0];
  };
  if (const Json* ask = first("asks")) {
    t->AskPrice = Dec(*ask, "price");
    t->AskQty = Dec(*ask, "quantity");
  }
  if (const Json* bid = first("bids")) {
    t->BidPrice = Dec(*bid, "price");
    t->BidQty = Dec(*bid, "quantity");
  }
  if (t->AskPrice.IsPositive() && t->BidPrice.IsPositive()) {
    t->ClosePrice = Mid(t->AskPrice, t->BidPrice);
  }
  return TickerPtr(t);
}

Result<TickerMap> Woo::TickerListLatest(std::span<const Symbol> symbols) {
  if (symbols.empty()) return ErrNotSupported;
  TickerMap tickers;
  for (const Symbol& symbol : symbols) {
    SymbolInfoPtr hold;
    const SymbolInfoImpl* info = FindSymbol(symbol, hold);
    if (!info) continue;
    auto ticker = LoadTicker(*info);
    if (!ticker.ok()) return Result<TickerMap>(std::move(tickers), ticker.err());
    if (*ticker) tickers[symbol.String()] = *ticker;
  }
  return tickers;
}

Error Woo::TickerSubscribe(bool on, const std::string& key, const Symbol& symbol) {
  SymbolInfoPtr hold;
  const SymbolInfoImpl* info = FindSymbol(symbol, hold);
  if (!info) return Errorf("symbol %v is not found", symbol);
  auto keeper = base().TickerClient();
  if (!keeper) return ErrNotSupported;
  // The unsubscription takes the subscription's place under the key, so a
  // reconnection repeats it rather than the subscription.
  keeper->Subscribe(key, Command(on, info->Symbol_ + "@bbo"));
  return {};
}

// ---- k-lines ----

std::string Woo::KLineInterval2String(Duration interval) {
  for (const auto& [d, text] : kIntervals) {
    if (d == interval) return std::string(text);
  }
  return IntervalString(interval);
}

Result<Duration> Woo::KLineString2Interval(std::string_view text) {
  for (const auto& [d, t] : kIntervals) {
    if (t == text) return d;
  }
  return StringInterval(text);
}

Result<std::vector<KLinePtr>> Woo::KLineList(const Symbol& symbol, Duration interval, int limit) {
  SymbolInfoPtr hold;
  const SymbolInfoImpl* info = FindSymbol(symbol, hold);
  if (!info) return Errorf("symbol %v is not found", symbol);
  auto reply = rest_.Call(
      {.request = {.path = Conf.KLine,
                   .params = {{"symbol", info->Symbol_},
                              {"type", KLineInterval2String(interval)},
                              {"limit", std::to_string(limit)}}},
       .fail_line = "Woo(%v) list kline fail with %v\n header:%v\n request:%v\n response:%v"});
  std::vector<KLinePtr> klines;
  if (!reply.ok()) {
    if (reply.err().Is(ErrNotSuccess)) return klines;
    return reply.err();
  }
  auto rows = reply->doc.find("rows");
  if (rows == reply->doc.end() || !rows->is_array()) return klines;
  for (const Json& row : *rows) {
    auto k = std::make_shared<KLine>();
    k->Symbol = Symbol(Conf.Exchange, UnifiedName(Str(row, "symbol")));
    auto parsed = KLineString2Interval(Str(row, "type"));
    if (!parsed.ok()) return Result<std::vector<KLinePtr>>(std::move(klines), parsed.err());
    k->Interval = *parsed;
    k->StartTime = FromUnixMilli(Int(row, "start_timestamp"));
    k->UpdateTime = FromUnixMilli(Int(row, "end_timestamp"));
    k->Open = Dec(row, "open");
    k->High = Dec(row, "high");
    k->Low = Dec(row, "low");
    k->Close = Dec(row, "close");
    k->Amount = Dec(row, "volume");
    k->Volume = Dec(row, "amount");
    if (k->Amount.IsPositive()) k->Average = k->Volume.DivRound(k->Amount, 16);
    klines.push_back(std::move(k));
  }
  return klines;
}

std::optional<WsCommand> Woo::KLineBuildWsCommand(bool sub, const Symbol& symbol,
                                                  Duration interval) {
  SymbolInfoPtr hold;
  const SymbolInfoImpl* info = FindSymbol(symbol, hold);
  if (!info) return std::nullopt;
  return WsCommand(Command(sub, info->Symbol_ + "@kline_" + KLineInterval2String(interval)));
}

// ---- depth ----

std::optional<WsCommand> Woo::DepthBuildWsCommand(bool sub, const Symbol& symbol) {
  SymbolInfoPtr hold;
  const SymbolInfoImpl* info = FindSymbol(symbol, hold);
  if (!info) return std::nullopt;
  return WsCommand(Command(sub, info->Symbol_ + "@orderbook"));
}

// ---- the public streams ----

base::KeeperSettings Woo::MarketKeeper(const char* owner_type) const {
  return {.url = Conf.MarketWs + "/" + AppID(),
          .owner_type = owner_type,
          .ping_delay = PingDelay,
          .ping_data = WsCommand(nlohmann::json{{"event", "ping"}}),
          .timeout = StreamTimeout};
}

std::shared_ptr<WsKeepper> Woo::NewTickerKeeper() {
  auto keeper = base::NewStreamKeeper<TickerEventValue>(
      MarketKeeper("Woo-Ticker"),
      [this](std::string_view, TickerEventValue& event) { return OnTicker(event); });
  keeper->ConnDelay = ReconnectDelay;
  return keeper;
}

std::shared_ptr<WsKeepper> Woo::NewKLineKeeper() {
  auto keeper = base::NewStreamKeeper<KLineEventValue>(
      MarketKeeper("Woo-KLine"),
      [this](std::string_view, KLineEventValue& event) { return OnKLine(event); });
  keeper->ConnDelay = ReconnectDelay;
  return keeper;
}

std::shared_ptr<WsKeepper> Woo::NewDepthKeeper() {
  auto keeper = base::NewStreamKeeper<DepthEventValue>(
      MarketKeeper("Woo-Depth"),
      [this](std::string_view, DepthEventValue& event) { return OnDepth(event); });
  keeper->ConnDelay = ReconnectDelay;
  return keeper;
}

Error Woo::Pong(WsKeepper* keeper) {
  if (!keeper) return {};
  return keeper->Send(WsCommand(
      nlohmann::json{{"event", "pong"}, {"ts", UnixMilli(std::chrono::system_clock::now())}}));
}

void Woo::OnCommandAnswer(const char* stream, std::string_view id, std::string_view topic,
                          bool success, std::string_view message) {
  if (success) {
    Debugf("Woo(%v) %v command %v answered for %v", String(), stream, id, topic);
    return;
  }
  ErrorLogf("Woo(%v) %v command %v refused with %v", String(), stream, id, message);
}

// The three handlers share one shape: a ping is answered, an answer to a
// command or a pong passed over, and a record handed to the base.
Error Woo::OnTicker(TickerEventValue& event) {
  const StreamHead& h = event.Head;
  if (h.Event == "ping") return Pong(base().TickerClient().get());
  if (h.Control()) {
    if (!h.Event.empty() && h.Event != "pong") {
      OnCommandAnswer("ticker", h.ID, h.DataText, h.Success, h.ErrorMsg);
    }
    return {};
  }
  Ticker& t = *event.Data;
  t.Symbol = Symbol(Conf.Exchange, UnifiedName(event.Symbol));
  t.ClosePrice = Mid(t.AskPrice, t.BidPrice);
  t.CreateTime = FromUnixMilli(h.Ts);
  return streams_.ReceiveTicker(event.Data);
}

Error Woo::OnKLine(KLineEventValue& event) {
  const StreamHead& h = event.Head;
  if (h.Event == "ping") return Pong(base().KLineClient().get());
  if (h.Control()) {
    if (!h.Event.empty() && h.Event != "pong") {
      OnCommandAnswer("kline", h.ID, h.DataText, h.Success, h.ErrorMsg);
    }
    return {};
  }
  KLine& k = *event.Data;
  k.Symbol = Symbol(Conf.Exchange, UnifiedName(event.Symbol));
  auto interval = KLineString2Interval(event.Type);
  if (!interval.ok()) {
    // Another connection would bring the same record: it is skipped.
    Warnf("Woo(%v) receive %v kline fail with %v", base().String(), k.Symbol, interval.err());
    return {};
  }
  k.Interval = *interval;
  if (k.Amount.IsPositive()) k.Average = k.Volume.DivRound(k.Amount, 16);
  Error err = base().ReceiveKLine(event.Data);
  if (err.Is(base::ErrKLineCacheMissing)) return {};  // its cache was just stopped
  if (err) Warnf("Woo(%v) receive %v kline fail with %v", base().String(), k.Symbol, err);
  return err;
}

Error Woo::OnDepth(DepthEventValue& event) {
  const StreamHead& h = event.Head;
  if (h.Event == "ping") return Pong(base().DepthClient().get());
  if (h.Control()) {
    if (!h.Event.empty() && h.Event != "pong") {
      OnCommandAnswer("depth", h.ID, h.DataText, h.Success, h.ErrorMsg);
    }
    return {};
  }
  Depth& d = *event.Data;
  d.Symbol = Symbol(Conf.Exchange, UnifiedName(event.Symbol));
  Error err = base().ReceiveDepth(event.Data);
  if (err.Is(base::ErrDepthCacheMissing)) return {};  // its cache was just stopped
  if (err) Warnf("Woo(%v) depth %v kline fail with %v", base().String(), d.Symbol, err);
  return err;
}

}  // namespace exchange::woo
