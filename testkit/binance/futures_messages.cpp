// JSON forms of the fake Binance's contract-market answers and events.
#include "testkit/binance/futures_messages.h"

#include <algorithm>

namespace testkit::binance {

namespace {

using sim::Decimal;

std::string SideText(sim::Side side) { return side == sim::Side::kBuy ? "BUY" : "SELL"; }

// "BTCUSD_PERP" → "BTCUSD"; the pair of a dated contract likewise.
std::string Pair(const std::string& symbol) { return symbol.substr(0, symbol.find('_')); }

// Everything after the first underscore decides: "BTCUSDT" and "BTCUSD_PERP" are perpetual, while
// any other suffix, as in "BTCUSD_220624", counts as the current quarter.
std::string ContractType(const std::string& symbol) {
  size_t underscore = symbol.find('_');
  // The npos test must come first, since substr would throw for a symbol without an underscore.
  if (underscore == std::string::npos || symbol.substr(underscore) == "_PERP") return "PERPETUAL";
  return "CURRENT_QUARTER";
}

// Gives [price, quantity] pairs as strings, taking at most limit levels from the front. Starting
// from an explicit array makes an empty side print as [] instead of null.
Json Levels(const std::vector<sim::Level>& levels, size_t limit) {
  Json out = Json::array();
  for (size_t i = 0; i < levels.size() && i < limit; ++i) {
    out.push_back({Fixed(levels[i].price), Fixed(levels[i].qty)});
  }
  return out;
}

// An empty side yields a default Level, so the ticker builders need no check of their own.
// Otherwise the front of the list is taken, which relies on the levels being kept best first.
sim::Level Best(const std::vector<sim::Level>& levels) {
  return levels.empty() ? sim::Level{} : levels.front();
}

// Decimal places of a step such as "0.001" (0 for whole steps).
int Places(const Decimal& step) { return std::max(0, -step.Exponent()); }

// The cross-margin figures of one margin asset: wallet balance, open-order
// margin, and the positions' margin and profit settling in it.
struct AssetFigures {
  // The amounts are all in the one asset the figures belong to. Open profit counts towards what is
  // available, and both kinds of margin reduce it: a wallet of 1 BTC with 0.005 in position margin
  // and no profit leaves 0.995. The result isn't held at zero, so large losses make it negative.
  Decimal wallet, open_order_margin, position_margin, unrealized;
  Decimal Available() const { return wallet + unrealized - position_margin - open_order_margin; }
  Decimal MarginBalance() const { return wallet + unrealized; }
};

}  // namespace

// The coin flag selects the coin-margined form, which has some other field names and a few extra
// fields. The same flag runs through the other builders here and must match the market the data
// comes from.
Json FuturesExchangeInfo(const std::vector<sim::SymbolListing>& symbols, int64_t now, bool coin) {
  Json list = Json::array();
  for (const sim::SymbolListing& s : symbols) {
    Json e = {
        {"symbol", s.symbol},
        {"pair", Pair(s.symbol)},
        {"contractType", ContractType(s.symbol)},
        {"deliveryDate", ContractType(s.symbol) == "PERPETUAL" ? 4133404800000 : 1656057600000},
        {"onboardDate", 1569398400000}};
    e[coin ? "contractStatus" : "status"] = "TRADING";
    // Sent as a JSON number, unlike the prices. stoi reads just the leading whole part and throws
    // when there is none, so the contract size has to be a whole number that fits an int.
    if (coin) e["contractSize"] = std::stoi(s.contract_size.String());
    e["baseAsset"] = s.base;
    e["quoteAsset"] = s.quote;
    e["marginAsset"] = s.margin_asset;
    // The number of decimals follows from the step itself: a tick of "0.01" gives 2, and a step of
    // "1" gives 0.
    e["pricePrecision"] = Places(s.tick_size);
    e["quantityPrecision"] = Places(s.step_size);
    e["baseAssetPrecision"] = 8;
    e["quotePrecision"] = 8;
    e["underlyingType"] = "COIN";
    e["triggerProtect"] = "0.0500";
    // The outer braces make an array of two objects, price filter first. The values are written
    // with String(), without the padding to eight decimals that Fixed() gives.
    e["filters"] = {{{"filterType", "PRICE_FILTER"},
                     {"minPrice", s.min_price.String()},
                     {"maxPrice", s.max_price.String()},
                     {"tickSize", s.tick_size.String()}},
                    {{"filterType", "LOT_SIZE"},
                     {"minQty", s.min_qty.String()},
                     {"maxQty", s.max_qty.String()},
                     {"stepSize", s.step_size.String()}}};
    e["orderTypes"] = {"LIMIT", "MARKET"};
    e["timeInForce"] = {"GTC", "IOC", "FOK", "GTX"};
    list.push_back(std::move(e));
  }
  return {{"timezone", "UTC"},
          {"serverTime", now},
          {"rateLimits", Json::array()},
          {"exchangeFilters", Json::array()},
          {"symbols", list}};
}

// A side without orders goes out as a default price and size, so the answer keeps its fields even
// for an empty book.
Json FuturesBookTickerItem(const sim::Market& m, int64_t now, bool coin) {
  sim::Level bid = Best(m.bids), ask = Best(m.asks);
  Json out = {{"symbol", m.listing.symbol}};
  // The pair is the symbol up to its first underscore; a symbol without one is its own pair.
  if (coin) out["pair"] = Pair(m.listing.symbol);
  out["bidPrice"] = bid.price.String();
  out["bidQty"] = bid.qty.String();
  out["askPrice"] = ask.price.String();
  out["askQty"] = ask.qty.String();
  out["time"] = now;
  return out;
}

// The limit applies to each side separately. Both time fields carry the same moment, the one
// passed in.
Json FuturesDepthBook(const sim::Market& m, size_t limit, int64_t now) {
  return {{"lastUpdateId", m.update_id},
          {"E", now},
          {"T", now},
          {"bids", Levels(m.bids, limit)},
          {"asks", Levels(m.asks, limit)}};
}

Json FuturesAccount(const std::map<std::string, sim::Balance>& balances,
                    const std::vector<sim::Position>& positions, int64_t now, bool coin) {
  // Positions settle in their margin asset: the quote asset of USDⓈ-margined
  // markets (one asset here), the base asset of coin-margined ones.
  std::map<std::string, AssetFigures> figures;
  // A locked amount still belongs to the wallet; it is also the margin held for open orders. The
  // balances must be entered before the asset rows are built below, as the rows combine them with
  // the positions.
  for (const auto& [asset, b] : balances) {
    figures[asset].wallet = b.free + b.locked;
    figures[asset].open_order_margin = b.locked;
  }
  Json position_list = Json::array();
  // Indexing the map creates missing entries, so a position whose margin asset has no balance
  // still gets an asset row, with a wallet at its default. Several positions in one asset add up.
  for (const sim::Position& p : positions) {
    figures[p.margin_asset].position_margin += p.initial_margin;
    figures[p.margin_asset].unrealized += p.unrealized_profit;
    // Maintenance margin is modelled as half the initial margin, rounded to eight decimals: 0.005
    // becomes 0.0025. Open-order margin is known per asset and not per position, so it is "0" here
    // and appears in the asset rows.
    Json item = {{"symbol", p.symbol},
                 {"initialMargin", Fixed(p.initial_margin)},
                 {"maintMargin", Fixed(p.initial_margin.DivRound(Decimal(2), 8))},
                 {"unrealizedProfit", Fixed(p.unrealized_profit)},
                 {"positionInitialMargin", Fixed(p.initial_margin)},
                 {"openOrderInitialMargin", "0"},
                 {"leverage", std::to_string(p.leverage)},
                 {"isolated", false},
                 {"entryPrice", p.entry_price.String()},
                 {coin ? "maxQty" : "maxNotional", coin ? "1000" : "250000"},
                 {"positionSide", "BOTH"},
                 {"positionAmt", p.amount.String()}};
    if (coin) item["notionalValue"] = Fixed(p.notional);
    item["updateTime"] = p.update_time;
    position_list.push_back(std::move(item));
  }
  Json assets = Json::array();
  AssetFigures total;
  // The map is ordered by asset name, and so are the rows.
  for (const auto& [asset, f] : figures) {
    assets.push_back({{"asset", asset},
                      {"walletBalance", Fixed(f.wallet)},
                      {"unrealizedProfit", Fixed(f.unrealized)},
                      {"marginBalance", Fixed(f.MarginBalance())},
                      {"maintMargin", Fixed(f.position_margin.DivRound(Decimal(2), 8))},
                      {"initialMargin", Fixed(f.position_margin + f.open_order_margin)},
                      {"positionInitialMargin", Fixed(f.position_margin)},
                      {"openOrderInitialMargin", Fixed(f.open_order_margin)},
                      {"crossWalletBalance", Fixed(f.wallet)},
                      {"crossUnPnl", Fixed(f.unrealized)},
                      {"availableBalance", Fixed(f.Available())},
                      {"maxWithdrawAmount", Fixed(f.Available())},
                      {"marginAvailable", true},
                      {"updateTime", now}});
    // The totals are in USDT, and amounts in other assets can't be added to them without a price.
    // Those assets keep their own row and are left out of the sums.
    if (asset != "USDT") continue;
    total.wallet += f.wallet;
    total.open_order_margin += f.open_order_margin;
    total.position_margin += f.position_margin;
    total.unrealized += f.unrealized;
  }
  Json out = {{"feeTier", 0},
              {"canTrade", true},
              {"canDeposit", true},
              {"canWithdraw", true},
              {"updateTime", now}};
  if (!coin) {
    // Only the USDⓈ-margined account sums up, in USDT.
    out["multiAssetsMargin"] = false;
    // The totals use the same formulas as the asset rows. With no USDT entry they stay at their
    // defaults.
    out["totalInitialMargin"] = Fixed(total.position_margin + total.open_order_margin);
    out["totalMaintMargin"] = Fixed(total.position_margin.DivRound(Decimal(2), 8));
    out["totalWalletBalance"] = Fixed(total.wallet);
    out["totalUnrealizedProfit"] = Fixed(total.unrealized);
    out["totalMarginBalance"] = Fixed(total.MarginBalance());
    out["totalPositionInitialMargin"] = Fixed(total.position_margin);
    out["totalOpenOrderInitialMargin"] = Fixed(total.open_order_margin);
    out["totalCrossWalletBalance"] = Fixed(total.wallet);
    out["totalCrossUnPnl"] = Fixed(total.unrealized);
    out["availableBalance"] = Fixed(total.Available());
    out["maxWithdrawAmount"] = Fixed(total.Available());
  }
  out["assets"] = assets;
  out["positions"] = position_list;
  return out;
}

// The order's cumulative amount is one field in the engine; it goes out as "cumBase" for
// coin-margined contracts and as "cumQuote" otherwise. Reduce-only, stop and close-position fields
// are fixed values, and the position side is "BOTH" throughout.
Json FuturesOrder(const sim::Order& o, bool coin) {
  Json out = {{"clientOrderId", o.client_id},
              {"cumQty", o.executed_qty.String()},
              {coin ? "cumBase" : "cumQuote", o.cum_quote_qty.String()},
              {"executedQty", o.executed_qty.String()},
              {"orderId", o.id},
              {"avgPrice", o.avg_price.String()},
              {"origQty", o.orig_qty.String()},
              {"price", o.price.String()},
              {"reduceOnly", false},
              {"side", SideText(o.side)},
              {"positionSide", "BOTH"},
              {"status", o.status},
              {"stopPrice", "0"},
              {"closePosition", false},
              {"symbol", o.symbol}};
  if (coin) out["pair"] = Pair(o.symbol);
  out["timeInForce"] = o.time_in_force;
  out["type"] = o.type;
  // Has to equal the type, since no order here changes its type after it is placed.
  out["origType"] = o.type;
  out["time"] = o.time;
  out["updateTime"] = o.update_time;
  out["workingType"] = "CONTRACT_PRICE";
  out["priceProtect"] = false;
  return out;
}

// The leverage is a number here, while the account's position list gives it as a string; clients
// parse the two differently, so the difference must stay.
Json FuturesLeverage(const sim::Position& p, bool coin) {
  return {{"leverage", p.leverage},
          {coin ? "maxQty" : "maxNotionalValue", coin ? "1000" : "250000"},
          {"symbol", p.symbol}};
}

// Lower-case b and a are prices, and capital B and A are the sizes at those prices.
Json FuturesBookTickerEvent(const sim::Market& m, int64_t now) {
  sim::Level bid = Best(m.bids), ask = Best(m.asks);
  return {{"e", "bookTicker"},
          {"u", m.update_id},
          {"E", now},
          {"T", now},
          {"s", m.listing.symbol},
          {"b", bid.price.String()},
          {"B", bid.qty.String()},
          {"a", ask.price.String()},
          {"A", ask.qty.String()}};
}

// Each message is a snapshot of the top levels, so first and last update id are the same and the
// previous one is lower by one: update 7 gives U 7, u 7 and pu 6. A client that compares pu with
// the u it saw last finds no gap between consecutive updates.
Json FuturesPartialDepthEvent(const sim::Market& m, size_t levels, int64_t now) {
  return {{"e", "depthUpdate"},
          {"E", now},
          {"T", now},
          {"s", m.listing.symbol},
          {"U", m.update_id},
          {"u", m.update_id},
          {"pu", m.update_id - 1},
          {"b", Levels(m.bids, levels)},
          {"a", Levels(m.asks, levels)}};
}

Json OrderTradeUpdate(const sim::Order& o, std::string_view execution, const Decimal& last_price,
                      const Decimal& last_qty, int64_t now) {
  // Only a trade has a trade id, a maker flag and realized profit; other executions send 0, false
  // and "0". The id is the order's update time. The maker flag is inferred from the price: a limit
  // order at 20000 counts as maker when it fills at 20000, but not when it fills at 19990.
  bool trade = execution == "TRADE";
  Json order = {{"s", o.symbol},
                {"c", o.client_id},
                {"S", SideText(o.side)},
                {"o", o.type},
                {"f", o.time_in_force},
                {"q", o.orig_qty.String()},
                {"p", o.price.String()},
                {"ap", o.avg_price.String()},
                {"sp", "0"},
                {"x", execution},
                {"X", o.status},
                {"i", o.id},
                {"l", last_qty.String()},
                {"z", o.executed_qty.String()},
                {"L", last_price.String()},
                {"N", "USDT"},
                {"n", "0"},
                {"T", o.update_time},
                {"t", trade ? o.update_time : 0},
                {"b", "0"},
                {"a", "0"},
                {"m", trade && o.type == "LIMIT" && o.price == last_price},
                {"R", false},
                {"wt", "CONTRACT_PRICE"},
                {"ot", o.type},
                {"ps", "BOTH"},
                {"cp", false},
                {"rp", trade ? o.realized_profit.String() : "0"},
                {"pP", false},
                {"si", 0},
                {"ss", 0}};
  // E is the time of sending and T the time the order last changed, so the two can differ.
  return {{"e", "ORDER_TRADE_UPDATE"}, {"E", now}, {"T", o.update_time}, {"o", order}};
}

// Reports the balances and positions it is given in full, not what changed; "bc" is always "0".
// The reason, such as "DEPOSIT" or "ORDER", goes out as "m".
Json AccountUpdate(std::string_view reason, const std::map<std::string, sim::Balance>& balances,
                   const std::vector<sim::Position>& positions, int64_t now) {
  Json b = Json::array();
  for (const auto& [asset, balance] : balances) {
    // Free and locked are added, so locking funds for an order doesn't change the reported wallet.
    // The cross wallet gets the same figure because all positions are reported as cross margin.
    std::string wallet = Fixed(balance.free + balance.locked);
    b.push_back({{"a", asset}, {"wb", wallet}, {"cw", wallet}, {"bc", "0"}});
  }
  // Stays an empty array when there are no positions, as after a first deposit, so clients can
  // loop over it without a null check.
  Json p = Json::array();
  for (const sim::Position& position : positions) {
    p.push_back({{"s", position.symbol},
                 {"pa", position.amount.String()},
                 {"ep", position.entry_price.String()},
                 {"cr", "0"},
                 {"up", Fixed(position.unrealized_profit)},
                 {"mt", "cross"},
                 {"iw", "0"},
                 {"ps", "BOTH"}});
  }
  return {
      {"e", "ACCOUNT_UPDATE"}, {"E", now}, {"T", now}, {"a", {{"m", reason}, {"B", b}, {"P", p}}}};
}

}  // namespace testkit::binance
