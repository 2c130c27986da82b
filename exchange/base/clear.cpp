// The clean-up operations of the wallet base: selling balances for USDT and
// closing positions with market orders.
#include <algorithm>

#include "exchange/base/base.h"
#include "exchange/base/symbol.h"
#include "exchange/model/log.h"
#include "exchange/model/order_id.h"

namespace exchange::base {

Error Base::ClearBalance(std::span<const std::string> assets) {
  Result<BalanceMap> listed = ListBalance(true);
  if (!listed.ok()) return listed.err();
  std::string type = Info().Type;
  for (const auto& [asset, balance] : *listed) {
    if (asset == "USDT") continue;
    if (!assets.empty() && std::find(assets.begin(), assets.end(), asset) == assets.end()) {
      continue;
    }
    Symbol symbol(type, asset + "USDT");
    SymbolInfoPtr info = LoadSharedSymbol(symbol);
    if (!info) continue;
    auto order = std::make_shared<OrderRequest>();
    order->Symbol = symbol;
    order->Type = OrderTypeMarket;
    order->Side = OrderSideSell;
    order->ClientOrderID = NewOrderID();
    order->Quantity = info->RoundBaseFloor(balance->Free);
    if (!order->Quantity.IsPositive()) continue;
    Decimal invest;
    if (auto ticker = LoadLatestTicker(symbol); ticker.ok() && *ticker) {
      invest = (*ticker)->BidPrice * order->Quantity;
    }
    if (!info->CanPlace(invest, order->Quantity, Decimal())) continue;
    auto placed = PlaceOrder(order);
    if (!placed.ok()) {
      Warnf("Base(%v) clear balance fail with %v, balance is %v", String(), placed.err(),
            ToJSON(*balance));
    } else {
      Infof("Base(%v) clear balance success with %v", String(), ToJSON(*balance));
    }
  }
  return {};
}

Error Base::ClearHolding(std::span<const Symbol> symbols) {
  Result<HoldingMap> listed = ListHolding(true);
  if (!listed.ok()) return listed.err();
  Error last;
  for (const auto& [key, holding] : *listed) {
    if (!symbols.empty() &&
        std::find(symbols.begin(), symbols.end(), holding->Symbol) == symbols.end()) {
      continue;
    }
    auto order = std::make_shared<OrderRequest>();
    order->Symbol = holding->Symbol;
    order->Type = OrderTypeMarket;
    order->ClientOrderID = NewOrderID();
    order->Lever = holding->Lever;
    const std::string& position = holding->Position;
    bool positive = holding->Amount.IsPositive();
    if ((position == PositionBoth || position == PositionLong) && positive) {
      order->Side = OrderSideSell;
      order->Offset = OrderOffsetClose;
      order->Quantity = holding->Amount;
    } else if ((position == PositionBoth && holding->Amount.IsNegative()) ||
               (position == PositionShort && positive)) {
      order->Side = OrderSideBuy;
      order->Offset = OrderOffsetClose;
      order->Quantity = holding->Amount.Abs();
    }
    if (!order->Quantity.IsPositive()) continue;
    auto placed = PlaceOrder(order);
    last = placed.err();
    if (!placed.ok()) {
      Warnf("Base(%v) clear holding fail with %v by holding:%v", String(), placed.err(),
            ToJSON(*holding));
    } else {
      Infof("Base(%v) clear holding success with %v", String(), ToJSON(*holding));
    }
  }
  return last;
}

}  // namespace exchange::base
