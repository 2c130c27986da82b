// simdjson On Demand readers of the Binance market stream messages. Each
// frame is walked once, member by member; texts are kept as views into the
// frame (Binance's symbols and stream names carry no escapes), decimals are
// read from their raw tokens.
#include "exchange/binance/messages.h"

#include <simdjson.h>

namespace exchange::binance {
namespace {

namespace od = simdjson::ondemand;

Error Fail(simdjson::error_code e) {
  return Errorf("json: invalid message: %v", simdjson::error_message(e));
}

// The text of a string token without its quotes.
simdjson::error_code ReadText(od::value value, std::string_view& out) {
  std::string_view raw = value.raw_json_token();
  size_t first = raw.find('"');
  size_t last = raw.rfind('"');
  if (first == std::string_view::npos || last <= first) return simdjson::INCORRECT_TYPE;
  out = raw.substr(first + 1, last - first - 1);
  return simdjson::SUCCESS;
}

Error ReadDecimal(od::value value, Decimal& out) {
  return out.UnmarshalJSON(value.raw_json_token());
}

// A number or a numeric text as an integer.
Error ReadInt(od::value value, int64_t& out) {
  Decimal d;
  if (Error err = ReadDecimal(value, d)) return err;
  out = d.IntPart();
  return {};
}

Error ReadLevels(od::value value, std::vector<DepthLevel>& out) {
  od::array rows;
  if (auto e = value.get_array().get(rows); e) return Fail(e);
  for (auto row_result : rows) {
    od::array row;
    if (auto e = row_result.get_array().get(row); e) return Fail(e);
    DepthLevel level;
    level.reserve(2);
    for (auto item : row) {
      od::value v;
      if (auto e = item.get(v); e) return Fail(e);
      Decimal d;
      if (Error err = ReadDecimal(v, d)) return err;
      level.push_back(std::move(d));
    }
    out.push_back(std::move(level));
  }
  return {};
}

// Walks the members of the object at `value`, calling member(key, value).
template <class F>
Error EachMember(od::value value, F&& member) {
  od::object object;
  if (auto e = value.get_object().get(object); e) return Fail(e);
  for (auto field_result : object) {
    if (auto e = field_result.error(); e) return Fail(e);
    od::field& field = field_result.value_unsafe();
    std::string_view key;
    if (auto e = field.unescaped_key().get(key); e) return Fail(e);
    if (Error err = member(key, field.value())) return err;
  }
  return {};
}

// Iterates the top-level object of a frame.
template <class F>
Error EachTopMember(std::string_view payload, F&& member) {
  thread_local od::parser parser;
  simdjson::padded_string_view padded(payload.data(), payload.size(),
                                      payload.size() + kWsPayloadPadding);
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc); e) return Fail(e);
  od::object object;
  if (auto e = doc.get_object().get(object); e) return Fail(e);
  for (auto field_result : object) {
    if (auto e = field_result.error(); e) return Fail(e);
    od::field& field = field_result.value_unsafe();
    std::string_view key;
    if (auto e = field.unescaped_key().get(key); e) return Fail(e);
    if (Error err = member(key, field.value())) return err;
  }
  return {};
}

Error ReadStream(od::value value, std::string_view& out) {
  if (auto e = ReadText(value, out); e) return Fail(e);
  return {};
}

}  // namespace

Error TickerEventValue::Decode(std::string_view payload) {
  Ticker& t = *Data;
  return EachTopMember(payload, [&](std::string_view key, od::value value) -> Error {
    if (key == "id") {
      od::json_type type;
      if (value.type().get(type) || type != od::json_type::number) return {};
      return ReadInt(value, ID);
    }
    if (key == "stream") return ReadStream(value, Stream);
    if (key != "data") return {};
    HasData = true;
    return EachMember(value, [&](std::string_view k, od::value v) -> Error {
      if (k.size() != 1) return {};
      switch (k[0]) {
        case 's':
          return ReadStream(v, S);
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
    if (key == "s") return ReadStream(v, S);
    if (key == "i") return ReadStream(v, I);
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
    if (key == "stream") return ReadStream(value, Stream);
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
    if (key == "stream") return ReadStream(value, Stream);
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
