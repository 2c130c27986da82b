// Readers of exchange replies decoded into the model's JSON document. Replies
// are small and off the hot path, so they go through nlohmann; the document
// comes from ParseJSON, so decimals are read from the exchange's original
// text whether it sent a string or a number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/model/decimal.h"
#include "exchange/model/error.h"
#include "exchange/model/json.h"
#include "exchange/model/json_parse.h"

namespace exchange {

// The reply's JSON, or an error naming why it does not decode.
inline Result<Json> ParseReply(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc.ok()) return Errorf("json: cannot decode reply %v", std::string(text));
  return doc;
}

// A member's text; missing or not a text gives "".
inline std::string Str(const Json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A decimal from a text or a number; anything unreadable gives zero.
inline Decimal Dec(const Json& v) {
  Decimal d;
  if (v.is_string()) {
    if (d.UnmarshalJSON(v.get_ref<const std::string&>())) return Decimal();
  } else if (v.is_number()) {
    if (d.UnmarshalJSON(v.dump())) return Decimal();
  }
  return d;
}

inline Decimal Dec(const Json& j, std::string_view key) {
  if (!j.is_object()) return Decimal();
  auto it = j.find(key);
  return it == j.end() ? Decimal() : Dec(*it);
}

// The integer part of a number or numeric text; 0 otherwise.
inline int64_t Int(const Json& j, std::string_view key) { return Dec(j, key).IntPart(); }

// A member's text form whether sent as a text or a number (identifiers); "" otherwise.
inline std::string IDText(const Json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->is_number() ? it->dump() : "";
}

}  // namespace exchange
