// Readers of Binance's REST replies. Replies are small and off the hot path,
// so they go through nlohmann; Binance sends prices and quantities as texts,
// which are read exactly, and numbers through their JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/decimal.h"
#include "exchange/error.h"
#include "exchange/json.h"

namespace exchange::binance {

// The reply's JSON, or an error naming why it does not decode.
inline Result<Json> ParseReply(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Errorf("json: cannot decode reply %v", std::string(text));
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

}  // namespace exchange::binance
