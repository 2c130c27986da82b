#include "exchange/model/raw_json.h"

namespace exchange {

RawJson::RawJson(const Json& doc)
    : text_(doc.dump(-1, ' ', false, Json::error_handler_t::replace)) {}

Json RawJson::Parse() const {
  // The text was written by the JSON library itself, so it always parses.
  return Json::parse(text_);
}

void to_json(Json& j, const RawJson& raw) { j = raw.Parse(); }

}  // namespace exchange
