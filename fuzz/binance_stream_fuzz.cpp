// Fuzzes the Binance stream frames the way a keeper hands them over: the
// keeper's message type decodes the payload (with the padding a received
// frame has) and, when it decodes, the connector's handler takes it. The
// first byte picks the market kind and the stream: tickers, k-lines, depth
// or the account stream (spot and futures user events). A record a handler
// produced must print as JSON and read back the same.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "exchange/base/base.h"
#include "exchange/base/wallet.h"
#include "exchange/base/stream_kit.h"
#include "exchange/binance/messages.h"
#include "exchange/net/ws.h"
#include "fuzz/binance_fixture.h"
#include "fuzz/fuzz_check.h"

namespace {

using exchange::WsKeepper;
using namespace exchange::binance;

void CheckRecord(exchange::WsValue& value) {
  if (auto* t = dynamic_cast<TickerEventValue*>(&value)) {
    fuzzing::RoundTrip(*t->Data);
  } else if (auto* k = dynamic_cast<KLineEventValue*>(&value)) {
    fuzzing::RoundTrip(*k->Data);
  } else if (auto* d = dynamic_cast<DepthEventValue*>(&value)) {
    fuzzing::RoundTrip(*d->Data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzing::BinanceFixture& fixture = fuzzing::Binances();
  Binance& connector = fixture.Kind(data[0] >> 2);
  exchange::base::Base& base = connector.base();
  std::shared_ptr<WsKeepper> keepers[] = {base.TickerClient(), base.KLineClient(),
                                          base.DepthClient(), base.WalletClient()};
  WsKeepper& keeper = *keepers[data[0] & 3];
  // A received payload is followed by the padding simdjson may read.
  std::string frame(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string payload = frame;
  payload.resize(frame.size() + exchange::kWsPayloadPadding, '\0');
  std::string_view view(payload.data(), frame.size());
  std::unique_ptr<exchange::WsValue> value = keeper.Type();
  if (exchange::Error err = value->Decode(view)) return 0;
  exchange::Error handled = keeper.Message->OnMessage(view, *value);
  CheckRecord(*value);
  (void)handled;
  // Order events update the cached order the fixture placed.
  if (auto cached = base.LoadOrderCache("fuzz1", "1"); cached && cached->Response) {
    fuzzing::RoundTrip(*cached->Response);
  }
  return 0;
}
