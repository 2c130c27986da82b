// The JSON document type of the model and the JSON forms of decimals and times.
//
// Records are written with nlohmann::ordered_json so that keys come out in the
// order of each record's field table. Reading a document that nlohmann has
// already parsed gives numbers as binary doubles; a decimal read from such a
// document is taken from the double's shortest round-trip text, which keeps
// 0.1 as 0.1 but cannot restore digits beyond a double's precision. Readers
// that must be exact whatever the sender writes go through the text readers
// (FromJSON of the records, Decimal::UnmarshalJSON on a raw token), which
// never pass a number through a double.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "exchange/model/decimal.h"

namespace exchange {

using Json = nlohmann::ordered_json;

// A point in time; its JSON form is Unix milliseconds.
using Time = std::chrono::system_clock::time_point;

// Unix milliseconds of a time, truncated toward zero.
inline int64_t UnixMilli(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
// Milliseconds beyond what a Time holds (the years 1678 to 2262) give its
// earliest or latest time: an exchange may send any number.
inline Time FromUnixMilli(int64_t ms) {
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::milliseconds>(Time::duration::max()).count();
  return Time(std::chrono::milliseconds(std::clamp(ms, -kMax, kMax)));
}
// The JSON number of a time: milliseconds, 0 for times before 1970.
inline int64_t TimeJSON(Time t) {
  int64_t ms = UnixMilli(t);
  return ms < 0 ? 0 : ms;
}

// A decimal's JSON form is its text as a JSON string.
template <class J>
void to_json(J& j, const Decimal& d) {
  j = d.String();
}

// Accepts a string or a number; null and "" leave the value unchanged. A text
// that does not parse throws std::invalid_argument with the parser's message.
template <class J>
void from_json(const J& j, Decimal& d) {
  if (j.is_null()) return;
  Error err = d.UnmarshalJSON(j.is_string() ? j.template get_ref<const std::string&>() : j.dump());
  if (err) throw std::invalid_argument(err.Message());
}

}  // namespace exchange

namespace exchange {

// Reads a record from a document nlohmann has already parsed, through the
// record's exact text reader (FromJSON); a failure throws
// std::invalid_argument with the reader's message.
template <class T>
requires requires(std::string_view text, T& out) {
  { FromJSON(text, out) } -> std::same_as<Error>;
}
void from_json(const Json& j, T& out) {
  Error err = FromJSON(j.dump(), out);
  if (err) throw std::invalid_argument(err.Message());
}

// A record's JSON text, keys in the order of its fields.
template <class T>
std::string ToJSON(const T& record) {
  return Json(record).dump();
}

}  // namespace exchange
