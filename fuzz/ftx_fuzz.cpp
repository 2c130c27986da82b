// Fuzzes the FTX connector's decoders (see connector_fuzz.h): the ticker and
// order-book messages of the public stream, the private stream's order and
// fill messages, and the REST replies of the market list (symbols and
// tickers), candles, account, balances, positions and the order calls. One
// more decoder (kBookSequence) keeps a book: a canned partial, then each
// line of the input as a further frame (updates, partials, checksums), so
// updates apply to a known book. Two started connectors (spot, perpetuals),
// each with its own loopback server.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/ftx/ftx.h"
#include "exchange/ftx/messages.h"
#include "fuzz/connector_fuzz.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace exchange::ftx;
using namespace std::chrono_literals;
using fuzzing::RoundTrip;

constexpr unsigned kBookSequence = fuzzing::kDecoders;
constexpr unsigned kDecoders = fuzzing::kDecoders + 1;

std::string OrderRecord(const std::string& market) {
  return R"({"id":1,"clientId":"fuzz1","market":")" + market +
         R"(","type":"limit","side":"buy","price":100,"size":1,"status":"open","filledSize":0,)"
         R"("avgFillPrice":null,"reduceOnly":false,"ioc":false,"postOnly":false})";
}

std::string Ok(const std::string& result) { return R"({"success":true,"result":)" + result + "}"; }

void Serve(fuzzing::Replies& r, const FTXConf& c, const std::string& market) {
  const bool spot = c.PositionInfo.empty();
  r.Serve(c.Markets,
          Ok(R"([{"name":")" + market + R"(","type":")" + (spot ? "spot" : "future") +
             R"(","baseCurrency":)" + (spot ? R"("BTC")" : "null") + R"(,"quoteCurrency":)" +
             (spot ? R"("USD")" : "null") + R"(,"underlying":)" + (spot ? "null" : R"("BTC")") +
             R"(,"priceIncrement":0.5,"sizeIncrement":0.0001,"minProvideSize":0.0001,)"
             R"("bid":99,"ask":101,"last":100,"enabled":true}])"));
  std::string kline = c.KLine;
  kline.replace(kline.find("%v"), 2, market);
  r.Serve(kline, Ok(R"([{"startTime":"2023-11-14T22:13:00+00:00","time":1700000000000,)"
                    R"("open":100,"high":101,"low":99,"close":100,"volume":10}])"));
  r.Serve(c.AccountInfo, Ok(R"({"leverage":5,"totalAccountValue":1000,"collateral":1000,)"
                            R"("positions":[{"future":")" +
                            market +
                            R"(","netSize":1,"entryPrice":100,"unrealizedPnl":0,"side":"buy",)"
                            R"("size":1}]})"));
  r.Serve(c.BalanceInfo, Ok(R"([{"coin":"USD","free":900,"total":1000},)"
                            R"({"coin":"BTC","free":1,"total":1}])"));
  r.Serve("POST " + c.Order, Ok(OrderRecord(market)));
  r.Serve("GET " + c.OpenOrders, Ok("[" + OrderRecord(market) + "]"));
  r.Serve(c.AllOrders, Ok("[]"));
  r.Serve("GET " + c.QueryOrder + "/1", Ok(OrderRecord(market)));
  r.Serve("DELETE " + c.CancelOrder + "/1", Ok(R"("Order queued for cancellation")"));
}

std::string PathOf(const FTXConf& c, unsigned decoder) {
  switch (decoder) {
    case fuzzing::kSymbolsReply:
    case fuzzing::kTickersReply:
      return c.Markets;
    case fuzzing::kKLinesReply: {
      std::string kline = c.KLine;
      return kline.replace(kline.find("%v"), 2, c.Exchange == "fx-sp" ? "BTC/USD" : "BTC-PERP");
    }
    case fuzzing::kBalancesReply:
      return c.BalanceInfo;
    case fuzzing::kAccountReply:
      return c.AccountInfo;
    case fuzzing::kHoldingsReply:
      return c.PositionInfo.empty() ? c.BalanceInfo : c.PositionInfo;
    case fuzzing::kPlaceReply:
      return "POST " + c.Order;
    case fuzzing::kCancelReply:
      return "DELETE " + c.CancelOrder + "/1";
    case fuzzing::kQueryReply:
      return "GET " + c.QueryOrder + "/1";
    case fuzzing::kOpenOrdersReply:
      return "GET " + c.OpenOrders;
    case fuzzing::kAllOrdersReply:
      return c.AllOrders;
    default:
      return "";
  }
}

void CheckFrame(exchange::WsValue& value) {
  if (auto* t = dynamic_cast<TickerEventValue*>(&value)) {
    if (t->Head.HasData && t->Head.Type == "update") RoundTrip(*t->Data);
  }
}

using Fixture = fuzzing::Targets<FTX>;

Fixture& Fixtures() {
  static Fixture* fixture = [] {
    fuzzing::QuietLogs();
    auto* f = new Fixture;
    const FTXConf* confs[] = {&FTXSPConf, &FTXBCConf};
    const char* markets[] = {"BTC/USD", "BTC-PERP"};
    for (int i = 0; i < 2; ++i) {
      FTXConf conf = *confs[i];
      fuzzing::Replies& replies = f->replies.emplace_back();
      conf.BaseURL = replies.http.Url();
      conf.MarketWs = conf.NotifyWs = "ws://127.0.0.1:9/ws";  // discard port: refused at once
      Serve(replies, conf, markets[i]);
      auto ftx = NewFTX(exchange::Owner{0, 0, conf.Exchange}, conf);
      ftx->LoginTimeout = 1ms;  // the stream never logs in here
      fuzzing::Start(*ftx,
                     fuzzing::EveryCacheAndWallet(R"("apikey":"fuzzkey","apisec":"fuzzsec")"));
      fuzzing::Venue v =
          fuzzing::VenueOf(*ftx, replies, exchange::Symbol(conf.Exchange, UnifiedName(markets[i])));
      v.order_id = "1";
      v.lever = 0;  // FTX sets no leverage per order
      v.path = [x = ftx.get()](unsigned decoder) { return PathOf(x->Conf, decoder); };
      v.check_frame = CheckFrame;
      f->Add(std::move(ftx), std::move(v));
    }
    return f;
  }();
  return *fixture;
}

// A canned partial book of the venue's market, then each line of the input.
void FeedBook(const fuzzing::Venue& venue, std::string_view lines) {
  exchange::WsKeepper& keeper = *venue.base->DepthClient();
  const std::string market = venue.symbol.Ex == "fx-sp" ? "BTC/USD" : "BTC-PERP";
  fuzzing::Deliver(keeper,
                   R"({"channel":"orderbook","market":")" + market +
                       R"(","type":"partial","data":{"action":"partial","time":1700000000.5,)"
                       R"("bids":[[99.5,1.0],[99.0,2.5]],"asks":[[100.5,0.25],[101.0,3.0]]}})",
                   nullptr);
  fuzzing::DeliverLines(keeper, lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzzing::ReadInput(data, size, kDecoders);
  if (!input) return 0;
  Fixture& f = Fixtures();
  if (input->decoder == kBookSequence) {
    FeedBook(fuzzing::Pick(f.venues, input->pick), input->body);
  } else {
    fuzzing::FuzzShared(f.venues, input->decoder, input->pick, input->body);
  }
  return 0;
}
