// Market data of the Gate connector: the REST tickers (from the order book)
// and candles, and the public stream's tickers, best bid and offer, candles
// and order books.
//
// A ticker needs both of a market's ticker channels: the last trade price
// comes from "tickers" and is kept per market, the best bid and offer from
// "book_ticker", which makes the record. The two subscriptions are filed
// under keys of their own, so a reconnection replays both.
#include <array>
#include <utility>

#include "exchange/codec/json_reader.h"
#include "exchange/gate/gate.h"
#include "exchange/gate/messages.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::gate {
namespace {

constexpr std::array<std::pair<Duration, std::string_view>, 8> kIntervals = {{
    {Duration1MIN, "1m"},
    {Duration5MIN, "5m"},
    {Duration15MIN, "15m"},
    {Duration30MIN, "30m"},
    {Duration1Hour, "1h"},
    {Duration4Hour, "4h"},
    {Duration1Day, "1d"},
    {Duration1Week, "7d"},
}};

// The key of a ticker's last-price subscription beside its book-ticker one.
std::string LastKey(const std::string& key) { return key + "#last"; }

// A candle of the stream or of the futures REST answer; interval and symbol
// come from "n" when it is not empty.
Result<KLinePtr> AsKLine(Gate& gate, const KLineItem& item) {
  auto k = std::make_shared<KLine>();
  k->StartTime = k->UpdateTime = FromUnixMilli(item.T * 1000);
  k->Volume = item.V;
  k->Close = item.C;
  k->High = item.H;
  k->Low = item.L;
  k->Open = item.O;
  if (item.N.empty()) return KLinePtr(std::move(k));
  size_t cut = item.N.find('_');
  if (cut == std::string_view::npos) return Errorf("invalid n %v", item.N);
  auto interval = gate.KLineString2Interval(item.N.substr(0, cut));
  if (!interval.ok()) return interval.err();
  k->Interval = *interval;
  k->Symbol = Symbol(gate.Conf.Exchange, UnifiedSymbol(item.N.substr(cut + 1)));
  return KLinePtr(std::move(k));
}

}  // namespace

// --- keepers ---

base::KeeperSettings Gate::StreamKeeper(const std::string& url, const char* kind) const {
  return {.url = url,
          .owner_type = std::string("Gate-") + kind,
          .ping_delay = PingDelay,
          .ping_data = WsCommand("PING"),
          .timeout = StreamTimeout};
}

std::shared_ptr<WsKeepper> Gate::NewTickerKeeper() {
  auto keeper = base::NewStreamKeeper<TickerEventValue>(
      StreamKeeper(Conf.MarketWs, "Ticker"),
      [this](std::string_view raw, TickerEventValue& event) { return tickerMessage(raw, event); });
  keeper->ConnDelay = ReconnectDelay;
  return keeper;
}

std::shared_ptr<WsKeepper> Gate::NewKLineKeeper() {
  auto keeper = base::NewStreamKeeper<KLineEventValue>(
      StreamKeeper(Conf.MarketWs, "KLine"),
      [this](std::string_view raw, KLineEventValue& event) { return klineMessage(raw, event); });
  keeper->ConnDelay = ReconnectDelay;
  return keeper;
}

std::shared_ptr<WsKeepper> Gate::NewDepthKeeper() {
  auto keeper = base::NewStreamKeeper<DepthEventValue>(
      StreamKeeper(Conf.MarketWs, "Depth"),
      [this](std::string_view raw, DepthEventValue& event) { return depthMessage(raw, event); });
  keeper->ConnDelay = ReconnectDelay;
  return keeper;
}

nlohmann::json Gate::Command(bool sub, std::string_view channel,
                             std::vector<std::string> payload) const {
  return {{"time", UnixMilli(Now())},
          {"channel", Channel(channel)},
          {"event", sub ? "subscribe" : "unsubscribe"},
          {"payload", std::move(payload)}};
}

Error Gate::HeadError(std::string_view error_json, const char* what, std::string_view raw) {
  Warnf("Gate(%v) %v notify receive fail with %v", String(), what, raw);
  return Error::New(std::string(error_json));
}

// --- tickers ---

Result<TickerPtr> Gate::LoadTicker(const SymbolInfoImpl& info) {
  std::string target = logging::Sprintf(Spot() ? "%v?currency_pair=%v" : "%v?contract=%v",
                                        Conf.Ticker, info.ID);
  base::RestCall call{.request = {.path = target}, .sign = false, .json = false};
  auto reply = rest_.Call(std::move(call));
  if (!reply.ok()) {
    ErrorLogf("Gate(%v) load ticker fail with %v\n request:%v\n response:%v", String(), reply.err(),
              target, reply->text);
    return reply.err();
  }
  auto doc = ParseReply(reply->text);
  if (doc.ok() && !doc->is_object()) doc = Errorf("json: order book is not an object: %v", reply->text);
  if (!doc.ok()) {
    ErrorLogf("Gate(%v) parse ticker fail with %v\n request:%v\n response:%v", String(), doc.err(),
              target, reply->text);
    return doc.err();
  }
  auto t = std::make_shared<Ticker>();
  t->Symbol = Symbol(Conf.Exchange, UnifiedSymbol(info.ID));
  // The best level of a side: [price, amount] for spot, {"p", "s"} for futures.
  auto best = [&](const char* side, Decimal& price, Decimal& qty) {
    auto levels = doc->find(side);
    if (levels == doc->end() || !levels->is_array() || levels->empty()) return;
    const Json& level = levels->front();
    if (level.is_array()) {
      if (level.size() < 2) return;
      price = Dec(level[0]);
      qty = Dec(level[1]);
    } else {
      price = Dec(level, "p");
      qty = Dec(level, "s");
    }
  };
  best("asks", t->AskPrice, t->AskQty);
  best("bids", t->BidPrice, t->BidQty);
  if (t->AskPrice.IsPositive() && t->BidPrice.IsPositive()) {
    t->ClosePrice = (t->AskPrice + t->BidPrice).DivRound(Decimal(2), 16);
  }
  // Spot gives milliseconds; futures give seconds with a fraction.
  Decimal when = Dec(*doc, "t");
  if (when.IsZero()) when = Dec(*doc, "update");
  if (!Spot() && !doc->contains("t")) when = when * Decimal(1000);
  t->CreateTime = FromUnixMilli(when.IntPart());
  return TickerPtr(std::move(t));
}

Result<TickerMap> Gate::TickerListLatest(std::span<const Symbol> symbols) {
  if (symbols.empty()) return ErrNotSupported;
  TickerMap tickers;
  for (const Symbol& symbol : symbols) {
    auto info = FindSymbol(symbol);
    if (!info) continue;
    auto t = LoadTicker(*info);
    if (!t.ok()) return Result<TickerMap>(std::move(tickers), t.err());
    tickers[symbol.String()] = *t;
  }
  return tickers;
}

Error Gate::TickerSubscribe(bool on, const std::string& key, const Symbol& symbol) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  auto keeper = base().TickerClient();
  if (!keeper) return ErrNotSupported;
  auto off = [&] {
    keeper->UnSubscribe(LastKey(key), Command(false, "tickers", {info->ID}));
    keeper->UnSubscribe(key, Command(false, "book_ticker", {info->ID}));
  };
  if (!on) {
    off();
    return {};
  }
  struct Step {
    std::string key;
    const char* channel;
  };
  for (const Step& step : {Step{LastKey(key), "tickers"}, Step{key, "book_ticker"}}) {
    keeper->Subscribe(step.key, Command(true, step.channel, {info->ID}));
    if (!tickerWait_.Take(TickerWaitTimeout)) {
      // A market that never streams gets no cache.
      off();
      return Errorf("subscribe %v %v is not answered in %v", Channel(step.channel), info->ID,
                    TickerWaitTimeout);
    }
  }
  return {};
}

Error Gate::tickerMessage(std::string_view raw, TickerEventValue& event) {
  const StreamHead& head = event.Head;
  if (head.Err) {
    Warnf("Gate(%v) parse ticker fail with %v, data is %v", String(), head.Err, raw);
    return head.Err;
  }
  if (!head.Error.empty()) {
    // A refused command is answered with its error; waiting for its
    // acknowledgement fails in time, and reconnecting would send it again.
    if (head.Event == "subscribe" || head.Event == "unsubscribe") {
      Warnf("Gate(%v) ticker notify receive fail with %v", String(), raw);
      return {};
    }
    return HeadError(head.Error, "ticker", raw);
  }
  if (head.Event == "subscribe") {
    tickerWait_.TryPut(1);
    return {};
  }
  if (head.Event == "unsubscribe" || !head.HasResult) return {};
  const std::string_view channel = head.Channel;
  if (channel == "spot.tickers" || channel == "futures.tickers") {
    std::unique_lock<std::shared_mutex> guard(tickerLock_);
    for (const TickerEventValue::Last& last : event.Lasts) {
      auto it = tickerLast_.find(last.Name);
      if (it == tickerLast_.end()) {
        tickerLast_.emplace(std::string(last.Name), last.Price);
      } else {
        it->second = last.Price;
      }
    }
    return {};
  }
  if (channel != "spot.book_ticker" && channel != "futures.book_ticker") return {};
  Ticker& t = *event.Book;
  {
    std::shared_lock<std::shared_mutex> guard(tickerLock_);
    auto it = tickerLast_.find(event.BookName);
    if (it == tickerLast_.end() || !it->second.IsPositive()) return {};
    t.ClosePrice = it->second;
  }
  t.Symbol = Symbol(Conf.Exchange, UnifiedSymbol(event.BookName));
  Error err = streams_.ReceiveTicker(event.Book);
  if (err) Warnf("Gate(%v) parse ticker fail with %v, data is %v", String(), err, raw);
  return err;
}

// --- candles ---

std::string Gate::KLineInterval2String(Duration interval) {
  for (const auto& [d, text] : kIntervals) {
    if (d == interval) return std::string(text);
  }
  return IntervalString(interval);
}

Result<Duration> Gate::KLineString2Interval(std::string_view text) {
  for (const auto& [d, t] : kIntervals) {
    if (t == text) return d;
  }
  return StringInterval(text);
}

Result<std::vector<KLinePtr>> Gate::KLineList(const Symbol& symbol, Duration interval, int limit) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not exists", symbol);
  if (limit > 1000) limit = 1000;
  const std::string text = KLineInterval2String(interval);
  std::string target =
      Spot() ? logging::Sprintf("%v?currency_pair=%v&interval=%v&limit=%v", Conf.KLine, info->ID,
                                text, limit)
             : logging::Sprintf("%v?contract=%v&interval=%v&limit=%v", Conf.KLine, info->ID, text,
                                limit + 1);
  base::RestCall call{.request = {.path = target}, .sign = false, .json = false};
  auto reply = rest_.Call(std::move(call));
  if (!reply.ok()) {
    ErrorLogf("Gate(%v) list kline fail with %v\n request:%v\n response:%v", String(), reply.err(),
              target, reply->text);
    return reply.err();
  }
  auto doc = ParseReply(reply->text);
  if (doc.ok() && !doc->is_array()) doc = Errorf("json: candles are not a list: %v", reply->text);
  if (!doc.ok()) {
    ErrorLogf("Gate(%v) parse kline fail with %v\n request:%v\n response:%v", String(), doc.err(),
              target, reply->text);
    return doc.err();
  }
  std::vector<KLinePtr> klines;
  klines.reserve(doc->size());
  for (auto row = doc->rbegin(); row != doc->rend(); ++row) {
    std::shared_ptr<KLine> k;
    if (Spot()) {
      // [time, volume, close, high, low, open, ...]; later columns (the base
      // volume, and whether the window is closed as "true"/"false") are skipped.
      if (!row->is_array() || row->size() < 6) continue;
      const Json& r = *row;
      k = std::make_shared<KLine>();
      k->StartTime = k->UpdateTime = FromUnixMilli((Dec(r[0]) * Decimal(1000)).IntPart());
      k->Volume = Dec(r[1]);
      k->Close = Dec(r[2]);
      k->High = Dec(r[3]);
      k->Low = Dec(r[4]);
      k->Open = Dec(r[5]);
    } else {
      KLineItem item{.T = Int(*row, "t"),
                     .V = Dec(*row, "v"),
                     .C = Dec(*row, "c"),
                     .H = Dec(*row, "h"),
                     .L = Dec(*row, "l"),
                     .O = Dec(*row, "o"),
                     .N = {}};
      auto converted = AsKLine(*this, item);
      k = std::make_shared<KLine>(converted.ok() && *converted ? **converted : KLine());
      if (!converted.ok()) {
        k->StartTime = k->UpdateTime = FromUnixMilli(item.T * 1000);
        k->Volume = item.V;
        k->Close = item.C;
        k->High = item.H;
        k->Low = item.L;
        k->Open = item.O;
      }
    }
    k->Symbol = symbol;
    k->Interval = interval;
    klines.push_back(std::move(k));
  }
  return klines;
}

std::optional<WsCommand> Gate::KLineBuildWsCommand(bool sub, const Symbol& symbol,
                                                   Duration interval) {
  auto info = FindSymbol(symbol);
  if (!info) return std::nullopt;
  return WsCommand(Command(sub, "candlesticks", {KLineInterval2String(interval), info->ID}));
}

Error Gate::klineMessage(std::string_view raw, KLineEventValue& event) {
  const StreamHead& head = event.Head;
  if (head.Err) {
    Warnf("Gate(%v) kline notify parse fail with %v", String(), head.Err);
    return head.Err;
  }
  if (!head.Error.empty()) {
    if (head.Event == "subscribe" || head.Event == "unsubscribe") {
      Warnf("Gate(%v) kline notify receive fail with %v", String(), raw);
      return {};
    }
    return HeadError(head.Error, "kline", raw);
  }
  if (head.Event == "subscribe" || head.Event == "unsubscribe" || !head.HasResult) return {};
  for (const KLineItem& item : event.Items) {
    auto k = AsKLine(*this, item);
    if (!k.ok()) {
      Warnf("Gate(%v) kline notify parse fail with %v", String(), k.err());
      return k.err();
    }
    Error err = base().ReceiveKLine(*k);
    if (err.Is(base::ErrKLineCacheMissing)) continue;  // its cache was just stopped
    if (err) {
      Warnf("Gate(%v) kline %v receive fail with %v", String(), item.N, err);
      return err;
    }
  }
  return {};
}

// --- order books ---

std::optional<WsCommand> Gate::DepthBuildWsCommand(bool sub, const Symbol& symbol) {
  auto info = FindSymbol(symbol);
  if (!info) return std::nullopt;
  return WsCommand(
      Command(sub, "order_book", {info->ID, "5", Spot() ? std::string("100ms") : std::string("0")}));
}

Error Gate::depthMessage(std::string_view raw, DepthEventValue& event) {
  const StreamHead& head = event.Head;
  if (head.Err) {
    Warnf("Gate(%v) depth notify parse fail with %v, data is %v", String(), head.Err, raw);
    return head.Err;
  }
  if (!head.Error.empty()) {
    if (head.Event == "subscribe" || head.Event == "unsubscribe") {
      Warnf("Gate(%v) depth notify receive fail with %v", String(), raw);
      return {};
    }
    return HeadError(head.Error, "depth", raw);
  }
  if (head.Event == "subscribe" || head.Event == "unsubscribe" || !head.HasResult) return {};
  event.Data->Symbol = Symbol(Conf.Exchange, UnifiedSymbol(event.Name));
  Error err = base().ReceiveDepth(event.Data);
  if (err.Is(base::ErrDepthCacheMissing)) return {};  // its cache was just stopped
  if (err) {
    Warnf("Gate(%v) receive depth %v fail with %v, data is %v", String(), event.Data->Symbol, err,
          raw);
  }
  return err;
}

}  // namespace exchange::gate
