// Swaps on the Terra bridge in the model's words: the query of a swap order,
// the coins a swap's chain events moved in and out of the wallet, and the
// order response a bridge answer makes.
//
// A bridge answer is a transaction result: "code" (0 for success), "txhash",
// "height" (0 while the transaction is broadcast but in no block yet) and
// "logs", each with "eventsByType" of "coin_received" (receiver, amount) and
// "coin_spent" (spender, amount). Chain amounts are integers of micro units
// followed by a denomination ("1500000uusd"); several coins are joined by ",".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "exchange/model/account_records.h"
#include "exchange/model/decimal.h"
#include "exchange/model/error.h"
#include "exchange/model/json.h"

namespace exchange::terra {

// "uusd" is counted as UST and "uluna" as LUNA; others under their own text.
std::string AssetOfDenom(std::string_view denom);

// Micro units by asset.
using CoinSums = std::map<std::string, Decimal>;

// Adds the coins of one amount text ("100uluna" or "100uluna,2uusd").
Error AddCoins(std::string_view amount, CoinSums& sums);

struct SwapFlows {
  CoinSums received;
  CoinSums spent;
};

// The coins the wallet received and spent in the answer's "logs"; a missing
// or null "logs" moved nothing.
Result<SwapFlows> SumFlows(const Json& answer, const std::string& wallet);

struct SwapQuery {
  std::string query;  // encoded, parameters in the bridge's order
  Decimal sent;       // the quantity sent: quote to spend on a buy, base to sell otherwise
};

// The swap order's query for this wallet ("price is required", "quantity is
// required" when it has none). The client order id goes last, as "cid".
Result<SwapQuery> BuildSwapQuery(const std::string& wallet, const OrderRequest& request);

enum class SwapState { kPending, kDone, kFailed };

// "code" as an integer; missing or not an integer counts as -1.
int64_t SwapCode(const Json& answer);
// Failed when the code is not 0; pending while "height" says 0; else done.
SwapState StateOf(const Json& answer);

// The response to a request from a swap answer and its flows: pending,
// canceled (failed, nothing moved) or "DoneFull" with the executed amounts.
OrderResponse SwapResponse(const OrderRequest& request, const Decimal& sent, const Json& answer,
                           SwapState state, const SwapFlows& flows);

}  // namespace exchange::terra
