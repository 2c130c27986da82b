// Decoders of the WOO public stream messages, one walk per frame.
#include "exchange/woo/messages.h"

#include "exchange/codec/frame_reader.h"
#include "exchange/model/json.h"

namespace exchange::woo {
using namespace frame;  // NOLINT: the readers are this file's vocabulary

namespace {

od::json_type TypeOf(od::value value) {
  od::json_type type = od::json_type::null;
  if (value.type().get(type)) return od::json_type::null;
  return type;
}

// A time in milliseconds: a number, or null for none; any other form fails.
Error ReadMillis(od::value value, Time& out) {
  od::json_type type = TypeOf(value);
  if (type == od::json_type::null) return {};
  if (type != od::json_type::number) return Fail(simdjson::INCORRECT_TYPE);
  int64_t ms = 0;
  if (Error err = ReadInt(value, ms)) return err;
  out = FromUnixMilli(ms);
  return {};
}

// Reads the head's member `key`; `data` reads a "data" object into the record.
template <class ReadData>
Error ReadHead(std::string_view key, od::value value, StreamHead& head, ReadData&& data) {
  if (key == "data") {
    switch (TypeOf(value)) {
      case od::json_type::object:
        head.HasData = true;
        return EachMember(value, data);
      case od::json_type::string:
        return ReadText(value, head.DataText);
      default:
        return {};
    }
  }
  if (key == "event") return ReadText(value, head.Event);
  if (key == "topic") return ReadText(value, head.Topic);
  if (key == "ts") return IsNumber(value) ? ReadInt(value, head.Ts) : Error();
  if (key == "id")
    return TypeOf(value) == od::json_type::string ? ReadText(value, head.ID) : Error();
  if (key == "success") {
    bool ok = true;
    if (!value.get_bool().get(ok)) head.Success = ok;
    return {};
  }
  if (key == "errorMsg") {
    return TypeOf(value) == od::json_type::string ? ReadText(value, head.ErrorMsg) : Error();
  }
  return {};
}

template <class ReadData>
Error Walk(std::string_view payload, StreamHead& head, ReadData&& data) {
  return EachTopMember(payload, kWsPayloadPadding, [&](std::string_view key, od::value value) {
    return ReadHead(key, value, head, data);
  });
}

}  // namespace

Error TickerEventValue::Decode(std::string_view payload) {
  Ticker& t = *Data;
  return Walk(payload, Head, [&](std::string_view key, od::value v) -> Error {
    if (key == "symbol") return ReadText(v, Symbol);
    if (key == "ask") return ReadDecimal(v, t.AskPrice);
    if (key == "askSize") return ReadDecimal(v, t.AskQty);
    if (key == "bid") return ReadDecimal(v, t.BidPrice);
    if (key == "bidSize") return ReadDecimal(v, t.BidQty);
    return {};
  });
}

Error KLineEventValue::Decode(std::string_view payload) {
  KLine& k = *Data;
  return Walk(payload, Head, [&](std::string_view key, od::value v) -> Error {
    if (key == "symbol") return ReadText(v, Symbol);
    if (key == "type") return ReadText(v, Type);
    if (key == "open") return ReadDecimal(v, k.Open);
    if (key == "close") return ReadDecimal(v, k.Close);
    if (key == "low") return ReadDecimal(v, k.Low);
    if (key == "high") return ReadDecimal(v, k.High);
    // WOO's "volume" is in base units and "amount" in quote units: the
    // model's Amount and Volume.
    if (key == "volume") return ReadDecimal(v, k.Amount);
    if (key == "amount") return ReadDecimal(v, k.Volume);
    if (key == "startTime") return ReadMillis(v, k.StartTime);
    if (key == "endTime") return ReadMillis(v, k.UpdateTime);
    return {};
  });
}

Error DepthEventValue::Decode(std::string_view payload) {
  Depth& d = *Data;
  return Walk(payload, Head, [&](std::string_view key, od::value v) -> Error {
    if (key == "symbol") return ReadText(v, Symbol);
    if (key == "bids") return ReadLevels(v, d.Bids);
    if (key == "asks") return ReadLevels(v, d.Asks);
    if (key == "timestamp") {
      Time ignored;
      return ReadMillis(v, ignored);
    }
    return {};
  });
}

}  // namespace exchange::woo
