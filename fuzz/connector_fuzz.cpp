// The pieces the connectors' fuzz targets share.
#include "fuzz/connector_fuzz.h"

#include <chrono>

#include "exchange/base/wallet.h"
#include "fuzz/fuzz_check.h"

namespace fuzzing {
namespace {

using exchange::Decimal;

template <class T>
void CheckMap(const T& records) {
  for (const auto& [key, record] : records) RoundTrip(*record);
}

void CheckOrder(const exchange::Result<exchange::OrderResponsePtr>& r) {
  if (r.ok() && *r) RoundTrip(**r);
}

}  // namespace

void Replies::Serve(const std::string& path, std::string body) {
  canned_[path] = body;
  http.Set(path, std::move(body));
}

void Replies::Fuzz(const std::string& path, std::string body, int status) {
  http.Set(path, std::move(body), status);
}

void Replies::Restore(const std::string& path) {
  auto it = canned_.find(path);
  if (it == canned_.end()) {
    http.Set(path, "{}", 404);
  } else {
    http.Set(path, it->second);
  }
}

std::string EveryCacheAndWallet(std::string_view credentials) {
  return R"({"ticker":{"enabled":1},"kline":{"enabled":1},"depth":{"enabled":1},)"
         R"("wallet":{"enabled":1,)" +
         std::string(credentials) + "}}";
}

std::shared_ptr<exchange::OrderRequest> FuzzOrder(const Venue& venue) {
  auto request = std::make_shared<exchange::OrderRequest>();
  request->Symbol = venue.symbol;
  request->Type = "LIMIT.GTC";
  request->ClientOrderID = venue.client_id;
  request->Side = "Buy";
  request->Lever = venue.lever;
  request->Quantity = Decimal(1);
  request->Price = Decimal(100);
  return request;
}

void Settle(const Venue& venue) {
  exchange::base::Base& base = *venue.base;
  if (auto wallet = base.WalletClient()) wallet->Stop();
  for (auto& keeper : {base.KLineClient(), base.DepthClient(), base.TickerClient()}) {
    if (keeper) keeper->ConnDelay = std::chrono::hours(1);
  }
  if (venue.klines && base.KLineClient()) {
    if (exchange::Error err = base.StartCacheKLine(venue.symbol, exchange::Duration1MIN)) {
      Fault("kline cache", err.Message());
    }
  }
  if (base.DepthClient()) {
    if (exchange::Error err = base.StartCacheDepth(venue.symbol)) {
      Fault("depth cache", err.Message());
    }
  }
  if (venue.order_id.empty()) return;
  auto placed = base.PlaceOrder(FuzzOrder(venue));
  if (!placed.ok()) Fault("order", placed.err().Message());
  Check(*placed && (*placed)->OrderID == venue.order_id, "order id",
        *placed ? (*placed)->OrderID : "none");
}

void Deliver(exchange::WsKeepper& keeper, std::string_view frame,
             const std::function<void(exchange::WsValue&)>& check) {
  // A received payload is followed by the padding simdjson may read.
  std::string payload(frame);
  payload.resize(frame.size() + exchange::kWsPayloadPadding, '\0');
  std::string_view view(payload.data(), frame.size());
  std::unique_ptr<exchange::WsValue> value = keeper.Type();
  if (exchange::Error err = value->Decode(view)) return;
  exchange::Error handled = keeper.Message->OnMessage(view, *value);
  (void)handled;
  if (check) check(*value);
}

void DeliverLines(exchange::WsKeepper& keeper, std::string_view lines) {
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    Deliver(keeper, lines.substr(0, end), nullptr);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
}

void CheckSymbols(const Venue& venue, const SymbolMap& symbols) {
  const Decimal v(123456789, -5);
  for (const auto& [key, info] : symbols) {
    Check(info->Symbol().Ex == venue.symbol.Ex, "symbol of another exchange", key);
    Check(info->Symbol().String() == key, "symbol filed under another key", key);
    (void)info->RoundBaseCeil(v).String();
    (void)info->RoundBaseFloor(v).String();
    (void)info->RoundQuoteCeil(v).String();
    (void)info->RoundQuoteFloor(v).String();
  }
}

void Call(const Venue& venue, unsigned decoder) {
  exchange::base::WalletLoader& w = *venue.wallet;
  const exchange::Symbol& symbol = venue.symbol;
  switch (decoder) {
    case kSymbolsReply:
      if (auto r = venue.sync_symbols(); r.ok()) CheckSymbols(venue, *r);
      break;
    case kTickersReply:
      if (auto r = venue.tickers->TickerListLatest({&symbol, 1}); r.ok()) CheckMap(*r);
      break;
    case kKLinesReply:
      if (!venue.klines) break;
      if (auto r = venue.klines->KLineList(symbol, exchange::Duration1MIN, 10); r.ok()) {
        for (const auto& k : *r) RoundTrip(*k);
      }
      break;
    case kTimeReply:
      if (auto r = w.LoadServerTime(); r.ok()) (void)exchange::UnixMilli(*r);
      break;
    case kBalancesReply:
      if (auto r = w.ListBalanceCall(); r.ok()) CheckMap(*r);
      break;
    case kHoldingsReply:
      if (auto r = w.ListHoldingCall(); r.ok()) CheckMap(*r);
      break;
    case kAccountReply:
      if (auto r = w.LoadAccountInfoCall(); r.ok()) (void)r->String();
      break;
    case kPlaceReply: {
      auto request = FuzzOrder(venue);
      request->ClientOrderID = venue.client_id + "2";
      request->Side = "Sell";
      request->Quantity = Decimal(2);
      request->Price = Decimal(101);
      CheckOrder(w.PlaceOrderCall(request));
      break;
    }
    case kCancelReply:
      CheckOrder(w.CancelOrderCall(symbol, venue.client_id, venue.order_id));
      break;
    case kQueryReply:
      CheckOrder(w.QueryOrderCall(symbol, venue.client_id, venue.order_id, true));
      break;
    case kOpenOrdersReply:
    case kAllOrdersReply:
      if (auto r = w.ListOrderCall(symbol, decoder == kOpenOrdersReply, 10); r.ok()) {
        for (const auto& o : *r) RoundTrip(*o);
      }
      break;
    default:
      break;
  }
}

std::optional<Input> ReadInput(const uint8_t* data, size_t size, unsigned decoders) {
  if (size < 2) return std::nullopt;
  return Input{data[0] % decoders, data[1],
               std::string_view(reinterpret_cast<const char*>(data + 2), size - 2)};
}

Venue& Pick(std::span<Venue> venues, uint8_t pick) { return venues[(pick & 0x7f) % venues.size()]; }

void FuzzShared(std::span<Venue> venues, unsigned decoder, uint8_t pick, std::string_view body) {
  Venue& venue = Pick(venues, pick);
  Replies& replies = *venue.replies;
  exchange::base::Base& base = *venue.base;
  if (decoder <= kAccountFrame) {
    std::shared_ptr<exchange::WsKeepper> keepers[] = {base.TickerClient(), base.KLineClient(),
                                                      base.DepthClient(), base.WalletClient()};
    if (auto& keeper = keepers[decoder]) Deliver(*keeper, body, venue.check_frame);
  } else {
    const std::string path = venue.path(decoder);
    if (path.empty()) return;
    replies.Fuzz(path, std::string(body), pick & 0x80 ? 400 : 200);
    Call(venue, decoder);
    replies.Restore(path);
    // A fuzzed symbol list is merged into the shared cache: the market the
    // other calls name gets its valid record back, so one input does not
    // change what the next one reaches.
    if (decoder == kSymbolsReply && !venue.sync_symbols().ok()) Fault("symbol list not restored");
  }
  // Order events and answers update the cached order "fuzz1".
  if (auto cached = base.LoadOrderCache(venue.client_id, venue.order_id);
      cached && cached->Response) {
    RoundTrip(*cached->Response);
  }
}

}  // namespace fuzzing
