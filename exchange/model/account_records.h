// Account records: owners' settings, balances, holdings, transfers, order
// requests and responses, and the order vocabulary every connector maps its
// exchange's words to.
//
// Like market records they are shared as std::shared_ptr<const T> once
// published (BalancePtr, HoldingPtr, TransferPtr, OrderRequestPtr,
// OrderResponsePtr). JSON: to_json writes keys in field order; FromJSON reads
// exactly from the text. Raw members keep the exchange's reply as it came.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "exchange/model/decimal.h"
#include "exchange/model/error.h"
#include "exchange/model/json.h"
#include "exchange/model/owner.h"
#include "exchange/model/raw_json.h"
#include "exchange/model/symbol.h"
#include "exchange/model/value_map.h"

namespace exchange {

// Order types.
inline constexpr std::string_view OrderTypeMarket = "MARKET";
inline constexpr std::string_view OrderTypeLimitGTC = "LIMIT.GTC";  // good till cancelled
inline constexpr std::string_view OrderTypeLimitIOC = "LIMIT.IOC";  // immediate or cancel
inline constexpr std::string_view OrderTypeLimitFOK = "LIMIT.FOK";  // fill or kill
inline constexpr std::string_view OrderTypeLimitGTX = "LIMIT.GTX";  // post only
// Sides, offsets and positions.
inline constexpr std::string_view OrderSideBuy = "Buy";
inline constexpr std::string_view OrderSideSell = "Sell";
inline constexpr std::string_view OrderOffsetOpen = "OPEN";
inline constexpr std::string_view OrderOffsetClose = "CLOSE";
inline constexpr std::string_view PositionBoth = "BOTH";  // one-way mode or spot
inline constexpr std::string_view PositionLong = "LONG";
inline constexpr std::string_view PositionShort = "SHORT";
// Order statuses; DoneFull and DonePart are the finished ones.
inline constexpr std::string_view OrderStatusPending = "Pending";
inline constexpr std::string_view OrderStatusPartial = "Partial";
inline constexpr std::string_view OrderStatusDoneFull = "DoneFull";
inline constexpr std::string_view OrderStatusDonePart = "DonePart";
inline constexpr std::string_view OrderStatusCanceled = "Canceled";
// Order events told to wallet monitors.
inline constexpr std::string_view OrderEventNew = "order_new";
inline constexpr std::string_view OrderEventPartial = "order_partial";
inline constexpr std::string_view OrderEventDone = "order_done";
inline constexpr std::string_view OrderEventCanceled = "order_canceled";

// Fees of a wallet.
struct Setting {
  Decimal BuyFee;
  Decimal SellFee;
  // A record that embeds a setting offers the wallet's LoadSetting.
  const Setting& LoadSetting() const { return *this; }
};

struct WalletInfo {
  std::string Type;  // the kind of wallet
};

// Account-level figures as the connector reports them.
using AccountInfo = ValueMap;

struct Holding;

struct Balance {
  std::string Asset;
  Decimal Free;
  Decimal Locked;
  Decimal Volume;  // total as the connector reports it
  Json Raw;

  // The balance seen as a position: symbol (ex, asset + "USDT"), amount =
  // free, position "BOTH", raw = this balance.
  Holding AsHolding(const std::string& ex) const;
};
using BalancePtr = std::shared_ptr<const Balance>;

struct Holding {
  exchange::Symbol Symbol;
  Decimal Amount;
  std::string Position;  // "BOTH", "LONG" or "SHORT"
  Decimal AvgPrice;
  int64_t Lever = 0;
  Decimal Deposit;  // margin
  Decimal Upl;      // unrealised profit or loss
  Json Raw;
};
using HoldingPtr = std::shared_ptr<const Holding>;

struct Transfer {
  std::string ID;
  std::string Side;
  std::string Asset;
  Decimal Amount;
  Decimal Fee;
  std::string Address;
  std::string Status;
  Json Raw;
};
using TransferPtr = std::shared_ptr<const Transfer>;

struct OrderRequest {
  exchange::Symbol Symbol;
  std::string Type;
  std::string ClientOrderID;
  std::string Side;
  std::string Offset;  // contracts: "OPEN" or "CLOSE"
  int64_t Lever = 0;   // 0 for none
  Decimal Invest;      // quote asset to spend (market buys)
  Decimal Quantity;    // base asset or contracts
  Decimal Price;
  Decimal LimitFee;  // highest fee accepted
  ValueMap Options;  // connector-specific
};
using OrderRequestPtr = std::shared_ptr<const OrderRequest>;

struct OrderResponse {
  exchange::Symbol Symbol;
  std::string Type;
  std::string ClientOrderID;
  std::string Side;
  std::string Position;
  std::string Offset;
  int64_t Lever = 0;
  Decimal Quantity;
  Decimal Price;
  std::string OrderID;  // the exchange's
  Decimal ExecutedQty;
  Decimal AvgPrice;
  Decimal CumQuote;
  std::string Status;
  RawJson Raw;  // compact text: the order cache keeps it for hours
};
using OrderResponsePtr = std::shared_ptr<const OrderResponse>;

void to_json(Json& j, const Setting& r);
void to_json(Json& j, const WalletInfo& r);
void to_json(Json& j, const Balance& r);
void to_json(Json& j, const Holding& r);
void to_json(Json& j, const Transfer& r);
void to_json(Json& j, const OrderRequest& r);
void to_json(Json& j, const OrderResponse& r);

Error FromJSON(std::string_view text, Setting& r);
Error FromJSON(std::string_view text, WalletInfo& r);
Error FromJSON(std::string_view text, Balance& r);
Error FromJSON(std::string_view text, Holding& r);
Error FromJSON(std::string_view text, Transfer& r);
Error FromJSON(std::string_view text, OrderRequest& r);
Error FromJSON(std::string_view text, OrderResponse& r);

}  // namespace exchange
