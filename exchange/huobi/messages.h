// The stream messages of Huobi. Market frames arrive gzip-compressed: each
// is inflated into a buffer the keeper's read thread reuses, then decoded
// once with simdjson On Demand straight into the model's records. Member
// names are matched exactly; decimals are read from their original text.
// A frame that does not inflate or decode is an error of its frame, so the
// keeper logs it and connects again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/base/stream_kit.h"
#include "exchange/model/market_records.h"
#include "exchange/net/ws.h"

namespace exchange::huobi {

// Inflates a gzip frame into this thread's reused buffer; the view stays
// valid until the thread's next call and is followed by kWsPayloadPadding
// readable bytes.
Result<std::string_view> InflateFrame(std::string_view frame);

// The members every market message may carry: the server's "ping", the
// channel, the time, a status with its error, a subscription's answer.
// Views into the inflated frame, valid during the handler.
struct WebSocketResponseBase {
  std::string_view Status;
  std::string_view Channel;
  int64_t Ping = 0;
  int64_t Timestamp = 0;
  std::string_view Subbed;
  std::string_view ErrCode;
  std::string_view ErrMsg;
  bool HasTick = false;
};

// A market frame: inflated, then decoded by the derived record.
class MarketValue : public WsValue {
 public:
  Error Decode(std::string_view payload) final;
  // The inflated frame text.
  std::string_view Text;
  WebSocketResponseBase Head;

 protected:
  virtual Error DecodeText(std::string_view text) = 0;
};

// "market.<symbol>.depth.step0": the whole book.
class DepthRaw : public MarketValue {
 public:
  int64_t Version = 0;
  std::shared_ptr<Depth> Data = std::make_shared<Depth>();

 protected:
  Error DecodeText(std::string_view text) override;
};

struct KLineData {
  int64_t Id = 0;
  int64_t Mrid = 0;
  Decimal Amount;
  int64_t Count = 0;
  Decimal Open, Close, Low, High, Vol;
};

// "market.<symbol>.kline.<period>".
class KLineRaw : public MarketValue {
 public:
  KLineData Tick;

 protected:
  Error DecodeText(std::string_view text) override;
};

// "market.<symbol>.ticker" of spot.
class SpotTickerRaw : public MarketValue {
 public:
  std::string_view TickSymbol;
  std::shared_ptr<Ticker> Data = std::make_shared<Ticker>();

 protected:
  Error DecodeText(std::string_view text) override;
};

// "market.<contract>.bbo" of contracts: best bid and ask as [price, size].
class SwapTickerMessageResponse : public MarketValue {
 public:
  std::string_view TickChannel;
  int64_t Id = 0;
  int64_t Mrid = 0;
  int64_t TickTs = 0;
  std::vector<Decimal> Bid;
  std::vector<Decimal> Ask;

 protected:
  Error DecodeText(std::string_view text) override;
};

// A contract notification frame: inflated, then read as a JSON document.
class SwapNotifyValue : public base::JsonEventValue {
 public:
  Error Decode(std::string_view payload) override;
  std::string Text;
};

}  // namespace exchange::huobi
