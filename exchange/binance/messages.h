// The market stream messages of Binance, decoded once per frame with
// simdjson On Demand straight into the model's records, so a handler only
// names the market and hands the record on. Member names are matched exactly;
// decimals are read from their original text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "exchange/model/market_records.h"
#include "exchange/net/ws.h"

namespace exchange::binance {

// A combined-stream message of the ticker keeper: a command reply ("id") or
// a book-ticker or mini-ticker payload. The payload's members land in
// `ticker` whatever the kind: "b", "B", "a", "A" and "c".
class TickerEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  int64_t ID = 0;
  std::string_view Stream;  // into the frame's payload, valid during the handler
  bool HasData = false;
  std::string_view S;  // the payload's "s"
  std::shared_ptr<Ticker> Data = std::make_shared<Ticker>();
};

// A k-line message: "data"."k" decoded into `kline` (all but the market and
// the interval, which the handler names from "s" and "i").
class KLineEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  std::string_view Stream;
  bool HasK = false;
  std::string_view S;
  std::string_view I;
  std::shared_ptr<KLine> Data = std::make_shared<KLine>();
};

// A depth message: "bids"/"asks" of the spot partial book, or "b"/"a" of the
// contract streams, whichever is not empty.
class DepthEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  std::string_view Stream;
  bool HasData = false;
  std::shared_ptr<Depth> Data = std::make_shared<Depth>();
};

}  // namespace exchange::binance
