// The answer to a placement the exchange took whose follow-up read failed.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "exchange/model/account_records.h"

namespace exchange::base {

// The order as the request described it, under the exchange's order id and
// pending: it is live at the exchange, so it is answered rather than told as
// failed, and the stream or a later query completes it. `raw` is the
// placement's own answer.
inline OrderResponsePtr PendingPlacement(const OrderRequest& request, std::string order_id,
                                         Json raw) {
  auto placed = std::make_shared<OrderResponse>();
  placed->Symbol = request.Symbol;
  placed->Type = request.Type;
  placed->ClientOrderID = request.ClientOrderID;
  placed->Side = request.Side;
  placed->Position = "BOTH";
  placed->Lever = request.Lever;
  placed->Quantity = request.Quantity;
  placed->Price = request.Price;
  placed->OrderID = std::move(order_id);
  placed->Status = std::string(OrderStatusPending);
  placed->Raw = std::move(raw);
  return placed;
}

}  // namespace exchange::base
