// Decoders of the FTX public stream messages, one walk per frame.
#include "exchange/ftx/messages.h"

#include "exchange/codec/frame_reader.h"

namespace exchange::ftx {
using namespace frame;  // NOLINT: the readers are this file's vocabulary

namespace {

od::json_type KindOf(od::value value) {
  od::json_type type = od::json_type::null;
  if (value.type().get(type)) return od::json_type::null;
  return type;
}

Error ReadOptText(od::value value, std::string_view& out) {
  if (KindOf(value) != od::json_type::string) return {};
  return ReadText(value, out);
}

// The head's members; `data` reads a "data" object.
template <class ReadData>
Error Walk(std::string_view payload, StreamHead& head, ReadData&& data) {
  return EachTopMember(payload, kWsPayloadPadding, [&](std::string_view key, od::value value) {
    if (key == "type") return ReadOptText(value, head.Type);
    if (key == "channel") return ReadOptText(value, head.Channel);
    if (key == "market") return ReadOptText(value, head.Market);
    if (key == "msg") return ReadOptText(value, head.Msg);
    if (key == "code") return IsNumber(value) ? ReadInt(value, head.Code) : Error();
    if (key == "data" && KindOf(value) == od::json_type::object) {
      head.HasData = true;
      return EachMember(value, data);
    }
    return Error();
  });
}

// [[price, size], ...]; a shorter entry marks the message malformed.
Error ReadBookLevels(od::value value, std::vector<BookLevel>& out, bool& malformed) {
  od::array rows;
  if (auto e = value.get_array().get(rows); e) return Fail(e);
  for (auto row_result : rows) {
    od::array row;
    if (auto e = row_result.get_array().get(row); e) return Fail(e);
    BookLevel level;
    int count = 0;
    for (auto item : row) {
      od::value v;
      if (auto e = item.get(v); e) return Fail(e);
      if (count < 2) {
        if (Error err = ReadDecimal(v, count == 0 ? level.price : level.size)) return err;
      }
      ++count;
    }
    if (count < 2) {
      malformed = true;
      continue;
    }
    out.push_back(std::move(level));
  }
  return {};
}

}  // namespace

Error TickerEventValue::Decode(std::string_view payload) {
  Ticker& t = *Data;
  return Walk(payload, Head, [&](std::string_view key, od::value v) -> Error {
    if (key == "bid") return ReadDecimal(v, t.BidPrice);
    if (key == "ask") return ReadDecimal(v, t.AskPrice);
    if (key == "bidSize") return ReadDecimal(v, t.BidQty);
    if (key == "askSize") return ReadDecimal(v, t.AskQty);
    if (key == "last") return ReadDecimal(v, t.ClosePrice);
    if (key == "time") return ReadDecimal(v, Time);
    return {};
  });
}

Error DepthEventValue::Decode(std::string_view payload) {
  return Walk(payload, Head, [&](std::string_view key, od::value v) -> Error {
    if (key == "bids") return ReadBookLevels(v, Bids, Malformed);
    if (key == "asks") return ReadBookLevels(v, Asks, Malformed);
    if (key == "checksum") {
      int64_t sum = 0;
      if (Error err = ReadInt(v, sum)) return err;
      HasChecksum = true;
      Checksum = static_cast<uint32_t>(sum);
      return {};
    }
    return {};
  });
}

}  // namespace exchange::ftx
