// The Terra connector's market side: the bridge's symbol list and the ticker
// loop that polls the bridge's tickers into the base.
#include "exchange/codec/json_reader.h"
#include "exchange/model/log.h"
#include "exchange/model/market_records.h"
#include "exchange/terra/terra.h"

namespace exchange::terra {

Error Terra::SyncSymbol() {
  const std::string target = "/listSymbol";
  auto listed = Call("GET", target);
  if (!listed.ok()) {
    ErrorLogf("Terra(%v) list symbol fail with %v\n request:%v\n response:%v", String(),
              listed.err(), target, *listed);
    return listed.err();
  }
  auto doc = ParseReply(*listed);
  Error err = doc.err();
  if (!err && !doc->is_array()) err = Errorf("json: symbol list is not an array: %v", *listed);
  std::map<std::string, SymbolInfoPtr> symbols;
  if (!err) {
    for (const Json& item : *doc) {
      auto info = std::make_shared<SymbolInfoImpl>();
      if ((err = FromJSON(item.dump(), *info))) break;
      std::string name = info->Base_ + info->Quote_;
      symbols[info->Ex_.empty() ? name : info->Ex_ + "." + name] = info;
    }
  }
  if (err) {
    ErrorLogf("Terra(%v) parse symbol fail with %v\n request:%v\n response:%v", String(), err,
              target, *listed);
    return err;
  }
  base().CacheSymbol(symbols);
  Infof("Terra(%v) sync %v symbol", String(), symbols.size());
  symbolSync_ = true;
  return {};
}

// The bridge answers every ticker; the base picks the requested symbols.
Result<TickerMap> Terra::TickerListLatest(std::span<const Symbol>) {
  const std::string target = "/listTicker";
  std::lock_guard<std::mutex> bridge(bridgeLock_);
  auto listed = Call("GET", target);
  if (!listed.ok()) {
    ErrorLogf("Terra(%v) list ticker fail with %v\n request:%v\n response:%v", String(),
              listed.err(), target, *listed);
    return listed.err();
  }
  TickerMap tickers;
  auto doc = ParseReply(*listed);
  Error err = doc.err();
  if (!err && !doc->is_object()) err = Errorf("json: ticker list is not an object: %v", *listed);
  if (!err) {
    for (const auto& [key, item] : doc->items()) {
      auto ticker = std::make_shared<Ticker>();
      if ((err = FromJSON(item.dump(), *ticker))) break;
      // A record without its symbol is named by its key.
      if (ticker->Symbol.IsEmpty()) ticker->Symbol = ParseSymbol(key);
      tickers[ticker->Symbol.String()] = std::move(ticker);
    }
  }
  if (err) {
    ErrorLogf("Terra(%v) parse ticker fail with %v\n request:%v\n response:%v", String(), err,
              target, *listed);
    return Result<TickerMap>(std::move(tickers), err);
  }
  return tickers;
}

Error Terra::TickerSubscribe(bool, const std::string&, const Symbol&) { return {}; }

void Terra::StartTickerLoop() {
  const std::string owner = base().String();
  Infof("Terra(%v) ticker is starting", owner);
  base().SetupTicker(this, nullptr);
  base().SetTickerCached(true);
  Infof("Terra(%v) ticker loop is starting", owner);
  tickerLoop_.Start(
      TickerDelay, [this] { TickerRound(); }, "Terra(" + owner + ") ticker loop");
  tickerRunning_ = true;
}

void Terra::StopTickerLoop() {
  const std::string owner = base().String();
  Infof("Terra(%v) ticker is stopping", owner);
  base().StopTicker();
  tickerLoop_.Stop();
  if (tickerRunning_) Infof("Terra(%v) ticker loop is stopped", owner);
  tickerRunning_ = false;
}

// Tickers of symbols without a started cache are refused by the base, which
// is how only the watched symbols are kept.
void Terra::TickerRound() {
  auto listed = TickerListLatest({});
  if (!listed.ok()) {
    Warnf("Terra(%v) list latest ticker fail with %v", base().String(), listed.err());
    return;
  }
  for (const auto& [key, ticker] : *listed) (void)base().ReceiveTicker(ticker);
}

}  // namespace exchange::terra
