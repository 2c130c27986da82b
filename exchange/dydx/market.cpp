// Market data of the dYdX connector: the order-book channel feeding the
// connector's books (tickers and depths are projections of them), the REST
// book, candles over REST only, and the market's subscriptions.
#include <array>
#include <utility>

#include "exchange/codec/json_reader.h"
#include "exchange/dydx/dydx.h"
#include "exchange/codec/iso_time.h"
#include "exchange/dydx/messages.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::dydx {
namespace {

// dYdX's candle resolutions. Its documentation names the day "1DAY"; a
// "DAY" read back is taken as the day too.
constexpr std::array<std::pair<Duration, std::string_view>, 7> kResolutions = {{
    {Duration1MIN, "1MIN"},
    {Duration5MIN, "5MINS"},
    {Duration15MIN, "15MINS"},
    {Duration30MIN, "30MINS"},
    {Duration1Hour, "1HOUR"},
    {Duration4Hour, "4HOURS"},
    {Duration1Day, "1DAY"},
}};

constexpr size_t kDepthLevels = 20;
constexpr int kMaxCandles = 100;

WsCommand Subscription(const std::string& market) {
  return WsCommand(nlohmann::json{{"type", "subscribe"},
                                  {"channel", "v3_orderbook"},
                                  {"id", market},
                                  {"includeOffsets", true}});
}

std::vector<DepthCacheItem> RestLevels(const Json& doc, const char* side) {
  std::vector<DepthCacheItem> out;
  auto it = doc.is_object() ? doc.find(side) : doc.end();
  if (it == doc.end() || !it->is_array()) return out;
  for (const Json& level : *it) {
    out.push_back({Dec(level, "price"), Dec(level, "size"), Decimal()});
  }
  return out;
}

}  // namespace

std::shared_ptr<WsKeepper> DYDX::NewBookKeeper(bool ticker) {
  auto keeper = base::NewStreamKeeper<BookEventValue>(
      {.url = Conf.MarketWs, .owner_type = ticker ? "DYDX-Ticker" : "DYDX-Depth"},
      [this, ticker](std::string_view, BookEventValue& event) { return OnBook(event, ticker); });
  keeper->ConnDelay = ReconnectDelay;
  return keeper;
}

Error DYDX::OnBook(BookEventValue& event, bool ticker) {
  const DepthEvent& head = event.Head;
  if (event.Err) {
    Warnf("DYDX(%v) depth %v parse fail with %v", String(), head.ID, event.Err);
    return event.Err;
  }
  if (head.Type == "error") {
    Warnf("DYDX(%v) order book stream error %v", String(), head.Message);
    return {};
  }
  if (head.Type != "subscribed" && head.Type != "channel_data") return {};
  if (!event.HasContents || head.ID.empty()) return {};
  if (event.Skipped > 0) {
    Warnf("DYDX(%v) depth %v skip %v levels without price and size", String(), head.ID,
          event.Skipped);
  }
  DepthPtr depth;
  TickerPtr tick;
  {
    std::lock_guard<std::mutex> guard(depthLock_);
    DepthCache* book = nullptr;
    if (head.Type == "subscribed") {
      book = &depthCache_[head.ID];
      book->Symbol = head.ID;
      book->Reset(event.Bids, event.Asks);
    } else {
      auto it = depthCache_.find(head.ID);
      if (it == depthCache_.end()) return {};  // an update before any snapshot
      book = &it->second;
      book->Apply(DepthUpdate{event.Offset, std::move(event.Bids), std::move(event.Asks)});
    }
    if (ticker) {
      tick = book->ProjectTicker(Conf.Exchange, true);
    } else {
      depth = std::make_shared<Depth>(book->ProjectDepth(Conf.Exchange, kDepthLevels));
    }
  }
  if (ticker) {
    if (!tick) return {};
    Error err = streams_.ReceiveTicker(tick, head.ID);
    return err;
  }
  return streams_.ReceiveDepth(depth, head.ID);
}

std::optional<DepthCache> DYDX::Book(const std::string& market) const {
  std::lock_guard<std::mutex> guard(depthLock_);
  auto it = depthCache_.find(market);
  if (it == depthCache_.end()) return std::nullopt;
  return it->second;
}

Result<DepthCache> DYDX::LoadBook(const std::string& market) {
  auto doc = PublicGet(Conf.Orderbook + "/" + market);
  if (!doc.ok()) return doc.err();
  DepthCache book;
  book.Symbol = market;
  book.Reset(RestLevels(*doc, "bids"), RestLevels(*doc, "asks"));
  return book;
}

Result<TickerMap> DYDX::TickerListLatest(std::span<const Symbol> symbols) {
  if (symbols.empty()) return ErrNotSupported;
  TickerMap tickers;
  for (const Symbol& symbol : symbols) {
    auto info = FindSymbol(symbol);
    if (!info) continue;
    auto book = LoadBook(info->Market);
    if (!book.ok()) return Result<TickerMap>(std::move(tickers), book.err());
    tickers[symbol.String()] = book->ProjectTicker(Conf.Exchange, false);
  }
  return tickers;
}

Error DYDX::TickerSubscribe(bool on, const std::string& key, const Symbol& symbol) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  if (!on) {
    Warnf("DYDX(%v) unsubscripte command is not supported", String());
    return {};
  }
  auto keeper = base().TickerClient();
  if (!keeper) return ErrNotSupported;
  keeper->Subscribe(key, Subscription(info->Market));
  return {};
}

std::optional<WsCommand> DYDX::DepthBuildWsCommand(bool sub, const Symbol& symbol) {
  auto info = FindSymbol(symbol);
  if (!info) return std::nullopt;
  if (!sub) {
    Warnf("DYDX(%v) unsubscripte command is not supported", String());
    return std::nullopt;
  }
  return Subscription(info->Market);
}

std::string DYDX::KLineInterval2String(Duration interval) {
  for (const auto& [d, text] : kResolutions) {
    if (d == interval) return std::string(text);
  }
  return IntervalString(interval);
}

Result<Duration> DYDX::KLineString2Interval(std::string_view text) {
  for (const auto& [d, t] : kResolutions) {
    if (t == text) return d;
  }
  if (text == "DAY") return Duration1Day;
  return StringInterval(text);
}

Result<std::vector<KLinePtr>> DYDX::KLineList(const Symbol& symbol, Duration interval, int limit) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  int count = limit > 0 && limit < kMaxCandles ? limit : kMaxCandles;
  auto doc = PublicGet(logging::Sprintf("%v/%v?resolution=%v&limit=%v", Conf.KLine, info->Market,
                                        KLineInterval2String(interval), count));
  if (!doc.ok()) return doc.err();
  std::vector<KLinePtr> klines;
  auto candles = doc->find("candles");
  if (!doc->is_object() || candles == doc->end() || !candles->is_array()) return klines;
  for (const Json& c : *candles) {
    auto k = std::make_shared<KLine>();
    std::string market = Str(c, "market");
    std::string name;
    for (char ch : market) {
      if (ch != '-') name += ch;
    }
    k->Symbol = Symbol(Conf.Exchange, name);
    auto read = KLineString2Interval(Str(c, "resolution"));
    k->Interval = read.ok() ? *read : Duration();
    k->Amount = Dec(c, "baseTokenVolume");
    k->Count = Int(c, "trades");
    k->Open = Dec(c, "open");
    k->Close = Dec(c, "close");
    k->Low = Dec(c, "low");
    k->High = Dec(c, "high");
    k->Volume = Dec(c, "usdVolume");
    if (k->Amount.IsPositive()) k->Average = k->Volume.DivRound(k->Amount, 16);
    if (auto t = ParseIsoTime(Str(c, "startedAt"))) k->StartTime = *t;
    if (auto t = ParseIsoTime(Str(c, "updatedAt"))) k->UpdateTime = *t;
    klines.push_back(std::move(k));
  }
  return klines;
}

std::optional<WsCommand> DYDX::KLineBuildWsCommand(bool, const Symbol&, Duration) {
  return std::nullopt;
}

}  // namespace exchange::dydx
