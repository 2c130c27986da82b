// Market data of the OKEx connector: the REST tickers and candles, the
// "tickers" and "books5" channels of the public stream and the candle
// channels of the business stream.
#include <array>
#include <utility>

#include "exchange/codec/json_reader.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "exchange/okex/messages.h"
#include "exchange/okex/okex.h"

namespace exchange::okex {
namespace {

constexpr std::array<std::pair<Duration, std::string_view>, 10> kIntervals = {{
    {Duration1MIN, "1m"},
    {Duration3MIN, "3m"},
    {Duration5MIN, "5m"},
    {Duration15MIN, "15m"},
    {Duration30MIN, "30m"},
    {Duration1Hour, "1H"},
    {Duration4Hour, "4H"},
    {Duration1Day, "1D"},
    {Duration1Week, "1W"},
    {Duration1Mon, "1M"},
}};

nlohmann::json Command(bool sub, std::string_view channel, const std::string& inst_id) {
  return {{"op", sub ? "subscribe" : "unsubscribe"},
          {"args", {{{"channel", channel}, {"instId", inst_id}}}}};
}

// An item of the tickers list, the same shape as the stream's.
Result<TickerPtr> ReadTicker(const Json& item, const std::string& exchange) {
  auto t = std::make_shared<Ticker>();
  struct Field {
    const char* name;
    Decimal* out;
  };
  for (const Field& f :
       {Field{"bidPx", &t->BidPrice}, Field{"bidSz", &t->BidQty}, Field{"askPx", &t->AskPrice},
        Field{"askSz", &t->AskQty}, Field{"last", &t->ClosePrice}}) {
    auto it = item.find(f.name);
    if (it == item.end() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
      continue;
    }
    std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    auto d = Decimal::Parse(text);
    if (!d.ok()) return Errorf("%v: %v", f.name, d.err());
    *f.out = *d;
  }
  t->Symbol = Symbol(exchange, UnifiedSymbol(Str(item, "instId")));
  t->CreateTime = FromUnixMilli(Int(item, "ts"));
  return TickerPtr(std::move(t));
}

}  // namespace

base::KeeperSettings OKEx::StreamKeeper(const std::string& url, const char* kind) const {
  return {.url = url,
          .owner_type = std::string("OKEx-") + kind,
          .ping_delay = PingDelay,
          .ping_data = WsCommand("ping"),
          .timeout = StreamTimeout};
}

std::shared_ptr<WsKeepper> OKEx::NewTickerKeeper() {
  auto keeper = base::NewStreamKeeper<TickerEventValue>(
      StreamKeeper(Conf.MarketWs, "Ticker"),
      [this](std::string_view, TickerEventValue& event) { return OnTicker(event); });
  keeper->ConnDelay = ReconnectDelay;
  return keeper;
}

std::shared_ptr<WsKeepper> OKEx::NewKLineKeeper() {
  auto keeper = base::NewStreamKeeper<KLineEventValue>(
      StreamKeeper(Conf.KLineStream(), "KLine"),
      [this](std::string_view raw, KLineEventValue& event) { return OnKLine(raw, event); });
  keeper->ConnDelay = ReconnectDelay;
  return keeper;
}

std::shared_ptr<WsKeepper> OKEx::NewDepthKeeper() {
  auto keeper = base::NewStreamKeeper<DepthEventValue>(
      StreamKeeper(Conf.MarketWs, "Depth"),
      [this](std::string_view, DepthEventValue& event) { return OnDepth(event); });
  keeper->ConnDelay = ReconnectDelay;
  return keeper;
}

Result<TickerMap> OKEx::TickerListLatest(std::span<const Symbol>) {
  auto doc = PublicGet(Conf.Ticker + "?instType=" + InstType(),
                       "OKEx(%v) list ticker fail with %v\n request:%v\n response:%v",
                       "OKEx(%v) parse ticker fail with %v\n request:%v\n response:%v");
  if (!doc.ok()) return doc.err();
  TickerMap tickers;
  auto data = doc->find("data");
  if (!doc->is_object() || data == doc->end() || !data->is_array()) return tickers;
  for (const Json& item : *data) {
    auto t = ReadTicker(item, Conf.Exchange);
    if (!t.ok()) {
      Warnf("OKEx(%v) ticker %v receive fail with %v", String(), Str(item, "instId"), t.err());
      continue;
    }
    tickers.emplace((*t)->Symbol.String(), *t);
  }
  return tickers;
}

Error OKEx::TickerSubscribe(bool on, const std::string& key, const Symbol& symbol) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  auto keeper = base().TickerClient();
  if (!keeper) return ErrNotSupported;
  // An unsubscription is sent once and forgotten: a reconnection then
  // subscribes only what is still wanted.
  if (on) {
    keeper->Subscribe(key, Command(true, "tickers", info->InstID));
  } else {
    keeper->UnSubscribe(key, Command(false, "tickers", info->InstID));
  }
  return {};
}

Error OKEx::OnTicker(TickerEventValue& event) {
  for (TickerEventValue::Item& item : event.Items) {
    if (item.Err) {
      Warnf("OKEx(%v) ticker %v receive fail with %v", String(), item.InstID, item.Err);
      continue;
    }
    item.Data->Symbol = Symbol(Conf.Exchange, UnifiedSymbol(item.InstID));
    if (Error err = streams_.ReceiveTicker(item.Data, item.InstID)) return err;
  }
  if (event.Head.Event == "error") {
    Warnf("OKEx(%v) ticker stream error %v %v", String(), event.Head.Code, event.Head.Msg);
  }
  return {};
}

std::string OKEx::KLineInterval2String(Duration interval) {
  for (const auto& [d, text] : kIntervals) {
    if (d == interval) return std::string(text);
  }
  return IntervalString(interval);
}

Result<Duration> OKEx::KLineString2Interval(std::string_view text) {
  for (const auto& [d, t] : kIntervals) {
    if (t == text) return d;
  }
  return StringInterval(text);
}

namespace {

KLinePtr RowAsKLine(const Symbol& symbol, Duration interval, const std::vector<Decimal>& row) {
  auto k = std::make_shared<KLine>();
  k->Symbol = symbol;
  k->Interval = interval;
  k->StartTime = k->UpdateTime = FromUnixMilli(row[0].IntPart());
  k->Open = row[1];
  k->High = row[2];
  k->Low = row[3];
  k->Close = row[4];
  if (row.size() > 6) {
    k->Amount = row[5];
    k->Volume = row[6];
  }
  return k;
}

}  // namespace

Result<std::vector<KLinePtr>> OKEx::KLineList(const Symbol& symbol, Duration interval, int) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  auto doc = PublicGet(logging::Sprintf("%v?instId=%v&bar=%v", Conf.KLine, info->InstID,
                                        KLineInterval2String(interval)),
                       "OKEx(%v) list kline fail with %v\n request:%v\n response:%v",
                       "OKEx(%v) parse kline fail with %v\n request:%v\n response:%v");
  if (!doc.ok()) return doc.err();
  std::vector<KLinePtr> klines;
  auto data = doc->find("data");
  if (!doc->is_object() || data == doc->end() || !data->is_array()) return klines;
  const Symbol named(Conf.Exchange, UnifiedSymbol(info->InstID));
  for (const Json& row : *data) {
    if (!row.is_array() || row.size() <= 4) continue;
    std::vector<Decimal> values;
    values.reserve(row.size());
    for (const Json& v : row) values.push_back(Dec(v));
    klines.push_back(RowAsKLine(named, interval, values));
  }
  return klines;
}

std::optional<WsCommand> OKEx::KLineBuildWsCommand(bool sub, const Symbol& symbol,
                                                   Duration interval) {
  auto info = FindSymbol(symbol);
  if (!info) return std::nullopt;
  return WsCommand(Command(sub, "candle" + KLineInterval2String(interval), info->InstID));
}

Error OKEx::OnKLine(std::string_view raw, KLineEventValue& event) {
  if (event.Head.Pong || event.Head.Event == "subscribe" || event.Head.Event == "unsubscribe") {
    return {};
  }
  std::string_view channel = event.Head.Channel;
  std::string_view text = channel.starts_with("candle") ? channel.substr(6) : channel;
  auto interval = KLineString2Interval(text);
  if (event.Row.size() > 6 && !event.Head.InstID.empty() && !text.empty() && interval.ok()) {
    const Symbol symbol(Conf.Exchange, UnifiedSymbol(event.Head.InstID));
    Error err = base().ReceiveKLine(RowAsKLine(symbol, *interval, event.Row));
    if (err.Is(base::ErrKLineCacheMissing)) return {};  // its cache was just stopped
    if (err) Warnf("OKEx(%v) receive %v kline fail with %v", base().String(), symbol, err);
    return err;
  }
  Warnf("OKEx(%v) receive invalid kline data by %v", String(), raw);
  return {};
}

std::optional<WsCommand> OKEx::DepthBuildWsCommand(bool sub, const Symbol& symbol) {
  auto info = FindSymbol(symbol);
  if (!info) return std::nullopt;
  return WsCommand(Command(sub, "books5", info->InstID));
}

Error OKEx::OnDepth(DepthEventValue& event) {
  if (!event.Head.HasData || event.Head.InstID.empty()) {
    if (event.Head.Event == "error") {
      Warnf("OKEx(%v) depth stream error %v %v", String(), event.Head.Code, event.Head.Msg);
    }
    return {};
  }
  event.Data->Symbol = Symbol(Conf.Exchange, UnifiedSymbol(event.Head.InstID));
  Error err = base().ReceiveDepth(event.Data);
  if (err.Is(base::ErrDepthCacheMissing)) return {};  // its cache was just stopped
  if (err) Warnf("OKEx(%v) depth %v kline fail with %v", base().String(), event.Head.InstID, err);
  return err;
}

}  // namespace exchange::okex
