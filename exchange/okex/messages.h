// The stream messages of OKEx, decoded once per frame with simdjson On
// Demand straight into the model's records. Member names are matched
// exactly; decimals are read from their original text, and an empty text in
// a field of a ticker reads as zero. The text frame "pong" (OKEx's answer to
// "ping") decodes as a pong, so it keeps a stream alive without disturbing it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/base/stream_kit.h"
#include "exchange/model/market_records.h"
#include "exchange/net/ws.h"

namespace exchange::okex {

// What every OKEx stream message may carry beside its data: an event
// ("subscribe", "unsubscribe", "error", "login"), the channel and
// instrument of "arg", and an error's code and message. Views into the frame,
// valid during the handler.
struct StreamHead {
  bool Pong = false;
  std::string_view Event;
  std::string_view Channel;
  std::string_view InstID;
  std::string_view Code;
  std::string_view Msg;
  bool HasData = false;
};

// A "tickers" message: one record per item of "data".
class TickerEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  struct Item {
    std::string_view InstID;
    std::shared_ptr<Ticker> Data = std::make_shared<Ticker>();
    Error Err;  // a field that does not read; the item is skipped
  };
  StreamHead Head;
  std::vector<Item> Items;
};

// A candle message: the first row of "data" (ts, o, h, l, c, vol, volCcy, ...).
class KLineEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  StreamHead Head;
  std::vector<Decimal> Row;
};

// A "books5" message: the first book of "data", a full snapshot.
class DepthEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  StreamHead Head;
  std::shared_ptr<Depth> Data = std::make_shared<Depth>();
};

// A private stream message as a JSON document, or a pong.
class WalletEventValue : public base::JsonEventValue {
 public:
  Error Decode(std::string_view payload) override;
  bool Pong = false;
};

}  // namespace exchange::okex
