// Decoders of the Gate public stream messages, one walk per frame.
#include "exchange/gate/messages.h"

#include "exchange/codec/frame_reader.h"

namespace exchange::gate {
using namespace frame;  // NOLINT: the readers are this file's vocabulary

namespace {

// The head's members; `result` reads "result" when it is not null.
template <class Result>
Error ReadMembers(std::string_view payload, StreamHead& head, Result&& result) {
  return EachTopMember(payload, kWsPayloadPadding, [&](std::string_view key, od::value value) -> Error {
    if (key == "channel") return ReadText(value, head.Channel);
    if (key == "event") return ReadText(value, head.Event);
    if (key == "error") {
      od::json_type type;
      if (auto e = value.type().get(type); e) return Fail(e);
      if (type != od::json_type::object) return {};
      od::object object;
      if (auto e = value.get_object().get(object); e) return Fail(e);
      std::string_view text;
      if (auto e = object.raw_json().get(text); e) return Fail(e);
      if (text.find('"') != std::string_view::npos) head.Error = text;
      return {};
    }
    if (key != "result") return {};
    od::json_type type;
    if (auto e = value.type().get(type); e) return Fail(e);
    if (type == od::json_type::null) return {};
    head.HasResult = true;
    return result(value, type);
  });
}

// The frame's error stays with the head: the handler reports it.
template <class Result>
Error ReadHead(std::string_view payload, StreamHead& head, Result&& result) {
  head.Err = ReadMembers(payload, head, std::forward<Result>(result));
  return {};
}

// Calls item(value) for an object, or for each object of a list.
template <class Item>
Error EachItem(od::value value, od::json_type type, Item&& item) {
  if (type == od::json_type::object) return item(value);
  if (type != od::json_type::array) return Fail(simdjson::INCORRECT_TYPE);
  od::array items;
  if (auto e = value.get_array().get(items); e) return Fail(e);
  for (auto element : items) {
    od::value v;
    if (auto e = element.get(v); e) return Fail(e);
    if (Error err = item(v)) return err;
  }
  return {};
}

Error ReadKLine(od::value value, KLineItem& k) {
  return EachMember(value, [&](std::string_view key, od::value v) -> Error {
    if (key.size() != 1) return {};
    switch (key[0]) {
      case 't':
        return ReadInt(v, k.T);
      case 'v':
        return ReadDecimal(v, k.V);
      case 'c':
        return ReadDecimal(v, k.C);
      case 'h':
        return ReadDecimal(v, k.H);
      case 'l':
        return ReadDecimal(v, k.L);
      case 'o':
        return ReadDecimal(v, k.O);
      case 'n':
        return ReadText(v, k.N);
      default:
        return {};
    }
  });
}

// A side of a book: spot levels are [price, amount] lists, futures levels
// {"p": price, "s": size} objects; room for the five levels is made up front.
Error ReadBookLevels(od::value value, std::vector<DepthLevel>& out) {
  od::array rows;
  if (auto e = value.get_array().get(rows); e) return Fail(e);
  out.reserve(5);
  for (auto row : rows) {
    od::value v;
    if (auto e = row.get(v); e) return Fail(e);
    od::json_type type;
    if (auto e = v.type().get(type); e) return Fail(e);
    DepthLevel& level = out.emplace_back(2);
    if (type == od::json_type::object) {
      if (Error err = EachMember(v, [&](std::string_view key, od::value item) -> Error {
            if (key == "p") return ReadDecimal(item, level[0]);
            if (key == "s") return ReadDecimal(item, level[1]);
            return {};
          })) {
        return err;
      }
      continue;
    }
    od::array cells;
    if (auto e = v.get_array().get(cells); e) return Fail(e);
    size_t at = 0;
    for (auto cell : cells) {
      od::value c;
      if (auto e = cell.get(c); e) return Fail(e);
      if (at == level.size()) level.emplace_back();
      if (Error err = ReadDecimal(c, level[at++])) return err;
    }
    if (at < 2) level.resize(at);
  }
  return {};
}

}  // namespace

Error TickerEventValue::Decode(std::string_view payload) {
  return ReadHead(payload, Head, [&](od::value result, od::json_type type) -> Error {
    return EachItem(result, type, [&](od::value item) -> Error {
      Last* last = nullptr;
      return EachMember(item, [&](std::string_view key, od::value v) -> Error {
        Ticker& t = *Book;
        if (key == "currency_pair" || key == "contract") {
          if (!last) last = &Lasts.emplace_back();
          return ReadText(v, last->Name);
        }
        if (key == "last") {
          if (!last) last = &Lasts.emplace_back();
          return ReadDecimal(v, last->Price);
        }
        if (key.size() != 1) return {};
        switch (key[0]) {
          case 's':
            return ReadText(v, BookName);
          case 'b':
            return ReadDecimal(v, t.BidPrice);
          case 'B':
            return ReadDecimal(v, t.BidQty);
          case 'a':
            return ReadDecimal(v, t.AskPrice);
          case 'A':
            return ReadDecimal(v, t.AskQty);
          case 'u':
            return ReadInt(v, ID);
          case 't': {
            int64_t ms = 0;
            if (Error err = ReadInt(v, ms)) return err;
            t.CreateTime = FromUnixMilli(ms);
            return {};
          }
          default:
            return {};
        }
      });
    });
  });
}

Error KLineEventValue::Decode(std::string_view payload) {
  return ReadHead(payload, Head, [&](od::value result, od::json_type type) -> Error {
    return EachItem(result, type,
                    [&](od::value item) -> Error { return ReadKLine(item, Items.emplace_back()); });
  });
}

Error DepthEventValue::Decode(std::string_view payload) {
  Depth& d = *Data;
  return ReadHead(payload, Head, [&](od::value result, od::json_type) -> Error {
    return EachMember(result, [&](std::string_view key, od::value v) -> Error {
      if (key == "s" || key == "contract") {
        // Spot names the market "s"; futures levels carry their own "s".
        return IsNumber(v) ? Error() : ReadText(v, Name);
      }
      if (key == "t") return ReadInt(v, T);
      if (key == "bids") return ReadBookLevels(v, d.Bids);
      if (key == "asks") return ReadBookLevels(v, d.Asks);
      return {};
    });
  });
}

}  // namespace exchange::gate
