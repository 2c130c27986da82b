// Swap queries, chain-event sums and order responses of the Terra bridge.
#include "exchange/terra/swap.h"

#include <cctype>
#include <vector>

#include "exchange/codec/json_reader.h"
#include "exchange/codec/query.h"

namespace exchange::terra {
namespace {

const Error kInvalidEvents = Error::New("event data is invalid");

void AppendParam(std::string& query, std::string_view name, std::string_view value) {
  if (!query.empty()) query += '&';
  query += name;
  query += '=';
  AppendQueryEscaped(value, query);
}

// The strings of events[type][key]; missing gives none.
Result<std::vector<std::string>> EventStrings(const Json& events, const char* type,
                                              const char* key) {
  std::vector<std::string> out;
  auto kind = events.find(type);
  if (kind == events.end() || kind->is_null()) return out;
  if (!kind->is_object()) return kInvalidEvents;
  auto values = kind->find(key);
  if (values == kind->end() || values->is_null()) return out;
  if (!values->is_array()) return kInvalidEvents;
  for (const Json& value : *values) {
    if (!value.is_string()) return kInvalidEvents;
    out.push_back(value.get<std::string>());
  }
  return out;
}

// Adds the amounts at the indices where `owners` names the wallet.
Error AddOwned(const Json& events, const char* type, const char* owner_key,
               const std::string& wallet, CoinSums& sums) {
  auto amounts = EventStrings(events, type, "amount");
  if (!amounts.ok()) return amounts.err();
  auto owners = EventStrings(events, type, owner_key);
  if (!owners.ok()) return owners.err();
  if (amounts->size() != owners->size()) return kInvalidEvents;
  for (size_t i = 0; i < owners->size(); ++i) {
    if ((*owners)[i] != wallet) continue;
    if (Error err = AddCoins((*amounts)[i], sums)) return err;
  }
  return {};
}

Decimal Micro(const CoinSums& sums, const std::string& asset) {
  auto it = sums.find(asset);
  return it == sums.end() ? Decimal() : it->second;
}

}  // namespace

std::string AssetOfDenom(std::string_view denom) {
  if (denom == "uusd") return "UST";
  if (denom == "uluna") return "LUNA";
  return std::string(denom);
}

Error AddCoins(std::string_view amount, CoinSums& sums) {
  size_t start = 0;
  while (start <= amount.size()) {
    size_t end = amount.find(',', start);
    if (end == std::string_view::npos) end = amount.size();
    std::string_view coin = amount.substr(start, end - start);
    size_t digits = 0;
    while (digits < coin.size() && std::isdigit(static_cast<unsigned char>(coin[digits]))) {
      ++digits;
    }
    if (digits == 0 || digits == coin.size() ||
        !std::isalpha(static_cast<unsigned char>(coin[digits]))) {
      return Errorf("invalid coin amount %q", std::string(amount));
    }
    auto value = Decimal::Parse(coin.substr(0, digits));
    if (!value.ok()) return value.err();
    Decimal& sum = sums[AssetOfDenom(coin.substr(digits))];
    sum = sum + *value;
    start = end + 1;
  }
  return {};
}

Result<SwapFlows> SumFlows(const Json& answer, const std::string& wallet) {
  SwapFlows flows;
  auto logs = answer.find("logs");
  if (logs == answer.end() || logs->is_null()) return flows;
  if (!logs->is_array()) return kInvalidEvents;
  for (const Json& log : *logs) {
    if (!log.is_object()) return kInvalidEvents;
    auto events = log.find("eventsByType");
    if (events == log.end() || events->is_null()) continue;
    if (!events->is_object()) return kInvalidEvents;
    if (Error err = AddOwned(*events, "coin_received", "receiver", wallet, flows.received)) {
      return err;
    }
    if (Error err = AddOwned(*events, "coin_spent", "spender", wallet, flows.spent)) return err;
  }
  return flows;
}

Result<SwapQuery> BuildSwapQuery(const std::string& wallet, const OrderRequest& request) {
  if (!request.Price.IsPositive()) return Error::New("price is required");
  const bool buy = request.Side == "Buy";
  Decimal sent;
  if (request.Quantity.IsPositive()) {
    sent = buy ? request.Price * request.Quantity : request.Quantity;
  } else {
    sent = buy ? request.Invest : request.Invest.DivRound(request.Price, 16);
  }
  // A swap of nothing would still cost the chain's fee.
  if (!sent.IsPositive()) return Error::New("quantity is required");
  SwapQuery out{.query = "", .sent = sent};
  AppendParam(out.query, "addr", wallet);
  AppendParam(out.query, "side", request.Side);
  AppendParam(out.query, "symbol", request.Symbol.String());
  AppendParam(out.query, "quantity", sent.String());
  AppendParam(out.query, "price", request.Price.String());
  for (const char* option : {"fee", "spread"}) {
    std::string value = request.Options.GetString(option);
    if (!value.empty()) AppendParam(out.query, option, value);
  }
  AppendParam(out.query, "cid", request.ClientOrderID);
  return out;
}

int64_t SwapCode(const Json& answer) {
  auto code = answer.find("code");
  if (code == answer.end() || !code->is_number_integer()) return -1;
  return code->get<int64_t>();
}

SwapState StateOf(const Json& answer) {
  if (SwapCode(answer) != 0) return SwapState::kFailed;
  auto height = answer.find("height");
  if (height != answer.end() && (*height == "0" || (height->is_number_integer() && *height == 0))) {
    return SwapState::kPending;
  }
  return SwapState::kDone;
}

OrderResponse SwapResponse(const OrderRequest& request, const Decimal& sent, const Json& answer,
                           SwapState state, const SwapFlows& flows) {
  const bool buy = request.Side == "Buy";
  OrderResponse r;
  r.Symbol = request.Symbol;
  r.Type = request.Type;
  r.ClientOrderID = request.ClientOrderID;
  r.Side = request.Side;
  r.Price = request.Price;
  r.OrderID = Str(answer, "txhash");
  r.Raw = answer;
  r.Quantity = buy && request.Price.IsPositive() ? sent.DivRound(request.Price, 16) : sent;
  if (state == SwapState::kPending) {
    r.Status = OrderStatusPending;
    return r;
  }
  if (state == SwapState::kFailed) {
    r.Status = OrderStatusCanceled;
    return r;
  }
  r.Status = OrderStatusDoneFull;
  const CoinSums& base_side = buy ? flows.received : flows.spent;
  const CoinSums& quote_side = buy ? flows.spent : flows.received;
  Decimal luna = Micro(base_side, "LUNA");
  Decimal ust = Micro(quote_side, "UST");
  r.ExecutedQty = luna.Shift(-6);
  r.CumQuote = ust.Shift(-6);
  if (!luna.IsZero()) r.AvgPrice = ust.DivRound(luna, 16);
  return r;
}

}  // namespace exchange::terra
