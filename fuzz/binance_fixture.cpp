// The started Binance connectors of the fuzz targets and their canned replies.
#include "fuzz/binance_fixture.h"

#include <chrono>

#include "exchange/base/base.h"
#include "fuzz/fuzz_check.h"

namespace fuzzing {
namespace {

using exchange::binance::BinanceConf;
using namespace std::chrono_literals;

std::string SymbolName(const BinanceConf& conf) {
  return conf.Exchange == "ba-bc" ? "BTCUSD_PERP" : "BTCUSDT";
}

std::string CannedReply(const BinanceConf& conf, const std::string& path) {
  const std::string symbol = SymbolName(conf);
  const bool spot = conf.Exchange == "ba-sp";
  if (path == conf.Time) return R"({"serverTime":1700000000000})";
  if (path == conf.ExchangeInfo) {
    if (spot) {
      return R"({"symbols":[{"symbol":"BTCUSDT","baseAsset":"BTC","quoteAsset":"USDT","filters":[)"
             R"({"filterType":"PRICE_FILTER","tickSize":"0.01"},)"
             R"({"filterType":"LOT_SIZE","stepSize":"0.00001"}]}]})";
    }
    return R"({"symbols":[{"symbol":")" + symbol + R"(","baseAsset":"BTC","quoteAsset":")" +
           (conf.Exchange == "ba-bc" ? "USD" : "USDT") +
           R"(","contractType":"PERPETUAL","contractSize":"100","pricePrecision":1,)"
           R"("quantityPrecision":3}]})";
  }
  if (path == conf.AccountInfo) {
    if (spot) {
      return R"({"balances":[{"asset":"USDT","free":"1000","locked":"0"},)"
             R"({"asset":"BTC","free":"1","locked":"0.5"}]})";
    }
    return R"({"assets":[{"asset":"USDT","walletBalance":"1000","availableBalance":"900"}],)"
           R"("totalWalletBalance":"1000","positions":[{"symbol":")" +
           symbol +
           R"(","positionAmt":"1","entryPrice":"100","leverage":"5","unrealizedProfit":"0",)"
           R"("positionSide":"BOTH"}]})";
  }
  if (path == conf.ListenKey) return R"({"listenKey":"fuzzlistenkey0001"})";
  if (path == conf.Ticker) {
    return R"([{"symbol":")" + symbol +
           R"(","bidPrice":"100","bidQty":"1","askPrice":"101","askQty":"2"}])";
  }
  if (path == conf.Order) {
    return R"({"symbol":")" + symbol +
           R"(","orderId":1,"clientOrderId":"fuzz1","origQty":"1","price":"100",)"
           R"("type":"LIMIT","timeInForce":"GTC","side":"BUY","status":"NEW"})";
  }
  if (path == conf.Leverage) return R"({"leverage":5,"symbol":")" + symbol + R"("})";
  if (path == conf.Withdraw) return R"({"id":"w1"})";
  return "[]";  // k-lines and order lists
}

std::shared_ptr<exchange::binance::Binance> Start(LoopbackHttp& http, BinanceConf conf) {
  conf.BaseURL = http.Url();
  conf.MarketWs = "ws://127.0.0.1:9/stream";  // discard port: refused at once
  conf.NotifyWs = "ws://127.0.0.1:9/ws";
  ServeBinance(http, conf);
  auto b = exchange::binance::NewBinance(exchange::Owner{0, 0, conf.Exchange}, conf);
  b->TickerWaitTimeout = 1ms;
  b->ListenKeyRetry = 0ms;
  auto options = exchange::ValueMap::Parse(
      R"({"ticker":{"enabled":1},"kline":{"enabled":1},"depth":{"enabled":1},)"
      R"("wallet":{"enabled":1,"apikey":"fuzzapikey0123456789","apisec":"fuzzsecret"}})");
  if (exchange::Error err = b->Start(*options)) Fault("start", err.Message());
  exchange::base::Base& base = b->base();
  base.WalletClient()->Stop();
  for (auto& keeper : {base.KLineClient(), base.DepthClient(), base.TickerClient()}) {
    keeper->ConnDelay = std::chrono::hours(1);
  }
  exchange::Symbol symbol(conf.Exchange, "BTCUSDT");
  if (conf.Exchange == "ba-bc") symbol.Name = "BTCUSD";
  if (exchange::Error err = base.StartCacheKLine(symbol, exchange::Duration1MIN)) {
    Fault("kline cache", err.Message());
  }
  if (exchange::Error err = base.StartCacheDepth(symbol)) Fault("depth cache", err.Message());
  auto request = std::make_shared<exchange::OrderRequest>();
  request->Symbol = symbol;
  request->Type = "LIMIT.GTC";
  request->ClientOrderID = "fuzz1";
  request->Side = "Buy";
  request->Lever = 5;
  request->Quantity = exchange::Decimal(1);
  request->Price = exchange::Decimal(100);
  if (auto placed = base.PlaceOrder(request); !placed.ok()) Fault("order", placed.err().Message());
  return b;
}

}  // namespace

void ServeBinance(LoopbackHttp& http, const BinanceConf& conf) {
  for (const std::string* path :
       {&conf.Time, &conf.ExchangeInfo, &conf.KLine, &conf.Ticker, &conf.AccountInfo,
        &conf.PositionInfo, &conf.Withdraw, &conf.Order, &conf.OpenOrders, &conf.AllOrders,
        &conf.ListenKey, &conf.Leverage, &conf.MarginType}) {
    if (!path->empty()) http.Set(*path, CannedReply(conf, *path));
  }
}

void BinanceFixture::Restore(const BinanceConf& conf, const std::string& path) {
  http.Set(path, CannedReply(conf, path));
}

BinanceFixture& Binances() {
  static BinanceFixture* fixture = [] {
    QuietLogs();
    auto* f = new BinanceFixture;
    f->connectors[0] = Start(f->http, exchange::binance::BinanceSpotConf);
    f->connectors[1] = Start(f->http, exchange::binance::BinanceUCConf);
    f->connectors[2] = Start(f->http, exchange::binance::BinanceBCConf);
    return f;
  }();
  return *fixture;
}

}  // namespace fuzzing
