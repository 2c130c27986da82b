// Tickers of the Binance connector: the REST book tickers, and the stream of
// book tickers priced with the last trade of the mini-ticker stream.
//
// Subscribing waits for Binance's reply to each command (matched by its
// request ID) for at most TickerWaitTimeout; a subscription that is not
// answered in time is taken back and reported as an error, so no cache is
// made for a market that may never stream.
#include <algorithm>

#include "exchange/binance/binance.h"
#include "exchange/codec/text.h"
#include "exchange/binance/messages.h"
#include "exchange/codec/json_reader.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::binance {
std::shared_ptr<WsKeepper> Binance::NewTickerKeeper() {
  return base::NewStreamKeeper<TickerEventValue>(
      MarketKeeper("ticker"),
      [this](std::string_view, TickerEventValue& event) { return OnTicker(event); });
}

Result<TickerMap> Binance::TickerListLatest(std::span<const Symbol>) {
  auto reply = rest_.Call({.request = {.path = Conf.Ticker}, .sign = false});
  if (!reply.ok()) return reply.err();
  const Json* doc = &reply->doc;
  if (!doc->is_array()) return Errorf("json: book tickers are not a list: %v", reply->text);
  TickerMap tickers;
  Time now = std::chrono::system_clock::now();
  for (const Json& item : *doc) {
    auto t = std::make_shared<Ticker>();
    t->Symbol = Symbol(Conf.Exchange, UnifiedName(Str(item, "symbol")));
    t->BidPrice = Dec(item, "bidPrice");
    t->BidQty = Dec(item, "bidQty");
    t->AskPrice = Dec(item, "askPrice");
    t->AskQty = Dec(item, "askQty");
    if (t->AskPrice.IsZero() || t->BidPrice.IsZero()) continue;
    t->ClosePrice = (t->AskPrice + t->BidPrice).DivRound(Decimal(2), 16);
    t->CreateTime = now;
    tickers.emplace(t->Symbol.String(), std::move(t));
  }
  return tickers;
}

Error Binance::TickerSubscribe(bool on, const std::string& key, const Symbol& symbol) {
  SymbolInfoPtr info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  auto keeper = base().TickerClient();
  if (!keeper) return ErrNotSupported;
  std::string name = Lower(static_cast<const SymbolInfoImpl&>(*info).Symbol_);
  const std::string book = name + "@bookTicker";
  const std::string mini = name + "@miniTicker";
  if (!on) {
    keeper->UnSubscribe(key + "@bookTicker", Command(false, book));
    keeper->UnSubscribe(key + "@miniTicker", Command(false, mini));
    return {};
  }
  for (const std::string* stream : {&book, &mini}) {
    nlohmann::json command = Command(true, *stream);
    auto id = command["id"].get<uint32_t>();
    keeper->Subscribe(key + stream->substr(name.size()), command);
    // Replies to earlier commands (late ones, or replays after a reconnect)
    // are passed over, so each wait ends on its own command's reply.
    if (!tickerWait_.Wait(id, TickerWaitTimeout)) {
      keeper->UnSubscribe(key + "@bookTicker", Command(false, book));
      keeper->UnSubscribe(key + "@miniTicker", Command(false, mini));
      return Errorf("subscribe %v is not answered in %v", *stream, TickerWaitTimeout);
    }
  }
  return {};
}

Error Binance::OnTicker(TickerEventValue& event) {
  if (event.ID > 0) tickerWait_.Ack(static_cast<uint64_t>(event.ID));
  if (!event.HasData) return {};
  std::string_view stream = event.Stream;
  size_t at = stream.find('@');
  std::string_view symbol = stream.substr(0, at);
  if (at != std::string_view::npos && stream.substr(at) == "@miniTicker") {
    std::unique_lock<std::shared_mutex> guard(tickerLock_);
    auto it = ticker24hr_.find(symbol);
    if (it == ticker24hr_.end()) {
      ticker24hr_.emplace(std::string(symbol), event.Data->ClosePrice);
    } else {
      it->second = event.Data->ClosePrice;
    }
    return {};
  }
  {
    std::shared_lock<std::shared_mutex> guard(tickerLock_);
    auto it = ticker24hr_.find(symbol);
    if (it == ticker24hr_.end()) return {};
    event.Data->ClosePrice = it->second;
  }
  Ticker& t = *event.Data;
  t.Symbol = Symbol(Conf.Exchange, UnifiedName(event.S));
  t.CreateTime = std::chrono::system_clock::now();
  return streams_.ReceiveTicker(event.Data);
}

}  // namespace exchange::binance
