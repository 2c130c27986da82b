// Decoders of the OKEx stream messages, one walk per frame.
#include "exchange/okex/messages.h"

#include <charconv>

#include "exchange/codec/frame_reader.h"

namespace exchange::okex {
using namespace frame;  // NOLINT: the readers are this file's vocabulary

namespace {

bool IsPong(std::string_view payload) { return payload == "pong"; }

template <class F>
Error EachTopMember(std::string_view payload, F&& member) {
  return frame::EachTopMember(payload, kWsPayloadPadding, std::forward<F>(member));
}

// A decimal that may be sent as an empty text: empty reads as zero.
Error ReadOptDecimal(od::value value, Decimal& out) {
  std::string_view raw = value.raw_json_token();
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t')) {
    raw.remove_suffix(1);
  }
  if (raw == "\"\"") {
    out = Decimal();
    return {};
  }
  return out.UnmarshalJSON(raw);
}

// Integer milliseconds sent as text ("1597026383085"); 0 when unreadable.
Error ReadMillis(od::value value, Time& out) {
  std::string_view text;
  if (IsNumber(value)) {
    int64_t ms = 0;
    if (Error err = ReadInt(value, ms)) return err;
    out = FromUnixMilli(ms);
    return {};
  }
  if (Error err = ReadText(value, text)) return err;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  out = FromUnixMilli(ec == std::errc() && end == text.data() + text.size() ? ms : 0);
  return {};
}

// The members of the head; `data` reads "data".
template <class Data>
Error ReadHead(std::string_view payload, StreamHead& head, Data&& data) {
  if (IsPong(payload)) {
    head.Pong = true;
    return {};
  }
  return EachTopMember(payload, [&](std::string_view key, od::value value) -> Error {
    if (key == "event") return ReadText(value, head.Event);
    if (key == "code") return IsNumber(value) ? Error() : ReadText(value, head.Code);
    if (key == "msg") return ReadText(value, head.Msg);
    if (key == "arg") {
      return EachMember(value, [&](std::string_view k, od::value v) -> Error {
        if (k == "channel") return ReadText(v, head.Channel);
        if (k == "instId") return ReadText(v, head.InstID);
        return {};
      });
    }
    if (key != "data") return {};
    head.HasData = true;
    return data(value);
  });
}

Error ReadTickerItem(od::value value, TickerEventValue::Item& item) {
  Ticker& t = *item.Data;
  return EachMember(value, [&](std::string_view key, od::value v) -> Error {
    Error err;
    if (key == "instId") {
      err = ReadText(v, item.InstID);
    } else if (key == "last") {
      err = ReadOptDecimal(v, t.ClosePrice);
    } else if (key == "askPx") {
      err = ReadOptDecimal(v, t.AskPrice);
    } else if (key == "askSz") {
      err = ReadOptDecimal(v, t.AskQty);
    } else if (key == "bidPx") {
      err = ReadOptDecimal(v, t.BidPrice);
    } else if (key == "bidSz") {
      err = ReadOptDecimal(v, t.BidQty);
    } else if (key == "ts") {
      err = ReadMillis(v, t.CreateTime);
    }
    // One bad field spoils only its own item.
    if (err && !item.Err) item.Err = Errorf("%v: %v", key, err);
    return {};
  });
}

// The levels of a book: OKEx sends price, size, a deprecated "0" and the
// order count, five levels a side for books5; room for both is made up front.
Error ReadBookLevels(od::value value, std::vector<DepthLevel>& out) {
  od::array rows;
  if (auto e = value.get_array().get(rows); e) return Fail(e);
  out.reserve(5);
  for (auto row_result : rows) {
    od::array row;
    if (auto e = row_result.get_array().get(row); e) return Fail(e);
    DepthLevel& level = out.emplace_back();
    level.reserve(4);
    for (auto item : row) {
      od::value v;
      if (auto e = item.get(v); e) return Fail(e);
      if (Error err = ReadOptDecimal(v, level.emplace_back())) return err;
    }
  }
  return {};
}

}  // namespace

Error TickerEventValue::Decode(std::string_view payload) {
  return ReadHead(payload, Head, [&](od::value data) -> Error {
    od::array items;
    if (auto e = data.get_array().get(items); e) return Fail(e);
    for (auto element : items) {
      od::value v;
      if (auto e = element.get(v); e) return Fail(e);
      Item& item = Items.emplace_back();
      if (Error err = ReadTickerItem(v, item)) return err;
    }
    return {};
  });
}

Error KLineEventValue::Decode(std::string_view payload) {
  return ReadHead(payload, Head, [&](od::value data) -> Error {
    od::array rows;
    if (auto e = data.get_array().get(rows); e) return Fail(e);
    for (auto row_result : rows) {
      od::array row;
      if (auto e = row_result.get_array().get(row); e) return Fail(e);
      if (!Row.empty()) continue;
      for (auto cell : row) {
        od::value v;
        if (auto e = cell.get(v); e) return Fail(e);
        if (Error err = ReadOptDecimal(v, Row.emplace_back())) return err;
      }
    }
    return {};
  });
}

Error DepthEventValue::Decode(std::string_view payload) {
  Depth& d = *Data;
  return ReadHead(payload, Head, [&](od::value data) -> Error {
    od::array books;
    if (auto e = data.get_array().get(books); e) return Fail(e);
    bool first = true;
    for (auto book : books) {
      od::value v;
      if (auto e = book.get(v); e) return Fail(e);
      if (!first) continue;
      first = false;
      if (Error err = EachMember(v, [&](std::string_view k, od::value level) -> Error {
            if (k == "bids") return ReadBookLevels(level, d.Bids);
            if (k == "asks") return ReadBookLevels(level, d.Asks);
            return {};
          })) {
        return err;
      }
    }
    return {};
  });
}

Error WalletEventValue::Decode(std::string_view payload) {
  if (IsPong(payload)) {
    Pong = true;
    return {};
  }
  return base::JsonEventValue::Decode(payload);
}

}  // namespace exchange::okex
