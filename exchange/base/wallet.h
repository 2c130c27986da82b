// Records of the wallet half of the connector base: the order cache entry
// and the holding key.
#pragma once

#include <string>
#include <string_view>

#include "exchange/model/account_records.h"
#include "exchange/model/json.h"
#include "exchange/model/symbol.h"

namespace exchange::base {

// One order placed through the base, filed under its client order id and,
// once known, its exchange order id. The base's order lock guards its fields.
struct OrderCache {
  OrderRequestPtr Request;
  OrderResponsePtr Response;  // none until the exchange answered
  Time Last;                  // last update; purged orderKeep after it
};

// "LONG.ok-uc.BTCUSDT": position, ".", symbol key.
inline std::string UniqueHoldingKey(std::string_view position, const Symbol& symbol) {
  std::string key(position);
  key += '.';
  key += symbol.String();
  return key;
}

}  // namespace exchange::base
