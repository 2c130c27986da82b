// simdjson readers of stream-frame values.
#include "exchange/codec/frame_reader.h"

namespace exchange::frame {

Error Fail(simdjson::error_code e) {
  return Errorf("json: invalid message: %v", simdjson::error_message(e));
}

Error ReadText(od::value value, std::string_view& out) {
  std::string_view raw = value.raw_json_token();
  size_t first = raw.find('"');
  size_t last = raw.rfind('"');
  if (first == std::string_view::npos || last <= first) return Fail(simdjson::INCORRECT_TYPE);
  out = raw.substr(first + 1, last - first - 1);
  return {};
}

Error ReadDecimal(od::value value, Decimal& out) {
  return out.UnmarshalJSON(value.raw_json_token());
}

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

bool IsNumber(od::value value) {
  od::json_type type;
  return !value.type().get(type) && type == od::json_type::number;
}

}  // namespace exchange::frame
