// Decoder of dYdX's order-book stream messages, one walk per frame.
#include "exchange/dydx/messages.h"

#include "exchange/codec/frame_reader.h"

namespace exchange::dydx {
using namespace frame;  // NOLINT: the readers are this file's vocabulary

namespace {

Error ReadString(od::value value, std::string& out) {
  std::string_view text;
  if (Error err = ReadText(value, text)) return err;
  out.assign(text);
  return {};
}

// A level of a snapshot ({"price", "size", "offset"}) or an entry of an
// update ([price, size]); false when it holds fewer than two numbers.
Error ReadLevel(od::value value, DepthCacheItem& out, bool& complete) {
  od::json_type type;
  if (auto e = value.type().get(type); e) return Fail(e);
  if (type == od::json_type::object) {
    int seen = 0;
    Error err = EachMember(value, [&](std::string_view key, od::value v) -> Error {
      if (key == "price") {
        ++seen;
        return ReadDecimal(v, out.Price);
      }
      if (key == "size") {
        ++seen;
        return ReadDecimal(v, out.Size);
      }
      if (key == "offset") return ReadDecimal(v, out.Offset);
      return {};
    });
    complete = seen == 2;
    return err;
  }
  od::array row;
  if (auto e = value.get_array().get(row); e) return Fail(e);
  int index = 0;
  for (auto item : row) {
    od::value v;
    if (auto e = item.get(v); e) return Fail(e);
    if (index == 0) {
      if (Error err = ReadDecimal(v, out.Price)) return err;
    } else if (index == 1) {
      if (Error err = ReadDecimal(v, out.Size)) return err;
    }
    ++index;
  }
  complete = index >= 2;
  return {};
}

Error ReadSide(od::value value, std::vector<DepthCacheItem>& out, int& skipped) {
  od::array rows;
  if (auto e = value.get_array().get(rows); e) return Fail(e);
  for (auto row : rows) {
    od::value v;
    if (auto e = row.get(v); e) return Fail(e);
    DepthCacheItem& item = out.emplace_back();
    bool complete = false;
    if (Error err = ReadLevel(v, item, complete)) return err;
    if (!complete) {
      out.pop_back();
      ++skipped;
    }
  }
  return {};
}

}  // namespace

Error BookEventValue::Decode(std::string_view payload) {
  Err = EachTopMember(payload, kWsPayloadPadding, [&](std::string_view key, od::value value) -> Error {
    if (key == "type") return ReadString(value, Head.Type);
    if (key == "id") return ReadString(value, Head.ID);
    if (key == "channel") return ReadString(value, Head.Channel);
    if (key == "message") return IsNumber(value) ? Error() : ReadString(value, Head.Message);
    if (key != "contents") return {};
    od::json_type type;
    if (auto e = value.type().get(type); e) return Fail(e);
    if (type == od::json_type::null) return {};
    HasContents = true;
    return EachMember(value, [&](std::string_view k, od::value v) -> Error {
      if (k == "bids") return ReadSide(v, Bids, Skipped);
      if (k == "asks") return ReadSide(v, Asks, Skipped);
      if (k == "offset") return ReadDecimal(v, Offset);
      return {};
    });
  });
  return {};
}

}  // namespace exchange::dydx
