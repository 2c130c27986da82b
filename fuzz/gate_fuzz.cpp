// Fuzzes the Gate connector's decoders (see connector_fuzz.h): the tickers,
// book tickers, candlesticks and order books of the market stream, the
// private stream's balance, position and order pushes (a spot order push is
// followed by a query of the order), and the REST replies of the market
// list, order books (tickers), candles, accounts, positions and the order
// calls. Three started connectors (spot, USDT and BTC futures), each with
// its own loopback server.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/gate/gate.h"
#include "exchange/gate/messages.h"
#include "fuzz/connector_fuzz.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace exchange::gate;
using namespace std::chrono_literals;
using fuzzing::RoundTrip;

// Gate's order record of "t-fuzz1" (order id 1).
std::string OrderRecord(bool spot, const std::string& id) {
  if (spot) {
    return R"({"id":"1","text":"t-fuzz1","currency_pair":")" + id +
           R"(","type":"limit","side":"buy","amount":"1","price":"100","time_in_force":"gtc",)"
           R"("left":"1","filled_total":"0","status":"open"})";
  }
  return R"({"id":1,"text":"t-fuzz1","contract":")" + id +
         R"(","size":1,"left":1,"price":"100","fill_price":"0","tif":"gtc","is_close":false,)"
         R"("is_reduce_only":false,"status":"open","finish_as":""})";
}

void Serve(fuzzing::Replies& r, const GateConf& c, const std::string& id) {
  const bool spot = c.PositionInfo.empty();
  if (spot) {
    r.Serve(
        c.ExchangeInfo,
        R"([{"id":"BTC_USDT","base":"BTC","quote":"USDT","fee":"0.2","min_base_amount":"0.0001",)"
        R"("min_quote_amount":"1","amount_precision":4,"precision":2,)"
        R"("trade_status":"tradable","sell_start":0,"buy_start":0}])");
    r.Serve(c.Ticker, R"({"current":1700000000000,"update":1700000000000,)"
                      R"("asks":[["101","2"]],"bids":[["99","1"]]})");
    r.Serve(c.KLine, R"([["1700000000","1","100","101","99","100","100","true"]])");
    r.Serve(c.AccountInfo, R"([{"currency":"USDT","available":"900","locked":"100"},)"
                           R"({"currency":"BTC","available":"1","locked":"0"}])");
  } else {
    r.Serve(c.ExchangeInfo,
            R"([{"name":")" + id +
                R"(","type":"direct","quanto_multiplier":"0.0001","order_price_round":"0.1",)"
                R"("mark_price_round":"0.01","leverage_min":"1","leverage_max":"100",)"
                R"("maker_fee_rate":"-0.00025","taker_fee_rate":"0.00075","order_size_min":1,)"
                R"("order_size_max":1000000,"in_delisting":false}])");
    r.Serve(c.Ticker, R"({"current":1700000000.1,"update":1700000000.1,)"
                      R"("asks":[{"p":"101","s":2}],"bids":[{"p":"99","s":1}]})");
    r.Serve(c.KLine, R"([{"t":1700000000,"v":1,"c":"100","h":"101","l":"99","o":"100"}])");
    r.Serve(c.AccountInfo, R"({"currency":"USDT","total":"1000","available":"900",)"
                           R"("unrealised_pnl":"0","position_margin":"100"})");
    r.Serve(c.PositionInfo, R"([{"contract":")" + id +
                                R"(","size":1,"entry_price":"100","leverage":"5","margin":"20",)"
                                R"("unrealised_pnl":"0","mode":"single"}])");
    std::string leverage = c.Leverage;
    leverage.replace(leverage.find("%v"), 2, id);
    r.Serve(leverage, R"({"contract":")" + id +
                          R"(","size":0,"leverage":"0",)"
                          R"("cross_leverage_limit":"5","mode":"single"})");
  }
  r.Serve("POST " + c.Order, OrderRecord(spot, id));
  r.Serve("GET " + c.AllOrders, "[" + OrderRecord(spot, id) + "]");
  r.Serve(c.QueryOrder + "/1", OrderRecord(spot, id));  // also the cancel
}

std::string PathOf(const GateConf& c, unsigned decoder) {
  switch (decoder) {
    case fuzzing::kSymbolsReply:
      return c.ExchangeInfo;
    case fuzzing::kTickersReply:
      return c.Ticker;
    case fuzzing::kKLinesReply:
      return c.KLine;
    case fuzzing::kBalancesReply:
    case fuzzing::kAccountReply:
      return c.AccountInfo;
    case fuzzing::kHoldingsReply:
      return c.PositionInfo.empty() ? c.AccountInfo : c.PositionInfo;
    case fuzzing::kPlaceReply:
      return "POST " + c.Order;
    case fuzzing::kCancelReply:
    case fuzzing::kQueryReply:
      return c.QueryOrder + "/1";
    case fuzzing::kOpenOrdersReply:
    case fuzzing::kAllOrdersReply:
      return "GET " + c.AllOrders;
    default:
      return "";
  }
}

void CheckFrame(exchange::WsValue& value) {
  if (auto* t = dynamic_cast<TickerEventValue*>(&value)) {
    if (!t->Head.Err && !t->BookName.empty()) RoundTrip(*t->Book);
  } else if (auto* d = dynamic_cast<DepthEventValue*>(&value)) {
    if (!d->Head.Err && d->Head.HasResult) RoundTrip(*d->Data);
  }
}

using Fixture = fuzzing::Targets<Gate>;

Fixture& Fixtures() {
  static Fixture* fixture = [] {
    fuzzing::QuietLogs();
    auto* f = new Fixture;
    const GateConf* confs[] = {&GateSPConf, &GateUCConf, &GateBCConf};
    const char* ids[] = {"BTC_USDT", "BTC_USDT", "BTC_USD"};
    for (int i = 0; i < 3; ++i) {
      GateConf conf = *confs[i];
      fuzzing::Replies& replies = f->replies.emplace_back();
      conf.BaseURL = replies.http.Url();
      conf.MarketWs = conf.NotifyWs = "ws://127.0.0.1:9/ws";  // discard port: refused at once
      Serve(replies, conf, ids[i]);
      auto gate = NewGate(exchange::Owner{0, 0, conf.Exchange}, conf);
      gate->TickerWaitTimeout = 1ms;
      fuzzing::Start(*gate, fuzzing::EveryCacheAndWallet(
                                R"("apikey":"fuzzkey","apisec":"fuzzsec","userid":"42")"));
      fuzzing::Venue v =
          fuzzing::VenueOf(*gate, replies, exchange::Symbol(conf.Exchange, UnifiedSymbol(ids[i])));
      v.client_id = "t-fuzz1";
      v.order_id = "1";
      v.lever = i == 0 ? 0 : 5;  // spot orders carry no leverage
      v.path = [g = gate.get()](unsigned decoder) { return PathOf(g->Conf, decoder); };
      v.check_frame = CheckFrame;
      f->Add(std::move(gate), std::move(v));
    }
    return f;
  }();
  return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzzing::ReadInput(data, size, fuzzing::kDecoders);
  if (input) fuzzing::FuzzShared(Fixtures().venues, input->decoder, input->pick, input->body);
  return 0;
}
