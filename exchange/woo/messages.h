// The public stream messages of WOO, decoded once per frame with simdjson On
// Demand straight into the model's records. Besides data records a stream
// carries WOO's answers to commands, whose "data" is the topic as a text,
// and its pings; the head tells them apart, so neither fails the decoding.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "exchange/model/market_records.h"
#include "exchange/net/ws.h"

namespace exchange::woo {

// The members every WOO stream message may carry. Texts are views into the
// frame, valid while the handler runs.
struct StreamHead {
  std::string_view Event;  // "ping", "pong", "subscribe", "unsubscribe"; empty on data
  std::string_view Topic;
  std::string_view ID;
  std::string_view ErrorMsg;
  std::string_view DataText;  // "data" sent as a text: the topic of an answer
  bool Success = true;
  bool HasData = false;  // "data" is an object: a record
  int64_t Ts = 0;

  // A command's answer, a ping or a pong: no record.
  bool Control() const { return !Event.empty() || !HasData; }
};

// "SPOT_BTC_USDT@bbo": "data" {"symbol", "ask", "askSize", "bid", "bidSize"}.
class TickerEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  StreamHead Head;
  std::string_view Symbol;
  std::shared_ptr<Ticker> Data = std::make_shared<Ticker>();
};

// "SPOT_BTC_USDT@kline_1m": "data" {"symbol", "type", "open", ..., "startTime", "endTime"}.
class KLineEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  StreamHead Head;
  std::string_view Symbol;
  std::string_view Type;
  std::shared_ptr<KLine> Data = std::make_shared<KLine>();
};

// "SPOT_BTC_USDT@orderbook": "data" {"symbol", "bids", "asks", "timestamp"},
// a whole book each time.
class DepthEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  StreamHead Head;
  std::string_view Symbol;
  std::shared_ptr<Depth> Data = std::make_shared<Depth>();
};

}  // namespace exchange::woo
