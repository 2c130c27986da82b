// Fuzzes the Huobi connector's decoders (see connector_fuzz.h). Market
// frames and contract notifications arrive gzip-compressed: the shared
// stream decoders hand the input over as the received frame (the inflation
// path itself), and four more decoders compress the input first, so its
// text reaches the JSON decoders of tickers, k-lines, books and the private
// stream. The REST replies: symbols and contracts, tickers, k-lines, server
// time, balances, positions and the order calls. Three started connectors
// (spot, USDT- and coin-margined swaps), each with its own loopback server.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/huobi/huobi.h"
#include "exchange/huobi/messages.h"
#include "fuzz/connector_fuzz.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace exchange::huobi;
using fuzzing::RoundTrip;

// The compressed decoders: kTickerFrame + kCompressed is the ticker's, and so on.
constexpr unsigned kCompressed = fuzzing::kDecoders;
constexpr unsigned kDecoders = fuzzing::kDecoders + 4;

std::string Gzip(std::string_view text) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    fuzzing::Fault("deflateInit2");
  }
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fuzzing::Fault("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Ok(const std::string& data) { return R"({"status":"ok","data":)" + data + "}"; }

// Spot paths are Huobi's own; 100 is the spot account's id.
constexpr const char* kSpotOrder =
    R"({"id":1,"symbol":"btcusdt","account-id":100,"client-order-id":"fuzz1","amount":"1",)"
    R"("price":"100","type":"buy-limit","field-amount":"0","field-cash-amount":"0",)"
    R"("state":"submitted"})";

void ServeSpot(fuzzing::Replies& r) {
  r.Serve("/v1/common/symbols",
          Ok(R"([{"base-currency":"btc","quote-currency":"usdt","price-precision":2,)"
             R"("amount-precision":6,"symbol-partition":"main","symbol":"btcusdt",)"
             R"("state":"online","value-precision":8,"limit-order-min-order-amt":"0.0001",)"
             R"("min-order-value":"5","leverage-ratio":"5"}])"));
  r.Serve("/market/tickers", Ok(R"([{"symbol":"btcusdt","bid":99,"bidSize":1,"ask":101,)"
                                R"("askSize":2,"close":100}])"));
  r.Serve("/market/history/kline",
          Ok(R"([{"id":1700000000,"open":100,"close":100,"low":99,"high":101,"amount":1,)"
             R"("vol":100,"count":3}])"));
  r.Serve("/v1/common/timestamp", Ok("1700000000000"));
  r.Serve("/v1/account/accounts",
          Ok(R"([{"id":100,"type":"spot","subtype":"","state":"working"}])"));
  r.Serve("/v1/account/accounts/100/balance",
          Ok(R"({"id":100,"type":"spot","state":"working","list":[)"
             R"({"currency":"usdt","type":"trade","balance":"900"},)"
             R"({"currency":"usdt","type":"frozen","balance":"100"},)"
             R"({"currency":"btc","type":"trade","balance":"1"}]})"));
  r.Serve("/v1/order/orders/place", Ok(R"("1")"));
  r.Serve("/v1/order/orders/1", Ok(kSpotOrder));
  r.Serve("/v1/order/orders/1/submitcancel", Ok(R"("1")"));
  r.Serve("/v1/order/openOrders", Ok(std::string("[") + kSpotOrder + "]"));
  r.Serve("/v1/order/orders", Ok("[]"));
}

std::string SpotPath(unsigned decoder) {
  switch (decoder) {
    case fuzzing::kSymbolsReply:
      return "/v1/common/symbols";
    case fuzzing::kTickersReply:
      return "/market/tickers";
    case fuzzing::kKLinesReply:
      return "/market/history/kline";
    case fuzzing::kTimeReply:
      return "/v1/common/timestamp";
    case fuzzing::kBalancesReply:
    case fuzzing::kHoldingsReply:
    case fuzzing::kAccountReply:
      return "/v1/account/accounts/100/balance";
    case fuzzing::kPlaceReply:
      return "/v1/order/orders/place";
    case fuzzing::kCancelReply:
      return "/v1/order/orders/1/submitcancel";
    case fuzzing::kQueryReply:
      return "/v1/order/orders/1";
    case fuzzing::kOpenOrdersReply:
      return "/v1/order/openOrders";
    case fuzzing::kAllOrdersReply:
      return "/v1/order/orders";
    default:
      return "";
  }
}

std::string SwapOrder(const std::string& code) {
  return R"({"contract_code":")" + code +
         R"(","client_order_id":101,"order_id":1,"order_id_str":"1","volume":1,"price":100,)"
         R"("trade_volume":0,"trade_turnover":0,"lever_rate":5,"offset":"open","status":3,)"
         R"("order_price_type":"limit","direction":"buy"})";
}

void ServeSwap(fuzzing::Replies& r, const HuobiSwapConf& c, const std::string& code) {
  const bool usdt = c.Exchange == "hb-uc";
  r.Serve(c.ContactInfo, Ok(R"([{"symbol":"BTC","contract_code":")" + code +
                            R"(","contract_size":0.001,"price_tick":0.1,)"
                            R"("create_date":"20201021","contract_status":1,)"
                            R"("support_margin_mode":"all"}])"));
  r.Serve(c.Ticker, R"({"status":"ok","ticks":[{"contract_code":")" + code +
                        R"(","bid":[99,1],"ask":[101,2],"close":"100"}],"ts":1700000000000})");
  r.Serve(c.KLine, Ok(R"([{"id":1700000000,"open":100,"close":100,"low":99,"high":101,)"
                      R"("amount":1,"vol":1,"count":1,"trade_turnover":100}])"));
  r.Serve("/api/v1/timestamp", R"({"status":"ok","ts":1700000000000})");
  r.Serve(c.AccountInfo, Ok(std::string(R"([{")") + (usdt ? "margin_asset" : "symbol") + R"(":")" +
                            (usdt ? "USDT" : "BTC") +
                            R"(","margin_balance":1000,"withdraw_available":900,)"
                            R"("margin_frozen":100}])"));
  r.Serve(c.PositionInfo, Ok(R"([{"contract_code":")" + code +
                             R"(","direction":"buy","volume":1,"lever_rate":5,)"
                             R"("profit_unreal":0,"cost_open":100}])"));
  r.Serve(c.PlaceOrder, Ok(R"({"order_id":1,"order_id_str":"1","client_order_id":101})"));
  r.Serve(c.OrderInfo, Ok("[" + SwapOrder(code) + "]"));
  r.Serve(c.CancelOrder, Ok(R"({"errors":[],"successes":"1"})"));
  r.Serve(c.OpenOrders, Ok(R"({"orders":[)" + SwapOrder(code) + R"(],"total_page":1})"));
  r.Serve(c.HisOrders, Ok(R"({"orders":[],"total_page":1})"));
}

std::string SwapPath(const HuobiSwapConf& c, unsigned decoder) {
  switch (decoder) {
    case fuzzing::kSymbolsReply:
      return c.ContactInfo;
    case fuzzing::kTickersReply:
      return c.Ticker;
    case fuzzing::kKLinesReply:
      return c.KLine;
    case fuzzing::kTimeReply:
      return "/api/v1/timestamp";
    case fuzzing::kBalancesReply:
    case fuzzing::kAccountReply:
      return c.AccountInfo;
    case fuzzing::kHoldingsReply:
      return c.PositionInfo;
    case fuzzing::kPlaceReply:
      return c.PlaceOrder;
    case fuzzing::kCancelReply:
      return c.CancelOrder;
    case fuzzing::kQueryReply:
      return c.OrderInfo;
    case fuzzing::kOpenOrdersReply:
      return c.OpenOrders;
    case fuzzing::kAllOrdersReply:
      return c.HisOrders;
    default:
      return "";
  }
}

void CheckFrame(exchange::WsValue& value) {
  if (auto* t = dynamic_cast<SpotTickerRaw*>(&value)) {
    if (t->Head.HasTick) RoundTrip(*t->Data);
  } else if (auto* d = dynamic_cast<DepthRaw*>(&value)) {
    if (d->Head.HasTick) RoundTrip(*d->Data);
  }
}

using Fixture = fuzzing::Targets<Huobi>;

// A started Huobi connector as a venue on its loopback server.
fuzzing::Venue HuobiVenue(Huobi& hb, fuzzing::Replies& replies, const exchange::Symbol& symbol) {
  fuzzing::Start(hb, fuzzing::EveryCacheAndWallet(R"("apikey":"fuzzkey","apisec":"fuzzsec")"));
  fuzzing::Venue v = fuzzing::VenueOf(hb, replies, symbol);
  v.order_id = "1";
  v.check_frame = CheckFrame;
  return v;
}

Fixture& Fixtures() {
  static Fixture* fixture = [] {
    fuzzing::QuietLogs();
    auto* f = new Fixture;
    {
      fuzzing::Replies& replies = f->replies.emplace_back();
      HuobiSpotConf conf{replies.http.Url(), "ws://127.0.0.1:9/ws",  // discard port
                         "ws://127.0.0.1:9/ws/v2"};
      ServeSpot(replies);
      auto spot = std::make_shared<HuobiSpot>(exchange::Owner{0, 0, "hb-sp"}, conf);
      fuzzing::Venue v = HuobiVenue(*spot, replies, exchange::Symbol("hb-sp", "BTCUSDT"));
      v.lever = 0;  // spot orders carry no leverage
      v.path = SpotPath;
      f->Add(std::move(spot), std::move(v));
    }
    const HuobiSwapConf* confs[] = {&HuobiSwapConfUC, &HuobiSwapConfBC};
    const char* codes[] = {"BTC-USDT", "BTC-USD"};
    for (int i = 0; i < 2; ++i) {
      fuzzing::Replies& replies = f->replies.emplace_back();
      HuobiSwapConf conf = *confs[i];
      conf.BaseURL = replies.http.Url();
      conf.MarketWs = "ws://127.0.0.1:9" + conf.MarketWs;  // discard port: refused at once
      conf.NotifyWs = "ws://127.0.0.1:9" + conf.NotifyWs;
      ServeSwap(replies, conf, codes[i]);
      auto swap = NewHuobiSwap(exchange::Owner{0, 0, conf.Exchange}, conf);
      fuzzing::Venue v =
          HuobiVenue(*swap, replies, exchange::Symbol(conf.Exchange, UnifiedSwapSymbol(codes[i])));
      v.client_id = "101";  // contract client order ids are numbers
      v.path = [s = swap.get()](unsigned decoder) { return SwapPath(s->Conf, decoder); };
      f->Add(std::move(swap), std::move(v));
    }
    return f;
  }();
  return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzzing::ReadInput(data, size, kDecoders);
  if (!input) return 0;
  Fixture& f = Fixtures();
  if (input->decoder >= kCompressed) {
    fuzzing::FuzzShared(f.venues, input->decoder - kCompressed, input->pick, Gzip(input->body));
  } else {
    fuzzing::FuzzShared(f.venues, input->decoder, input->pick, input->body);
  }
  return 0;
}
