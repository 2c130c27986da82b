// K-lines of the Binance connector: interval texts, the REST candles (newest
// first) and the candle stream.
#include <array>
#include <utility>

#include "exchange/binance/binance.h"
#include "exchange/codec/text.h"
#include "exchange/binance/messages.h"
#include "exchange/codec/json_reader.h"
#include "exchange/model/log.h"

namespace exchange::binance {
namespace {

constexpr std::array<std::pair<Duration, std::string_view>, 10> kIntervals = {{
    {Duration1MIN, "1m"},
    {Duration3MIN, "3m"},
    {Duration5MIN, "5m"},
    {Duration15MIN, "15m"},
    {Duration30MIN, "30m"},
    {Duration1Hour, "1h"},
    {Duration4Hour, "4h"},
    {Duration1Day, "1d"},
    {Duration1Week, "1w"},
    {Duration1Mon, "1M"},
}};

}  // namespace

std::string Binance::KLineInterval2String(Duration interval) {
  for (const auto& [d, text] : kIntervals) {
    if (d == interval) return std::string(text);
  }
  return IntervalString(interval);
}

Result<Duration> Binance::KLineString2Interval(std::string_view text) {
  for (const auto& [d, t] : kIntervals) {
    if (t == text) return d;
  }
  return StringInterval(text);
}

Result<std::vector<KLinePtr>> Binance::KLineList(const Symbol& symbol, Duration interval,
                                                 int limit) {
  SymbolInfoPtr info = FindSymbol(symbol);
  if (!info) return Errorf("symbol %v is not found", symbol);
  std::string name = Upper(static_cast<const SymbolInfoImpl&>(*info).Symbol_);
  auto reply = rest_.Call(
      {.request = {.path = Conf.KLine,
                   .query = logging::Sprintf("symbol=%v&interval=%v&limit=%v", name,
                                             KLineInterval2String(interval), limit)},
       .sign = false});
  if (!reply.ok()) return reply.err();
  const Json* doc = &reply->doc;
  if (!doc->is_array()) return Errorf("json: k-lines are not a list: %v", reply->text);
  std::vector<KLinePtr> klines;
  klines.reserve(doc->size());
  for (auto row = doc->rbegin(); row != doc->rend(); ++row) {
    if (!row->is_array() || row->size() < 9) continue;
    const Json& r = *row;
    auto k = std::make_shared<KLine>();
    k->Symbol = symbol;
    k->Interval = interval;
    k->StartTime = FromUnixMilli(Dec(r[0]).IntPart());
    k->Open = Dec(r[1]);
    k->High = Dec(r[2]);
    k->Low = Dec(r[3]);
    k->Close = Dec(r[4]);
    k->Amount = Dec(r[5]);
    k->UpdateTime = FromUnixMilli(Dec(r[6]).IntPart());
    k->Volume = Dec(r[7]);
    k->Count = Dec(r[8]).IntPart();
    klines.push_back(std::move(k));
  }
  return klines;
}

std::optional<WsCommand> Binance::KLineBuildWsCommand(bool sub, const Symbol& symbol,
                                                      Duration interval) {
  SymbolInfoPtr info = FindSymbol(symbol);
  if (!info) return std::nullopt;
  std::string name = Lower(static_cast<const SymbolInfoImpl&>(*info).Symbol_);
  return WsCommand(Command(sub, name + "@kline_" + KLineInterval2String(interval)));
}

std::shared_ptr<WsKeepper> Binance::NewKLineKeeper() {
  return base::NewStreamKeeper<KLineEventValue>(
      MarketKeeper("kline"),
      [this](std::string_view, KLineEventValue& event) { return OnKLine(event); });
}

Error Binance::OnKLine(KLineEventValue& event) {
  if (!event.HasK) return {};
  KLine& k = *event.Data;
  k.Symbol = Symbol(Conf.Exchange, UnifiedName(event.S));
  auto interval = KLineString2Interval(event.I);
  if (!interval.ok()) {
    Warnf("Binance(%v) kline %v receive fail with %v", String(), k.Symbol, interval.err());
    return interval.err();
  }
  k.Interval = *interval;
  return streams_.ReceiveKLine(event.Data);
}

}  // namespace exchange::binance
