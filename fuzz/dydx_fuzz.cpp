// Fuzzes the dYdX connector's decoders (see connector_fuzz.h): the order-book
// channel (both keepers, tickers and depths are projections of one book),
// the account channel's accounts, positions and orders, and the REST replies
// of markets, order books (tickers), candles, server time, accounts,
// positions and the order calls. One more decoder (kBookSequence) keeps a
// book: a canned snapshot, then each line of the input as a further frame
// (incremental updates with offsets), on the ticker keeper when the second
// byte is odd, else on the depth keeper.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/dydx/book.h"
#include "exchange/dydx/dydx.h"
#include "exchange/dydx/messages.h"
#include "fuzz/connector_fuzz.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace exchange::dydx;
using namespace std::chrono_literals;

constexpr unsigned kBookSequence = fuzzing::kDecoders;
constexpr unsigned kDecoders = fuzzing::kDecoders + 1;

// dYdX's own client test key: no secret, order signatures only need to be made.
constexpr const char* kStarkKey = "58c7d5a90b1776bde86ebac077e053ed85b0f7164f53b080304a531947f46e3";

constexpr const char* kOrder =
    R"({"id":"1","clientId":"fuzz1","accountId":"a","market":"BTC-USD","side":"BUY",)"
    R"("price":"100","size":"1","remainingSize":"1","type":"LIMIT","timeInForce":"GTT",)"
    R"("postOnly":false,"status":"OPEN","createdAt":"2023-11-14T22:13:20.000Z"})";

void Serve(fuzzing::Replies& r, const DYDXConf& c) {
  r.Serve(c.Time, R"({"iso":"2023-11-14T22:13:20.000Z","epoch":1700000000})");
  r.Serve(
      c.Markets,
      R"({"markets":{"BTC-USD":{"market":"BTC-USD","status":"ONLINE","baseAsset":"BTC",)"
      R"("quoteAsset":"USD","stepSize":"0.0001","tickSize":"1","minOrderSize":"0.001",)"
      R"("type":"PERPETUAL","initialMarginFraction":"0.05","assetResolution":"10000000000"}}})");
  r.Serve(c.Orderbook + "/BTC-USD", R"({"bids":[{"price":"99","size":"1"}],)"
                                    R"("asks":[{"price":"101","size":"2"}]})");
  r.Serve(
      c.KLine + "/BTC-USD",
      R"({"candles":[{"startedAt":"2023-11-14T22:13:00.000Z","updatedAt":"2023-11-14T22:13:20.000Z",)"
      R"("market":"BTC-USD","resolution":"1MIN","low":"99","high":"101","open":"100",)"
      R"("close":"100","baseTokenVolume":"1","trades":"3","usdVolume":"100"}]})");
  r.Serve(c.AccountInfo, R"({"accounts":[{"positionId":"42","accountNumber":"0","equity":"1000",)"
                         R"("freeCollateral":"900","openPositions":{}}]})");
  r.Serve(c.PositionInfo, R"({"positions":[{"market":"BTC-USD","status":"OPEN","side":"LONG",)"
                          R"("size":"1","entryPrice":"100","unrealizedPnl":"0"}]})");
  r.Serve("POST " + c.Order, std::string(R"({"order":)") + kOrder + "}");
  r.Serve("GET " + c.ListOrder, std::string(R"({"orders":[)") + kOrder + "]}");
  r.Serve("GET " + c.QueryOrder + "/1", std::string(R"({"order":)") + kOrder + "}");
  r.Serve("DELETE " + c.CancelOrder + "/1", std::string(R"({"cancelOrder":)") + kOrder + "}");
}

std::string PathOf(const DYDXConf& c, unsigned decoder) {
  switch (decoder) {
    case fuzzing::kSymbolsReply:
      return c.Markets;
    case fuzzing::kTickersReply:
      return c.Orderbook + "/BTC-USD";
    case fuzzing::kKLinesReply:
      return c.KLine + "/BTC-USD";
    case fuzzing::kTimeReply:
      return c.Time;
    case fuzzing::kBalancesReply:
    case fuzzing::kAccountReply:
      return c.AccountInfo;
    case fuzzing::kHoldingsReply:
      return c.PositionInfo;
    case fuzzing::kPlaceReply:
      return "POST " + c.Order;
    case fuzzing::kCancelReply:
      return "DELETE " + c.CancelOrder + "/1";
    case fuzzing::kQueryReply:
      return "GET " + c.QueryOrder + "/1";
    case fuzzing::kOpenOrdersReply:
    case fuzzing::kAllOrdersReply:
      return "GET " + c.ListOrder;
    default:
      return "";
  }
}

using Fixture = fuzzing::Targets<DYDX>;

Fixture& Fixtures() {
  static Fixture* fixture = [] {
    fuzzing::QuietLogs();
    auto* f = new Fixture;
    fuzzing::Replies& replies = f->replies.emplace_back();
    DYDXConf conf = DYDXUCConf;
    conf.BaseURL = replies.http.Url();
    conf.MarketWs = conf.NotifyWs = "ws://127.0.0.1:9/v3/ws";  // discard port: refused at once
    Serve(replies, conf);
    auto dydx = NewDYDX(exchange::Owner{0, 0, conf.Exchange}, conf);
    fuzzing::Start(*dydx, fuzzing::EveryCacheAndWallet(
                              R"("apikey":"fuzzkey","apipass":"fuzzpass",)"
                              R"("apisec":"ZHlkeC10ZXN0LXNlY3JldC1ieXRlcyEh","prikey":")" +
                              std::string(kStarkKey) + R"(")"));
    fuzzing::Venue v =
        fuzzing::VenueOf(*dydx, replies, exchange::Symbol(conf.Exchange, UnifiedName("BTC-USD")));
    v.order_id = "1";
    v.lever = 0;  // dYdX sets no leverage per order
    v.path = [d = dydx.get()](unsigned decoder) { return PathOf(d->Conf, decoder); };
    f->Add(std::move(dydx), std::move(v));
    return f;
  }();
  return *fixture;
}

// A canned snapshot of BTC-USD, then each line of the input.
void FeedBook(const fuzzing::Venue& venue, bool ticker, std::string_view lines) {
  exchange::WsKeepper& keeper = ticker ? *venue.base->TickerClient() : *venue.base->DepthClient();
  fuzzing::Deliver(keeper,
                   R"({"type":"subscribed","id":"BTC-USD","channel":"v3_orderbook",)"
                   R"("contents":{"asks":[{"price":"101","size":"2","offset":"7"},)"
                   R"({"price":"102","size":"1","offset":"7"}],)"
                   R"("bids":[{"price":"100.5","size":"1","offset":"8"},)"
                   R"({"price":"99","size":"3","offset":"6"}]}})",
                   nullptr);
  fuzzing::DeliverLines(keeper, lines);
  // The book the frames left: its sized levels hold a size, and its
  // projections print and read back.
  if (auto book = dynamic_cast<DYDX*>(venue.wallet)->Book("BTC-USD")) {
    for (const auto& [price, size] : book->Bids()) {
      fuzzing::Check(!size.IsZero(), "bid level without size", price.String());
    }
    for (const auto& [price, size] : book->Asks()) {
      fuzzing::Check(!size.IsZero(), "ask level without size", price.String());
    }
    if (auto tick = book->ProjectTicker("dy-uc", true)) fuzzing::RoundTrip(*tick);
    fuzzing::RoundTrip(book->ProjectDepth("dy-uc", 20));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzzing::ReadInput(data, size, kDecoders);
  if (!input) return 0;
  Fixture& f = Fixtures();
  if (input->decoder == kBookSequence) {
    FeedBook(f.venues[0], input->pick & 1, input->body);
  } else {
    fuzzing::FuzzShared(f.venues, input->decoder, input->pick, input->body);
  }
  return 0;
}
