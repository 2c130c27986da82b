// The public stream messages of Gate, decoded once per frame with simdjson
// On Demand straight into the model's records. Every message has a head
// ("error", "channel", "event") and, for updates, a "result": one record
// (spot) or a list (futures candles and tickers). Member names are matched
// exactly, so "b" and "B", "a" and "A" stay apart; decimals are read from
// their original text, whether Gate sends a string or a number.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "exchange/model/market_records.h"
#include "exchange/net/ws.h"

namespace exchange::gate {

// Views into the frame, valid during the handler. A frame that does not
// decode leaves its error in Err for the handler, which logs it in the
// connector's words and fails the frame.
struct StreamHead {
  exchange::Error Err;
  std::string_view Channel;
  std::string_view Event;
  // The JSON text of "error" when it is an object with any member.
  std::string_view Error;
  bool HasResult = false;
};

// "spot.tickers" / "futures.tickers" (last prices) and "spot.book_ticker" /
// "futures.book_ticker" (best bid and offer).
class TickerEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  struct Last {
    std::string_view Name;  // "currency_pair" or "contract"
    Decimal Price;
  };
  StreamHead Head;
  std::vector<Last> Lasts;
  // The best bid and offer: "s", "b", "B", "a", "A", "t" (milliseconds), "u".
  std::string_view BookName;
  int64_t ID = 0;
  std::shared_ptr<Ticker> Book = std::make_shared<Ticker>();
};

// One candle: "t" (seconds, a number or a text), "v", "c", "h", "l", "o",
// "n" (interval, underscore, market name).
struct KLineItem {
  int64_t T = 0;
  Decimal V, C, H, L, O;
  std::string_view N;
};

// "spot.candlesticks" (one candle) / "futures.candlesticks" (a list).
class KLineEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  StreamHead Head;
  std::vector<KLineItem> Items;
};

// "spot.order_book" (levels [price, amount]) / "futures.order_book" (levels
// {"p", "s"}): a whole book every time.
class DepthEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;

  StreamHead Head;
  std::string_view Name;  // "s" or "contract"
  int64_t T = 0;          // milliseconds
  std::shared_ptr<Depth> Data = std::make_shared<Depth>();
};

}  // namespace exchange::gate
