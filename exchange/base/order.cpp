// The order cache of the connector base: orders placed through the base,
// filed under their client order id and their exchange order id, kept up to
// date by the account stream and purged some hours after their last update
// once they can change no more.
#include <atomic>
#include <mutex>
#include <thread>

#include "exchange/base/base.h"
#include "exchange/base/order_keep.h"
#include "exchange/base/wallet.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "exchange/net/http.h"
#include "exchange/net/metrics.h"

namespace exchange::base {

namespace {

std::atomic<int64_t> orderKeepNanos{std::chrono::nanoseconds(std::chrono::hours(6)).count()};

}  // namespace

void SetOrderKeep(std::chrono::nanoseconds keep) { orderKeepNanos = keep.count(); }

std::chrono::nanoseconds OrderKeep() { return std::chrono::nanoseconds(orderKeepNanos.load()); }

namespace {

// 0 open, 1 partly filled, 2 final; -1 for a status the model does not know.
int StatusRank(std::string_view status) {
  if (status == OrderStatusPending) return 0;
  if (status == OrderStatusPartial) return 1;
  return OrderFinal(status) ? 2 : -1;
}

// Whether an update tells the monitors something new. A final state is
// never left, an order never goes back to an earlier state or a smaller
// fill, and one state is told once. A status the model does not know is
// passed on as it comes.
bool NewsOf(const OrderCache& record, const OrderResponse& update) {
  int rank = StatusRank(update.Status);
  if (rank < 0 || record.ToldStatus.empty()) return true;
  int told = StatusRank(record.ToldStatus);
  if (told == 2 || rank < told || update.ExecutedQty < record.ToldFilled) return false;
  return update.Status != record.ToldStatus || update.ExecutedQty != record.ToldFilled;
}

}  // namespace

// A stream update may overtake the placement call: then ReceiveOrder has
// already filed the order id and its response, which is newer than the
// placement's answer and is kept.
Result<OrderResponsePtr> Base::PlaceOrder(const OrderRequestPtr& request) {
  WalletLoader* hooks = WalletHooks();
  if (!hooks) return ErrNotSupported;
  if (request->ClientOrderID.empty()) return Error::New("clientOrderID is required");
  const std::string& client_id = request->ClientOrderID;
  auto record = std::make_shared<OrderCache>(OrderCache{request, nullptr, clock_->Now(), {}, {}});
  {
    std::unique_lock<std::shared_mutex> guard(orderLock_);
    orderCache_[client_id] = record;
  }
  Result<OrderResponsePtr> placed = hooks->PlaceOrderCall(request);
  const bool lost_answer = !placed.ok() && placed.err().Is(ErrOutcomeUnknown);
  if (lost_answer) {
    placed = ResolveOrder(*hooks, "place order", request->Symbol, client_id, "", placed.err());
  }
  metrics::Bump(placed.ok() ? orders_.placed : orders_.failed);
  Time now = clock_->Now();
  std::unique_lock<std::shared_mutex> guard(orderLock_);
  if (!placed.ok()) {
    // An order the exchange may hold stays filed, so its stream events
    // still reach the worker: also one the queries did not find, since an
    // exchange may still execute a request whose answer was lost.
    if (lost_answer) return placed;
    auto it = orderCache_.find(client_id);
    if (it != orderCache_.end() && it->second == record) orderCache_.erase(it);
    return placed;
  }
  const OrderResponsePtr& answer = *placed;
  if (!record->Response) record->Response = answer;
  record->Last = now;
  if (answer && !answer->OrderID.empty()) orderCache_[answer->OrderID] = record;
  return placed;
}

Error Base::ReceiveOrder(const std::string& event, const OrderResponsePtr& response) {
  std::string client_id;
  {
    std::unique_lock<std::shared_mutex> guard(orderLock_);
    std::shared_ptr<OrderCache> record;
    if (auto it = orderCache_.find(response->OrderID); it != orderCache_.end()) {
      record = it->second;
    } else if (auto by_client = orderCache_.find(response->ClientOrderID);
               by_client != orderCache_.end() && !response->ClientOrderID.empty()) {
      record = by_client->second;
      if (!response->OrderID.empty()) orderCache_[response->OrderID] = record;
    }
    if (!record) return Errorf("order cache is not exist by %v", response->OrderID);
    if (!NewsOf(*record, *response)) {
      Debugf("Base(%v) order %v %v is told already, skipped", String(), response->OrderID,
             response->Status);
      return {};
    }
    Time now = clock_->Now();
    record->Response = response;
    record->Last = now;
    if (StatusRank(response->Status) == 2) metrics::Bump(orders_.done);
    if (StatusRank(response->Status) >= 0) {
      record->ToldStatus = response->Status;
      record->ToldFilled = response->ExecutedQty;
    }
    client_id =
        response->ClientOrderID.empty() ? record->Request->ClientOrderID : response->ClientOrderID;
    // An open order may rest for days and its fill must still find it: only
    // orders that can change no more expire.
    std::erase_if(orderCache_, [&](const auto& entry) {
      const OrderCache& r = *entry.second;
      return now - r.Last > orderKeep_ && r.Response && OrderFinal(r.Response->Status);
    });
  }
  NotifyWallet([&](WalletMonitor& m) { m.OnOrder(event, client_id, response->OrderID); });
  return {};
}

Result<OrderResponsePtr> Base::CancelOrder(const Symbol& symbol, const std::string& client_order_id,
                                           const std::string& order_id) {
  WalletLoader* hooks = WalletHooks();
  if (!hooks) return ErrNotSupported;
  auto canceled = hooks->CancelOrderCall(symbol, client_order_id, order_id);
  if (!canceled.ok() && canceled.err().Is(ErrOutcomeUnknown)) {
    canceled =
        ResolveOrder(*hooks, "cancel order", symbol, client_order_id, order_id, canceled.err());
  }
  if (canceled.ok()) metrics::Bump(orders_.cancelled);
  return canceled;
}

// The exchange is asked until it answers: with the order (the call's
// answer, whatever the order's state), or that it has no such order (the
// call failed; a placement did not happen). When every query fails, the
// outcome stays unknown and the caller gets the first error.
Result<OrderResponsePtr> Base::ResolveOrder(WalletLoader& hooks, const char* what,
                                            const Symbol& symbol,
                                            const std::string& client_order_id,
                                            const std::string& order_id, const Error& cause) {
  Warnf("Base(%v) %v %v outcome unknown with %v, query the order", String(), what, client_order_id,
        cause);
  bool absent = false;
  for (int attempt = 0; attempt < ResolveAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(ResolvePause);
    auto found = hooks.QueryOrderCall(symbol, client_order_id, order_id, true);
    if (found.ok() && *found) {
      Infof("Base(%v) %v %v resolved by query: %v", String(), what, client_order_id,
            ToJSON(**found));
      return found;
    }
    absent = found.err().Is(ErrNotFound);
    Warnf("Base(%v) %v %v query fail with %v", String(), what, client_order_id, found.err());
  }
  if (!absent) return cause;
  Infof("Base(%v) %v %v resolved by query: the exchange has no such order", String(), what,
        client_order_id);
  return Error::New(cause.Message() + ", and the exchange has no such order");
}

Result<OrderResponsePtr> Base::QueryOrder(const Symbol& symbol, const std::string& client_order_id,
                                          const std::string& order_id, bool sync) {
  WalletLoader* hooks = WalletHooks();
  if (!hooks) return ErrNotSupported;
  if (sync) return hooks->QueryOrderCall(symbol, client_order_id, order_id, true);
  std::shared_lock<std::shared_mutex> guard(orderLock_);
  auto it = orderCache_.find(order_id);
  if (it == orderCache_.end() || order_id.empty()) {
    return Errorf("order cache is not exists by %v", order_id);
  }
  return it->second->Response;
}

Result<std::vector<OrderResponsePtr>> Base::ListOrder(const Symbol& symbol, bool open_only,
                                                      int limit) {
  WalletLoader* hooks = WalletHooks();
  if (!hooks) return ErrNotSupported;
  return hooks->ListOrderCall(symbol, open_only, limit);
}

Error Base::ClearOrder(const Symbol& symbol) {
  WalletLoader* hooks = WalletHooks();
  if (!hooks) return ErrNotSupported;
  auto listed = hooks->ListOrderCall(symbol, true, 0);
  if (!listed.ok()) return listed.err();
  for (const auto& order : *listed) {
    auto canceled = hooks->CancelOrderCall(symbol, order->ClientOrderID, order->OrderID);
    if (!canceled.ok()) return canceled.err();
  }
  return {};
}

std::optional<OrderCache> Base::LoadOrderCache(const std::string& client_order_id,
                                               const std::string& order_id) {
  std::shared_lock<std::shared_mutex> guard(orderLock_);
  auto it = orderCache_.find(order_id);
  if (it == orderCache_.end()) it = orderCache_.find(client_order_id);
  if (it == orderCache_.end()) return std::nullopt;
  return *it->second;
}

}  // namespace exchange::base
