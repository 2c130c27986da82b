// An exchange's reply kept as its compact JSON text.
//
// Orders stay in the connector's cache for hours after they end, and a
// parsed tree of a reply costs several times its text (about 1.4 kB more for
// a 360-byte Binance order). The worker receives the raw reply as text
// anyway, so the text is what is kept; readers that need fields parse it.
#pragma once

#include <string>

#include "exchange/model/json.h"

namespace exchange {

class RawJson {
 public:
  RawJson() = default;
  // Implicit, so that connectors assign their parsed reply as they would a
  // tree. Strings that are not UTF-8 are kept with U+FFFD in their place.
  RawJson(const Json& doc);  // NOLINT(google-explicit-constructor)

  // The compact text; "null" when there is none.
  const std::string& Text() const { return text_; }
  // The parsed document (null when there is none).
  Json Parse() const;

  friend bool operator==(const RawJson&, const RawJson&) = default;

 private:
  std::string text_ = "null";
};

void to_json(Json& j, const RawJson& raw);

}  // namespace exchange
