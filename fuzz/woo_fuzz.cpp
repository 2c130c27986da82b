// Fuzzes the WOO connector's decoders (see connector_fuzz.h): the public
// stream's bbo, k-line and order-book messages, the private stream's
// execution reports and position (balance) messages, and the REST replies
// of the symbol list, order books (tickers), k-lines, holdings and the
// order calls. One started spot connector; its client order ids are
// numbers, as WOO's are.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/woo/messages.h"
#include "exchange/woo/woo.h"
#include "fuzz/connector_fuzz.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace exchange::woo;
using fuzzing::RoundTrip;

// WOO's order record of the placed order (client id 101, order id 1).
constexpr const char* kOrder =
    R"({"success":true,"symbol":"SPOT_BTC_USDT","order_id":1,"client_order_id":101,)"
    R"("type":"LIMIT","side":"BUY","status":"NEW","quantity":1,"price":100,"executed":0,)"
    R"("average_executed_price":null,"amount":0})";

// Paths are built from the same conf fields that PathOf reads, so a path changed here has to
// change there too, or a fuzzed reply goes to an address the connector does not ask for. The
// bodies all describe one market, SPOT_BTC_USDT.
void Serve(fuzzing::Replies& r, const WooConf& c) {
  r.Serve(c.ExchangeInfo, R"({"success":true,"rows":[{"symbol":"SPOT_BTC_USDT","quote_min":0,)"
                          R"("quote_max":100000,"quote_tick":0.01,"base_min":0.0001,"base_max":20,)"
                          R"("base_tick":0.0001,"min_notional":1,"price_range":0.1,)"
                          R"("created_time":"1575441595.65","updated_time":"1575441595.65"}]})");
  r.Serve(c.Orderbook + "/SPOT_BTC_USDT",
          R"({"success":true,"asks":[{"price":101,"quantity":2}],)"
          R"("bids":[{"price":99,"quantity":1}],"timestamp":1700000000000})");
  r.Serve(c.KLine,
          R"({"success":true,"rows":[{"open":100,"close":100,"low":99,"high":101,"volume":1,)"
          R"("amount":100,"symbol":"SPOT_BTC_USDT","type":"1m",)"
          R"("start_timestamp":1700000000000,"end_timestamp":1700000060000}]})");
  r.Serve(c.AccountInfo, R"({"success":true,"holding":[{"token":"USDT","holding":1000,)"
                         R"("frozen":100},{"token":"BTC","holding":1,"frozen":0}]})");
  // The placement (POST) and the cancel (DELETE) share the path.
  r.Serve(c.Order, R"({"success":true,"order_id":1,"client_order_id":101,"status":"CANCEL_SENT"})");
  // The last path segment is the order id. It has to agree with order_id in kOrder and with the
  // venue's order_id set in Fixtures, both 1.
  r.Serve(c.QueryOrder + "/1", kOrder);
  r.Serve(c.ListOrder, std::string(R"({"success":true,"rows":[)") + kOrder + "]}");
}

// Several decoders can read one reply: balances, holdings and account all come from AccountInfo,
// and open and all orders both from ListOrder. A decoder with no REST path here gets an empty
// text.
std::string PathOf(const WooConf& c, unsigned decoder) {
  switch (decoder) {
    case fuzzing::kSymbolsReply:
      return c.ExchangeInfo;
    case fuzzing::kTickersReply:
      return c.Orderbook + "/SPOT_BTC_USDT";
    case fuzzing::kKLinesReply:
      return c.KLine;
    case fuzzing::kBalancesReply:
    case fuzzing::kHoldingsReply:
    case fuzzing::kAccountReply:
      return c.AccountInfo;
    case fuzzing::kPlaceReply:
    case fuzzing::kCancelReply:
      return c.Order;
    case fuzzing::kQueryReply:
      return c.QueryOrder + "/1";
    case fuzzing::kOpenOrdersReply:
    case fuzzing::kAllOrdersReply:
      return c.ListOrder;
    default:
      return "";
  }
}

// Picks the event type at run time, since a pointer dynamic_cast gives null on a mismatch. Data is
// dereferenced only when the head is not a control message, and a value of another type passes
// through unchecked.
void CheckFrame(exchange::WsValue& value) {
  if (auto* t = dynamic_cast<TickerEventValue*>(&value)) {
    if (!t->Head.Control()) RoundTrip(*t->Data);
  } else if (auto* k = dynamic_cast<KLineEventValue*>(&value)) {
    if (!k->Head.Control()) RoundTrip(*k->Data);
  } else if (auto* d = dynamic_cast<DepthEventValue*>(&value)) {
    if (!d->Head.Control()) RoundTrip(*d->Data);
  }
}

using Fixture = fuzzing::Targets<Woo>;

// Built on the first call and then shared by all inputs, so connector state carries over from one
// input to the next. The fixture is never deleted, which keeps its connector and reply server
// alive until the process ends.
Fixture& Fixtures() {
  static Fixture* fixture = [] {
    fuzzing::QuietLogs();
    auto* f = new Fixture;
    fuzzing::Replies& replies = f->replies.emplace_back();
    // A copy, so pointing the addresses at the local server leaves the preset as it was.
    WooConf conf = WooSPConf;
    conf.BaseURL = replies.http.Url();
    conf.MarketWs = "ws://127.0.0.1:9/ws/stream";  // discard port: refused at once
    conf.NotifyWs = "ws://127.0.0.1:9/v2/ws/private/stream";
    // The replies are in place before Start, so a request made while the connector starts already
    // finds its answer.
    Serve(replies, conf);
    auto woo = NewWoo(exchange::Owner{0, 0, conf.Exchange}, conf);
    fuzzing::Start(
        *woo, R"({"appid":"fuzzapp","apikey":"fuzzkey","apisec":"fuzzsec","ticker":{"enabled":1},)"
              R"("kline":{"enabled":1},"depth":{"enabled":1},)"
              R"("wallet":{"enabled":1,"apikey":"fuzzkey","apisec":"fuzzsec"}})");
    fuzzing::Venue v = fuzzing::VenueOf(*woo, replies, exchange::Symbol(conf.Exchange, "BTCUSDT"));
    // Both ids match the canned order record, client id 101 and order id 1, so that calls made
    // with them refer to the order the replies describe.
    v.client_id = "101";
    v.order_id = "1";
    v.lever = 0;
    // Captures the raw pointer because the local conf is gone once this lambda returns. The
    // pointer stays good after the move below, which hands over ownership but does not relocate
    // the connector.
    v.path = [w = woo.get()](unsigned decoder) { return PathOf(w->Conf, decoder); };
    v.check_frame = CheckFrame;
    // Has to come last: woo is empty after the move, and the lines above still dereference it.
    f->Add(std::move(woo), std::move(v));
    return f;
  }();
  return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzzing::ReadInput(data, size, fuzzing::kDecoders);
  // Fixtures() is reached only for an input that ReadInput accepts, so a rejected one never pays
  // for the setup.
  if (input) fuzzing::FuzzShared(Fixtures().venues, input->decoder, input->pick, input->body);
  return 0;
}
