// The public stream messages of FTX, decoded once per frame with simdjson On
// Demand straight into typed records. Every message carries "type"
// ("subscribed", "unsubscribed", "partial", "update", "pong", "error",
// "info"), and data messages "channel", "market" and "data". Decimals are
// read from their original text.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "exchange/ftx/book.h"
#include "exchange/model/market_records.h"
#include "exchange/net/ws.h"

namespace exchange::ftx {

// The members every FTX stream message may carry. Texts are views into the
// frame, valid while the handler runs.
struct StreamHead {
  std::string_view Type;
  std::string_view Channel;
  std::string_view Market;
  std::string_view Msg;  // of "error" and "info"
  int64_t Code = 0;
  bool HasData = false;
};

// A "ticker" message: "data" {"bid", "ask", "bidSize", "askSize", "last", "time"}.
class TickerEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  StreamHead Head;
  std::shared_ptr<Ticker> Data = std::make_shared<Ticker>();
  Decimal Time;  // seconds since the epoch, with a fraction
};

// An "orderbook" message: "data" {"action", "bids", "asks", "checksum", "time"}.
class DepthEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  StreamHead Head;
  std::vector<BookLevel> Bids;
  std::vector<BookLevel> Asks;
  bool HasChecksum = false;
  uint32_t Checksum = 0;
  // An entry with fewer than two numbers: the message can't be applied.
  bool Malformed = false;
};

}  // namespace exchange::ftx
