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
  Time Last;                  // last update; purged orderKeep after it once final
  // The state last told to the wallet monitors (no status before the
  // first), so that a stream event and a repair read of one state are told
  // once, and a late event of an earlier state not at all.
  std::string ToldStatus;
  Decimal ToldFilled;
};

// Whether an order in this status can change no more.
inline bool OrderFinal(std::string_view status) {
  return status == OrderStatusDoneFull || status == OrderStatusDonePart ||
         status == OrderStatusCanceled;
}

// The wallet event that tells an order's status; empty for a status the
// model does not know.
inline std::string_view OrderEventOf(std::string_view status) {
  if (status == OrderStatusPending) return OrderEventNew;
  if (status == OrderStatusPartial) return OrderEventPartial;
  if (status == OrderStatusDoneFull || status == OrderStatusDonePart) return OrderEventDone;
  if (status == OrderStatusCanceled) return OrderEventCanceled;
  return {};
}

// "LONG.ok-uc.BTCUSDT": position, ".", symbol key.
inline std::string UniqueHoldingKey(std::string_view position, const Symbol& symbol) {
  std::string key(position);
  key += '.';
  key += symbol.String();
  return key;
}

}  // namespace exchange::base
