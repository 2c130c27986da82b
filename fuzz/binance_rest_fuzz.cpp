// Fuzzes the Binance REST reply decoders through the connector's own calls:
// the loopback server answers the call's path with the fuzz input (status
// 200, or 400 to reach the error-reply readers), every other path with a
// valid reply. The first byte picks the call, the second the market kind and
// the status. Whatever a call accepts must be well formed: records print as
// JSON and read back the same, symbols belong to the connector's exchange,
// and a symbol's rounding works at whatever precision the reply gave.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "exchange/base/base.h"
#include "exchange/net/ws.h"
#include "fuzz/binance_fixture.h"
#include "fuzz/fuzz_check.h"

namespace {

using exchange::Decimal;
using exchange::Symbol;
using exchange::binance::Binance;
using exchange::binance::BinanceConf;
using fuzzing::Check;
using fuzzing::RoundTrip;

template <class T>
void CheckMap(const T& records) {
  for (const auto& [key, record] : records) RoundTrip(*record);
}

void CheckSymbols(const Binance& b, const std::map<std::string, exchange::SymbolInfoPtr>& symbols) {
  const Decimal v(123456789, -5);
  for (const auto& [key, info] : symbols) {
    Check(info->Symbol().Ex == b.Conf.Exchange, "symbol of another exchange", key);
    Check(info->Symbol().String() == key, "symbol filed under another key", key);
    (void)info->RoundBaseCeil(v).String();
    (void)info->RoundBaseFloor(v).String();
    (void)info->RoundQuoteCeil(v).String();
    (void)info->RoundQuoteFloor(v).String();
  }
}

void CheckOrder(const exchange::Result<exchange::OrderResponsePtr>& r) {
  if (r.ok()) RoundTrip(**r);
}

// Makes the call whose reply the fuzz input is.
void Call(Binance& b, unsigned which) {
  const Symbol symbol(b.Conf.Exchange, b.Conf.Exchange == "ba-bc" ? "BTCUSD" : "BTCUSDT");
  switch (which) {
    case 0:
      if (auto r = b.SyncSymbol(); r.ok()) CheckSymbols(b, *r);
      break;
    case 1:
      if (auto r = b.TickerListLatest({}); r.ok()) CheckMap(*r);
      break;
    case 2:
      if (auto r = b.KLineList(symbol, exchange::Duration1MIN, 10); r.ok()) {
        for (const auto& k : *r) RoundTrip(*k);
      }
      break;
    case 3:
      if (auto r = b.LoadServerTime(); r.ok()) {
        Check(exchange::UnixMilli(*r) > 0, "server time not after 1970");
      }
      break;
    case 4:
      if (auto r = b.ListBalanceCall(); r.ok()) CheckMap(*r);
      break;
    case 5:
      if (auto r = b.ListHoldingCall(); r.ok()) CheckMap(*r);
      break;
    case 6:
      if (auto r = b.LoadAccountInfoCall(); r.ok()) (void)r->String();
      break;
    case 7: {
      auto request = std::make_shared<exchange::OrderRequest>();
      request->Symbol = symbol;
      request->Type = "LIMIT.GTC";
      request->Side = "Sell";
      request->Lever = 5;
      request->Quantity = Decimal(2);
      request->Price = Decimal(101);
      CheckOrder(b.PlaceOrderCall(request));
      break;
    }
    case 8:
      CheckOrder(b.CancelOrderCall(symbol, "fuzz1", "1"));
      break;
    case 9:
      CheckOrder(b.QueryOrderCall(symbol, "fuzz1", "1", true));
      break;
    case 10:
    case 11:
      if (auto r = b.ListOrderCall(symbol, which == 10, 10); r.ok()) {
        for (const auto& o : *r) RoundTrip(*o);
      }
      break;
    case 12:
      if (auto r = b.WithdrawCall("USDT", Decimal(5), "TRX", "", "", "addr", ""); r.ok()) {
        (void)r->Raw.String();
      }
      break;
    default: {
      // The account keeper asks for a fresh listen key before each connection.
      auto [header, address] = b.base().WalletClient()->URI->LoadURI();
      Check(address.rfind(b.Conf.NotifyWs + "/", 0) == 0, "stream address", address);
      break;
    }
  }
}

const std::string& PathOf(const BinanceConf& c, unsigned which) {
  const std::string* paths[] = {&c.ExchangeInfo, &c.Ticker,     &c.KLine,     &c.Time,
                                &c.AccountInfo,  &c.PositionInfo, &c.AccountInfo, &c.Order,
                                &c.Order,        &c.Order,      &c.OpenOrders, &c.AllOrders,
                                &c.Withdraw,     &c.ListenKey};
  return *paths[which];
}

constexpr unsigned kCalls = 14;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzzing::BinanceFixture& fixture = fuzzing::Binances();
  unsigned which = data[0] % kCalls;
  Binance& b = fixture.Kind(data[1] & 0x7f);
  // Spot holdings come from the balances.
  const std::string& path =
      which == 5 && b.Conf.PositionInfo.empty() ? b.Conf.AccountInfo : PathOf(b.Conf, which);
  if (path.empty()) return 0;
  int status = data[1] & 0x80 ? 400 : 200;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  if (which == kCalls - 1) {
    fixture.http.SetOnce(path, std::move(body), status);
  } else {
    fixture.http.Set(path, std::move(body), status);
  }
  Call(b, which);
  fixture.Restore(b.Conf, path);
  // A fuzzed symbol list is merged into the shared cache: the market the
  // other calls name gets its valid record back, so one input does not
  // change what the next one reaches.
  if (which == 0 && !b.SyncSymbol().ok()) fuzzing::Fault("symbol list not restored");
  return 0;
}
