// Decoders of the Binance market stream messages, one walk per frame.
#include "exchange/binance/messages.h"

#include "exchange/codec/frame_reader.h"

namespace exchange::binance {
using namespace frame;  // NOLINT: the readers are this file's vocabulary

namespace {

template <class F>
Error EachTopMember(std::string_view payload, F&& member) {
  return frame::EachTopMember(payload, kWsPayloadPadding, std::forward<F>(member));
}

}  // namespace

Error TickerEventValue::Decode(std::string_view payload) {
  Ticker& t = *Data;
  return EachTopMember(payload, [&](std::string_view key, od::value value) -> Error {
    if (key == "id") {
      return IsNumber(value) ? ReadInt(value, ID) : Error();
    }
    if (key == "stream") return ReadText(value, Stream);
    if (key != "data") return {};
    HasData = true;
    return EachMember(value, [&](std::string_view k, od::value v) -> Error {
      if (k.size() != 1) return {};
      switch (k[0]) {
        case 's':
          return ReadText(v, S);
        case 'b':
          return ReadDecimal(v, t.BidPrice);
        case 'B':
          return ReadDecimal(v, t.BidQty);
        case 'a':
          return ReadDecimal(v, t.AskPrice);
        case 'A':
          return ReadDecimal(v, t.AskQty);
        case 'c':
          return ReadDecimal(v, t.ClosePrice);
        default:
          return {};
      }
    });
  });
}

Error KLineEventValue::Decode(std::string_view payload) {
  KLine& k = *Data;
  auto read_k = [&](std::string_view key, od::value v) -> Error {
    int64_t ms = 0;
    if (key == "s") return ReadText(v, S);
    if (key == "i") return ReadText(v, I);
    if (key == "v") return ReadDecimal(v, k.Amount);
    if (key == "n") return ReadInt(v, k.Count);
    if (key == "o") return ReadDecimal(v, k.Open);
    if (key == "c") return ReadDecimal(v, k.Close);
    if (key == "l") return ReadDecimal(v, k.Low);
    if (key == "h") return ReadDecimal(v, k.High);
    if (key == "q") return ReadDecimal(v, k.Volume);
    if (key == "t" || key == "T") {
      if (Error err = ReadInt(v, ms)) return err;
      (key == "t" ? k.StartTime : k.UpdateTime) = FromUnixMilli(ms);
    }
    return {};
  };
  return EachTopMember(payload, [&](std::string_view key, od::value value) -> Error {
    if (key == "stream") return ReadText(value, Stream);
    if (key != "data") return {};
    return EachMember(value, [&](std::string_view dk, od::value dv) -> Error {
      if (dk != "k") return {};
      HasK = true;
      return EachMember(dv, read_k);
    });
  });
}

Error DepthEventValue::Decode(std::string_view payload) {
  Depth& d = *Data;
  std::vector<DepthLevel> b, a;
  Error err = EachTopMember(payload, [&](std::string_view key, od::value value) -> Error {
    if (key == "stream") return ReadText(value, Stream);
    if (key != "data") return {};
    HasData = true;
    return EachMember(value, [&](std::string_view k, od::value v) -> Error {
      if (k == "bids") return ReadLevels(v, d.Bids);
      if (k == "asks") return ReadLevels(v, d.Asks);
      if (k == "b") return ReadLevels(v, b);
      if (k == "a") return ReadLevels(v, a);
      return {};
    });
  });
  if (err) return err;
  if (d.Bids.empty()) d.Bids = std::move(b);
  if (d.Asks.empty()) d.Asks = std::move(a);
  return {};
}

}  // namespace exchange::binance
