// Market data of the FTX connector: REST tickers and candles, and the
// "ticker" and "orderbook" channels of FTX's stream, each on a keeper of its
// own. Order books are kept from FTX's snapshot and updates and proven by
// its checksum after every message; a book that fails the proof is dropped
// and its market subscribed again, so a wrong book never reaches a robot.
#include <array>
#include <utility>

#include "exchange/codec/json_reader.h"
#include "exchange/ftx/ftx.h"
#include "exchange/ftx/messages.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::ftx {
namespace {

constexpr std::array<std::pair<Duration, std::string_view>, 10> kIntervals = {{
    {Duration1MIN, "60"},
    {Duration3MIN, "180"},
    {Duration5MIN, "300"},
    {Duration15MIN, "900"},
    {Duration30MIN, "1800"},
    {Duration1Hour, "3600"},
    {Duration4Hour, "14400"},
    {Duration1Day, "86400"},
    {Duration1Week, "604800"},
    {Duration1Mon, "2592000"},
}};

nlohmann::json Command(bool on, std::string_view channel, const std::string& market) {
  return {{"op", on ? "subscribe" : "unsubscribe"}, {"market", market}, {"channel", channel}};
}

bool Control(std::string_view type) {
  return type == "subscribed" || type == "unsubscribed" || type == "unsubscribe" ||
         type == "pong";
}

}  // namespace

// ---- tickers ----

Result<TickerMap> FTX::TickerListLatest(std::span<const Symbol> symbols) {
  auto markets = ListMarkets();
  if (!markets.ok()) return markets.err();
  std::set<std::string> wanted;
  for (const Symbol& s : symbols) wanted.insert(s.String());
  TickerMap tickers;
  const Time now = std::chrono::system_clock::now();
  for (const auto& m : *markets) {
    if (!OfKind(*m)) continue;
    auto t = std::make_shared<Ticker>();
    t->Symbol = Symbol(Conf.Exchange, UnifiedName(m->Name));
    t->BidPrice = m->Bid;
    t->AskPrice = m->Ask;
    t->ClosePrice = m->Last;
    t->CreateTime = now;
    std::string key = t->Symbol.String();
    if (!wanted.empty() && !wanted.contains(key)) continue;
    tickers[key] = std::move(t);
  }
  return tickers;
}

Error FTX::TickerSubscribe(bool on, const std::string& key, const Symbol& symbol) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  auto keeper = base().TickerClient();
  if (!keeper) return ErrNotSupported;
  // The unsubscription takes the subscription's place under the key, so a
  // reconnection repeats it rather than the subscription.
  keeper->Subscribe(key, Command(on, "ticker", info->Name));
  return {};
}

Error FTX::OnTicker(TickerEventValue& event) {
  const StreamHead& h = event.Head;
  if (Control(h.Type) || !h.HasData) {
    if (h.Type == "error" || h.Type == "info") {
      Warnf("FTX(%v) ticker stream %v %v %v", base().String(), h.Type, h.Code, h.Msg);
    }
    return {};
  }
  Ticker& t = *event.Data;
  t.Symbol = Symbol(Conf.Exchange, UnifiedName(h.Market));
  t.CreateTime = FromUnixMilli(event.Time.Mul(Decimal(1000)).IntPart());
  return streams_.ReceiveTicker(event.Data, h.Market);
}

// ---- k-lines ----

std::string FTX::KLineInterval2String(Duration interval) {
  for (const auto& [d, text] : kIntervals) {
    if (d == interval) return std::string(text);
  }
  return IntervalString(interval);
}

Result<Duration> FTX::KLineString2Interval(std::string_view text) {
  for (const auto& [d, t] : kIntervals) {
    if (t == text) return d;
  }
  return StringInterval(text);
}

Result<std::vector<KLinePtr>> FTX::KLineList(const Symbol& symbol, Duration interval, int) {
  auto info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  std::string path = logging::Sprintf(Conf.KLine, info->Name) +
                     "?resolution=" + KLineInterval2String(interval);
  auto reply = raw_.Call({.request = {.path = path}, .sign = false, .json = false});
  if (!reply.ok()) {
    ErrorLogf("FTX(%v) list kline fail with %v\n request:%v\n response:%v", String(), reply.err(),
              path, reply->text);
    return reply.err();
  }
  auto doc = ParseReply(reply->text);
  if (!doc.ok()) {
    ErrorLogf("FTX(%v) parse kline fail with %v\n request:%v\n response:%v", String(), doc.err(),
              path, reply->text);
    return doc.err();
  }
  std::vector<KLinePtr> klines;
  auto result = doc->is_object() ? doc->find("result") : doc->end();
  if (result == doc->end() || !result->is_array()) return klines;
  // FTX lists the oldest first: read backwards, newest first.
  for (auto it = result->rbegin(); it != result->rend(); ++it) {
    auto start = ParseTime(it->is_object() ? it->value("startTime", Json()) : Json());
    if (!start.ok()) return Result<std::vector<KLinePtr>>(std::move(klines), start.err());
    auto k = std::make_shared<KLine>();
    k->Symbol = symbol;
    k->Interval = interval;
    k->StartTime = *start;
    k->Open = Dec(*it, "open");
    k->High = Dec(*it, "high");
    k->Low = Dec(*it, "low");
    k->Close = Dec(*it, "close");
    k->Volume = Dec(*it, "volume");
    klines.push_back(std::move(k));
  }
  return klines;
}

std::optional<WsCommand> FTX::KLineBuildWsCommand(bool, const Symbol&, Duration) {
  return std::nullopt;
}

// ---- depth ----

std::optional<WsCommand> FTX::DepthBuildWsCommand(bool sub, const Symbol& symbol) {
  auto info = FindSymbol(symbol);
  if (!info) return std::nullopt;
  return WsCommand(Command(sub, "orderbook", info->Name));
}

void FTX::Resync(const std::string& market, const std::string& why) {
  bool first;
  {
    std::unique_lock<std::shared_mutex> guard(depthLock);
    depthAll.erase(market);
    first = resyncing_.insert(market).second;
  }
  // Updates already on their way come before the new snapshot: only the
  // first fault asks for it.
  if (!first) return;
  auto keeper = base().DepthClient();
  const Symbol symbol(Conf.Exchange, UnifiedName(market));
  // A market nobody watches any more is not subscribed again.
  if (!keeper || !keeper->Subscribed().contains(symbol.String())) {
    Warnf("FTX(%v) depth %v dropped with %v", base().String(), market, why);
    return;
  }
  Warnf("FTX(%v) depth %v resubscribe with %v", base().String(), market, why);
  (void)keeper->Send(Command(false, "orderbook", market));
  (void)keeper->Send(Command(true, "orderbook", market));
}

Error FTX::OnDepth(DepthEventValue& event) {
  const StreamHead& h = event.Head;
  if (Control(h.Type) || !h.HasData) {
    if (h.Type == "error" || h.Type == "info") {
      Warnf("FTX(%v) depth stream %v %v %v", base().String(), h.Type, h.Code, h.Msg);
    }
    return {};
  }
  const std::string market(h.Market);
  std::shared_ptr<OrderBook> book;
  bool awaiting = false;
  {
    std::unique_lock<std::shared_mutex> guard(depthLock);
    if (h.Type == "partial") {
      book = std::make_shared<OrderBook>();
      book->Replace(event.Bids, event.Asks);
      depthAll[market] = book;
      resyncing_.erase(market);
    } else if (auto it = depthAll.find(market); it != depthAll.end()) {
      book = it->second;
    } else {
      awaiting = resyncing_.contains(market);
    }
  }
  if (!book) {
    if (h.Type == "update" && !awaiting) Resync(market, "update without snapshot");
    return {};
  }
  if (h.Type == "update") book->Apply(event.Bids, event.Asks);
  if (event.Malformed) {
    Resync(market, "a level without price and size");
    return {};
  }
  if (event.HasChecksum && book->Checksum() != event.Checksum) {
    Resync(market, logging::Sprintf("checksum %v, book %v", event.Checksum, book->Checksum()));
    return {};
  }
  Error err = base().ReceiveDepth(book->Project(Symbol(Conf.Exchange, UnifiedName(market))));
  if (err.Is(base::ErrDepthCacheMissing)) return {};  // its cache was just stopped
  if (err) Warnf("FTX(%v) depth %v kline fail with %v", base().String(), market, err);
  return err;
}

// ---- the public streams ----

base::KeeperSettings FTX::StreamKeeper(const std::string& url, const char* owner_type) const {
  return {.url = url,
          .owner_type = owner_type,
          .ping_delay = PingDelay,
          .ping_data = WsCommand(nlohmann::json{{"op", "ping"}}),
          .timeout = StreamTimeout};
}

std::shared_ptr<WsKeepper> FTX::NewTickerKeeper() {
  auto keeper = base::NewStreamKeeper<TickerEventValue>(
      StreamKeeper(Conf.MarketWs, "FTX-Ticker"),
      [this](std::string_view, TickerEventValue& event) { return OnTicker(event); });
  keeper->ConnDelay = ReconnectDelay;
  return keeper;
}

std::shared_ptr<WsKeepper> FTX::NewDepthKeeper() {
  auto keeper = base::NewStreamKeeper<DepthEventValue>(
      StreamKeeper(Conf.MarketWs, "FTX-Depth"),
      [this](std::string_view, DepthEventValue& event) { return OnDepth(event); });
  keeper->ConnDelay = ReconnectDelay;
  return keeper;
}

}  // namespace exchange::ftx
