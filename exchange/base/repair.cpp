// The repair of the wallet caches after the account stream was down: what
// the exchange sent while nobody listened is read back over REST and passed
// on through the receivers, so the monitors hear of each change once.
#include <map>
#include <set>

#include "exchange/base/base.h"
#include "exchange/base/wallet.h"
#include "exchange/model/log.h"

namespace exchange::base {

namespace {

bool SameBalance(const Balance& a, const Balance& b) {
  return a.Free == b.Free && a.Locked == b.Locked && a.Volume == b.Volume;
}

// The unrealised profit moves with every price: it is no news of the account.
bool SameHolding(const Holding& a, const Holding& b) {
  return a.Amount == b.Amount && a.AvgPrice == b.AvgPrice && a.Lever == b.Lever;
}

}  // namespace

// Each part goes on when another fails: a failed read leaves its cache as it
// was, and the next reconnection tries again.
void Base::RepairWallet() {
  WalletLoader* hooks = WalletHooks();
  if (!hooks) return;
  int changed = 0;

  if (auto listed = hooks->ListBalanceCall(); !listed.ok()) {
    Warnf("Base(%v) repair wallet list balance fail with %v", String(), listed.err());
  } else {
    for (const auto& [asset, balance] : *listed) {
      BalancePtr cached;
      {
        std::shared_lock<std::shared_mutex> guard(balanceLock_);
        if (auto it = balanceInfo_.find(asset); it != balanceInfo_.end()) cached = it->second;
      }
      if (cached && SameBalance(*cached, *balance)) continue;
      ReceiveBalance(balance);
      ++changed;
    }
  }

  if (auto listed = hooks->ListHoldingCall(); !listed.ok()) {
    Warnf("Base(%v) repair wallet list holding fail with %v", String(), listed.err());
  } else {
    for (const auto& [key, holding] : *listed) {
      HoldingPtr cached;
      {
        std::shared_lock<std::shared_mutex> guard(holdingLock_);
        if (auto it = holdingInfo_.find(key); it != holdingInfo_.end()) cached = it->second;
      }
      if (cached && SameHolding(*cached, *holding)) continue;
      ReceiveHolding(holding);
      ++changed;
    }
  }

  // The orders whose last told state can still change, by symbol.
  struct Open {
    Symbol symbol;
    std::string client_id;
    std::string order_id;
  };
  std::map<std::string, std::vector<Open>> open;
  {
    std::shared_lock<std::shared_mutex> guard(orderLock_);
    std::set<const OrderCache*> seen;
    for (const auto& [key, record] : orderCache_) {
      if (OrderFinal(record->ToldStatus) || !seen.insert(record.get()).second) continue;
      const OrderRequest& request = *record->Request;
      open[request.Symbol.String()].push_back({request.Symbol, request.ClientOrderID,
                                               record->Response ? record->Response->OrderID : ""});
    }
  }
  int checked = 0;
  auto apply = [&](const OrderResponsePtr& response) {
    ++checked;
    std::string_view event = OrderEventOf(response->Status);
    if (event.empty()) {
      Warnf("Base(%v) repair wallet skips order %v in status %v", String(), response->OrderID,
            response->Status);
      return;
    }
    if (Error err = ReceiveOrder(std::string(event), response)) {
      Warnf("Base(%v) repair wallet order %v fail with %v", String(), response->OrderID, err);
    }
  };
  for (const auto& [key, orders] : open) {
    const Symbol& symbol = orders.front().symbol;
    auto listed = hooks->ListOrderCall(symbol, true, 0);
    if (!listed.ok()) {
      Warnf("Base(%v) repair wallet list open order %v fail with %v", String(), key, listed.err());
    }
    std::vector<bool> still_open(orders.size(), false);
    for (const auto& response : listed.ok() ? *listed : std::vector<OrderResponsePtr>()) {
      if (!response) continue;
      for (size_t i = 0; i < orders.size(); ++i) {
        const Open& o = orders[i];
        if ((!response->OrderID.empty() && response->OrderID == o.order_id) ||
            (!response->ClientOrderID.empty() && response->ClientOrderID == o.client_id)) {
          still_open[i] = true;
          apply(response);
        }
      }
    }
    // Ended or not listed: each is asked for on its own.
    for (size_t i = 0; i < orders.size(); ++i) {
      if (still_open[i]) continue;
      const Open& o = orders[i];
      auto found = hooks->QueryOrderCall(symbol, o.client_id, o.order_id, true);
      if (!found.ok() || !*found) {
        Warnf("Base(%v) repair wallet query order %v fail with %v", String(), o.client_id,
              found.err());
        continue;
      }
      apply(*found);
    }
  }
  Infof("Base(%v) wallet repair checked %v orders, %v balances and holdings changed", String(),
        checked, changed);
}

}  // namespace exchange::base
