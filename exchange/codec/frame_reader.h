// simdjson On Demand readers for stream frames: a frame is walked once,
// member by member, straight into typed records. Texts are views into the
// frame (valid while the handler runs); decimals come from their raw tokens,
// so a number is never read through a double.
//
// Include only from the .cpp that decodes frames: simdjson's header is large.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "exchange/model/decimal.h"
#include "exchange/model/error.h"
#include "exchange/model/market_records.h"

namespace exchange::frame {

namespace od = simdjson::ondemand;

Error Fail(simdjson::error_code e);

// The text of a string token without its quotes (no unescaping: exchanges'
// symbols, stream names and ids carry no escapes).
Error ReadText(od::value value, std::string_view& out);
Error ReadDecimal(od::value value, Decimal& out);
// A number or a numeric text, as an integer.
Error ReadInt(od::value value, int64_t& out);
// An array of [price, quantity, ...] rows.
Error ReadLevels(od::value value, std::vector<DepthLevel>& out);
bool IsNumber(od::value value);

// Walks the members of an object, calling member(key, value).
template <class F>
Error EachField(od::object& object, F&& member) {
  for (auto field_result : object) {
    if (auto e = field_result.error(); e) return Fail(e);
    od::field& field = field_result.value_unsafe();
    std::string_view key;
    if (auto e = field.unescaped_key().get(key); e) return Fail(e);
    if (Error err = member(key, field.value())) return err;
  }
  return {};
}

// Walks the members of the object at `value`.
template <class F>
Error EachMember(od::value value, F&& member) {
  od::object object;
  if (auto e = value.get_object().get(object); e) return Fail(e);
  return EachField(object, std::forward<F>(member));
}

// Walks the top-level object of a frame; `padding` readable bytes must follow it.
template <class F>
Error EachTopMember(std::string_view payload, size_t padding, F&& member) {
  thread_local od::parser parser;
  simdjson::padded_string_view padded(payload.data(), payload.size(), payload.size() + padding);
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc); e) return Fail(e);
  od::object object;
  if (auto e = doc.get_object().get(object); e) return Fail(e);
  return EachField(object, std::forward<F>(member));
}

}  // namespace exchange::frame
