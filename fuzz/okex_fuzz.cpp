// Fuzzes the OKEx connector's decoders (see connector_fuzz.h): the public
// stream's tickers and books5, the business stream's candles, the private
// stream's account, position and order messages, and the REST replies of
// instruments, tickers, candles, server time, balance, positions and the
// order calls. Three started connectors (spot, USDT swaps, coin swaps), each
// with its own loopback server, since OKEx names the same paths for all.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exchange/okex/messages.h"
#include "exchange/okex/okex.h"
#include "fuzz/connector_fuzz.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace exchange::okex;
using fuzzing::RoundTrip;

std::string Answer(const std::string& data) {
  return R"({"code":"0","msg":"","data":)" + data + "}";
}

// OKEx's order record of "fuzz1" (order id 1): it answers the placement,
// which reads its "ordId", and the query that follows it.
std::string OrderRecord(const std::string& inst) {
  return R"({"instId":")" + inst +
         R"(","clOrdId":"fuzz1","ordId":"1","sz":"1","px":"100","lever":"5","accFillSz":"0",)"
         R"("avgPx":"","ordType":"limit","side":"buy","posSide":"net","state":"live"})";
}

void Serve(fuzzing::Replies& r, const OKExConf& c, const std::string& inst) {
  const bool spot = c.Exchange == "ok-sp";
  r.Serve(c.Time, Answer(R"([{"ts":"1700000000000"}])"));
  if (spot) {
    r.Serve(c.ExchangeInfo,
            Answer(R"([{"instType":"SPOT","instId":"BTC-USDT","baseCcy":"BTC","quoteCcy":"USDT",)"
                   R"("lotSz":"0.0001","minSz":"0.0001","tickSz":"0.1"}])"));
  } else {
    r.Serve(c.ExchangeInfo, Answer(R"([{"instType":"SWAP","instId":")" + inst + R"(","uly":")" +
                                   inst.substr(0, inst.size() - 5) + R"(","settleCcy":")" +
                                   (c.Exchange == "ok-uc" ? "USDT" : "BTC") +
                                   R"(","ctVal":"0.01","lotSz":"1","minSz":"1","tickSz":"0.1"}])"));
  }
  r.Serve(c.Ticker, Answer(R"([{"instId":")" + inst +
                           R"(","last":"100","askPx":"101","askSz":"2","bidPx":"99",)"
                           R"("bidSz":"1","ts":"1700000000000"}])"));
  r.Serve(c.KLine, Answer(R"([["1700000000000","100","101","99","100","1"]])"));
  r.Serve(c.AccountConf, Answer(R"([{"uid":"1","acctLv":"2","posMode":"net_mode"}])"));
  r.Serve(c.AccountInfo, Answer(R"([{"totalEq":"1000","details":[)"
                                R"({"ccy":"USDT","availEq":"900","cashBal":"1000"},)"
                                R"({"ccy":"BTC","availEq":"","availBal":"1","cashBal":"1"}]}])"));
  if (!c.PositionInfo.empty()) {
    r.Serve(c.PositionInfo, Answer(R"([{"instId":")" + inst +
                                   R"(","pos":"1","avgPx":"100","lever":"5","upl":"0",)"
                                   R"("posSide":"net"}])"));
  }
  if (!c.Leverage.empty()) {
    r.Serve(c.Leverage, Answer(R"([{"instId":")" + inst + R"(","lever":"5","mgnMode":"cross"}])"));
  }
  r.Serve(c.Order, Answer("[" + OrderRecord(inst) + "]"));  // also QueryOrder
  r.Serve(c.CancelOrder, Answer(R"([{"clOrdId":"fuzz1","ordId":"1","sCode":"0","sMsg":""}])"));
  r.Serve(c.OpenOrders, Answer("[" + OrderRecord(inst) + "]"));
  r.Serve(c.AllOrders, Answer("[]"));
}

std::string PathOf(const OKExConf& c, unsigned decoder) {
  switch (decoder) {
    case fuzzing::kSymbolsReply:
      return c.ExchangeInfo;
    case fuzzing::kTickersReply:
      return c.Ticker;
    case fuzzing::kKLinesReply:
      return c.KLine;
    case fuzzing::kTimeReply:
      return c.Time;
    case fuzzing::kBalancesReply:
    case fuzzing::kAccountReply:
      return c.AccountInfo;
    case fuzzing::kHoldingsReply:
      return c.PositionInfo.empty() ? c.AccountInfo : c.PositionInfo;
    case fuzzing::kPlaceReply:
    case fuzzing::kQueryReply:
      return c.Order;
    case fuzzing::kCancelReply:
      return c.CancelOrder;
    case fuzzing::kOpenOrdersReply:
      return c.OpenOrders;
    case fuzzing::kAllOrdersReply:
      return c.AllOrders;
    default:
      return "";
  }
}

void CheckFrame(exchange::WsValue& value) {
  if (auto* t = dynamic_cast<TickerEventValue*>(&value)) {
    for (const TickerEventValue::Item& item : t->Items) {
      if (!item.Err) RoundTrip(*item.Data);
    }
  } else if (auto* d = dynamic_cast<DepthEventValue*>(&value)) {
    RoundTrip(*d->Data);
  }
}

using Fixture = fuzzing::Targets<OKEx>;

Fixture& Fixtures() {
  static Fixture* fixture = [] {
    fuzzing::QuietLogs();
    auto* f = new Fixture;
    const OKExConf* confs[] = {&OKExSPConf, &OKExUCConf, &OKExBCConf};
    const char* insts[] = {"BTC-USDT", "BTC-USDT-SWAP", "BTC-USD-SWAP"};
    for (int i = 0; i < 3; ++i) {
      OKExConf conf = *confs[i];
      fuzzing::Replies& replies = f->replies.emplace_back();
      conf.BaseURL = replies.http.Url();
      conf.MarketWs = "ws://127.0.0.1:9/ws/v5/public";  // discard port: refused at once
      conf.KLineWs = "ws://127.0.0.1:9/ws/v5/business";
      conf.NotifyWs = "ws://127.0.0.1:9/ws/v5/private";
      Serve(replies, conf, insts[i]);
      auto ok = NewOKEx(exchange::Owner{0, 0, conf.Exchange}, conf);
      fuzzing::Start(*ok, fuzzing::EveryCacheAndWallet(
                              R"("apikey":"fuzzkey","apisec":"fuzzsec","apipass":"fuzzpass")"));
      fuzzing::Venue v =
          fuzzing::VenueOf(*ok, replies, exchange::Symbol(conf.Exchange, UnifiedSymbol(insts[i])));
      v.order_id = "1";
      v.lever = i == 0 ? 0 : 5;  // spot orders carry no leverage
      v.path = [ok = ok.get()](unsigned decoder) { return PathOf(ok->Conf, decoder); };
      v.check_frame = CheckFrame;
      f->Add(std::move(ok), std::move(v));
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
