// Matching, reservations and balance moves of the simulated exchange. Fees
// are zero, so a spot fill moves exactly price × quantity between the two
// assets, and a contract fill settles exactly its realised profit.
#include "testkit/sim/engine.h"

#include <algorithm>

namespace testkit::sim {

namespace {

// Runs orders through one locked engine. Placing an order checks it, checks or reserves funds,
// stores it, lets it take from the opposite side of the book, and then leaves it resting or ends
// it. Both ways of matching go through Execute, which moves balances or a contract position and
// records the trade in the market's candles. Public methods take the lock and private ones expect
// it to be held; the mutex is not recursive, so a public method must not call another one that
// locks. Listener calls come after the state they report has changed.
constexpr int64_t kMinuteMs = 60000;
// Trade drops the oldest candle beyond this count. Minutes without a trade get no candle, so the
// history can span more than 1440 minutes.
constexpr size_t kMaxCandles = 1440;

Reject Missing(std::string_view name) {
  return {400, -1102,
          "Mandatory parameter '" + std::string(name) +
              "' was not sent, was empty/null, or malformed."};
}

// An equal price crosses: a buy limited to 100 takes an ask at 100 but not one at 101.
bool Crosses(Side side, const Decimal& limit, const Decimal& level) {
  return side == Side::kBuy ? level <= limit : level >= limit;
}

// Quantity available at prices no worse than `limit` (any price without one).
Decimal Available(const std::vector<Level>& levels, Side side, const Decimal* limit) {
  Decimal total;
  for (const Level& level : levels) {
    // Levels are ordered best first, so the first one past the limit ends the walk. With asks 1 @
    // 100 and 2 @ 101, a buy limited to 100 finds 1, and without a limit it finds 3.
    if (limit != nullptr && !Crosses(side, *limit, level.price)) break;
    total += level.qty;
  }
  return total;
}

// Cost of taking `qty` from the levels, and the quantity that `quote` buys.
Decimal CostOf(const std::vector<Level>& levels, Decimal qty) {
  Decimal cost;
  for (const Level& level : levels) {
    if (!qty.IsPositive()) break;
    Decimal take = std::min(qty, level.qty);
    cost += take * level.price;
    qty -= take;
  }
  return cost;
}

// The reverse of CostOf: 310 quote against 2 @ 100 and 5 @ 110 takes 2, leaves 110, then takes 1
// more, giving 3. An empty book gives zero.
Decimal QtyFor(const std::vector<Level>& levels, Decimal quote, const Decimal& step) {
  Decimal qty;
  for (const Level& level : levels) {
    if (!quote.IsPositive()) break;
    Decimal take = std::min(level.qty, quote.DivRound(level.price, 16));
    qty += take;
    quote -= take * level.price;
  }
  // A step of 10^-5 has exponent -5 and keeps five decimals; a step of 1 or more keeps none.
  // Cutting downwards stops the quantity from being rounded above what the walk found.
  int32_t places = -step.Exponent();
  return qty.RoundFloor(std::max(places, 0));
}

// Places of margin-asset amounts computed by division.
constexpr int32_t kMarginPlaces = 8;

// The value of `qty` contracts at `price`: in quote units, or in base units
// when inverse. Signed like `qty`.
Decimal Notional(const SymbolListing& s, const Decimal& qty, const Decimal& price) {
  if (!price.IsPositive()) return Decimal();
  // Ten inverse contracts of 100 quote units at 50000 are worth 1000 / 50000 = 0.02 base units.
  if (s.inverse) return (qty * s.contract_size).DivRound(price, kMarginPlaces);
  return qty * s.contract_size * price;
}

// The profit of holding `amount` contracts from `entry` to `price`, in the
// margin asset.
Decimal Profit(const SymbolListing& s, const Decimal& amount, const Decimal& entry,
               const Decimal& price) {
  // No position, or no usable price on either side, means no profit; this also keeps zero prices
  // out of the inverse division.
  if (amount.IsZero() || !entry.IsPositive() || !price.IsPositive()) return Decimal();
  // An inverse contract is worth less base as the price rises, so the entry value comes first. Ten
  // contracts of 100 from 50000 to 62500 earn 0.02 - 0.016 = 0.004 base. A short has a negative
  // `amount`, which flips the sign in both branches.
  if (s.inverse) return Notional(s, amount, entry) - Notional(s, amount, price);
  return amount * s.contract_size * (price - entry);
}

// The entry price after adding `qty` at `price` to `held` at `entry`: the
// mean price by quantity, or for inverse contracts the mean by value.
Decimal AverageEntry(const SymbolListing& s, const Decimal& held, const Decimal& entry,
                     const Decimal& qty, const Decimal& price) {
  if (!held.IsPositive()) return price;
  Decimal total = held + qty;
  if (s.inverse) {
    // The contract size would cancel out, so it is left out. One contract at 100 and one at 200
    // give 2 / (0.01 + 0.005) = 133.33333333, not 150.
    Decimal value = held.DivRound(entry, 16) + qty.DivRound(price, 16);
    return total.DivRound(value, kMarginPlaces);
  }
  return (held * entry + qty * price).DivRound(total, kMarginPlaces);
}

}  // namespace

// Divides to a whole number and multiplies back, so a remainder shows up as a difference. With min
// 0.01 and step 0.02, 0.07 passes (offset 0.06 = 3 steps), while 0.08 fails because 0.07 is not a
// whole number of steps. A zero step turns the check off, including the lower bound.
bool OnStep(const Decimal& value, const Decimal& min, const Decimal& step) {
  if (step.IsZero()) return true;
  Decimal offset = value - min;
  if (offset.IsNegative()) return false;
  return offset.DivRound(step, 0) * step == offset;
}

// Needs `minutes` oldest first, since a candle is compared only with the last bucket built.
// Intervals without trades are left out, and the first bucket may cover only part of its interval.
// `interval_ms` must not be zero.
std::vector<Candle> Aggregate(const std::deque<Candle>& minutes, int64_t interval_ms,
                              size_t limit) {
  std::vector<Candle> out;
  for (const Candle& m : minutes) {
    // Integer division aligns the bucket to a multiple of the interval: with 300000, a minute
    // opening at 420000 belongs to the bucket at 300000.
    int64_t open_time = m.open_time / interval_ms * interval_ms;
    if (out.empty() || out.back().open_time != open_time) {
      // The first minute of a bucket supplies its open; later minutes only widen the range, move
      // the close and add to the sums.
      Candle c = m;
      c.open_time = open_time;
      out.push_back(c);
      continue;
    }
    Candle& c = out.back();
    c.high = std::max(c.high, m.high);
    c.low = std::min(c.low, m.low);
    c.close = m.close;
    c.volume += m.volume;
    c.quote_volume += m.quote_volume;
    c.trades += m.trades;
  }
  // Cuts from the front, so the newest `limit` candles remain.
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<ptrdiff_t>(limit));
  return out;
}

void Engine::SetListener(Listener* listener) {
  std::lock_guard<std::mutex> lock(lock_);
  listener_ = listener;
}

void Engine::AddSymbol(const SymbolListing& listing, const Decimal& price) {
  std::lock_guard<std::mutex> lock(lock_);
  Market& m = markets_[listing.symbol];
  // Replacing a market clears its book, candles and totals. Orders and positions are kept
  // elsewhere and stay.
  m = Market{};
  m.listing = listing;
  // High and low must start at a real price: Trade folds later prices in with max and min, and a
  // low left at zero would never rise.
  m.last = m.open = m.high = m.low = price;
}

std::vector<SymbolListing> Engine::Symbols() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<SymbolListing> out;
  for (const auto& [name, market] : markets_) out.push_back(market.listing);
  return out;
}

// Returns a copy, so the caller can read it after the lock is released.
std::optional<Market> Engine::Snapshot(const std::string& symbol) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = markets_.find(symbol);
  if (it == markets_.end()) return std::nullopt;
  return it->second;
}

// The pointer leads into `markets_` and is to be used while the lock is held. Markets are never
// erased, so the market of a stored order can be found again.
Market* Engine::FindMarket(const std::string& symbol) {
  auto it = markets_.find(symbol);
  return it == markets_.end() ? nullptr : &it->second;
}

void Engine::SetBook(const std::string& symbol, std::vector<Level> bids, std::vector<Level> asks,
                     std::optional<Level> trade) {
  std::lock_guard<std::mutex> lock(lock_);
  Market* market = FindMarket(symbol);
  if (market == nullptr) return;
  // The trade of others is recorded before matching, so fills of resting orders come after it in
  // the candles and have the last word on the last price.
  if (trade) Trade(*market, trade->price, trade->qty);
  market->bids = std::move(bids);
  market->asks = std::move(asks);
  ++market->update_id;
  // Runs on the new book before the listener is told, so MarketChanged shows the book with the
  // quantities taken by resting orders already gone.
  MatchResting(*market);
  if (listener_ != nullptr) listener_->MarketChanged(*market);
}

void Engine::RecordTrade(const std::string& symbol, const Decimal& price, const Decimal& qty) {
  std::lock_guard<std::mutex> lock(lock_);
  Market* market = FindMarket(symbol);
  if (market == nullptr) return;
  Trade(*market, price, qty);
  if (listener_ != nullptr) listener_->MarketChanged(*market);
}

void Engine::Trade(Market& market, const Decimal& price, const Decimal& qty) {
  // Rounds down to the start of the minute: 125000 becomes 120000.
  int64_t minute = clock_.NowMs() / kMinuteMs * kMinuteMs;
  if (market.candles.empty() || market.candles.back().open_time != minute) {
    Candle c;
    c.open_time = minute;
    // A new candle starts with all four prices equal and zero volume; the code below then adds
    // this trade in the same way as for an existing candle.
    c.open = c.high = c.low = c.close = price;
    market.candles.push_back(c);
    if (market.candles.size() > kMaxCandles) market.candles.pop_front();
  }
  Candle& c = market.candles.back();
  c.high = std::max(c.high, price);
  c.low = std::min(c.low, price);
  c.close = price;
  c.volume += qty;
  c.quote_volume += qty * price;
  ++c.trades;
  market.last = price;
  market.high = std::max(market.high, price);
  market.low = std::min(market.low, price);
  market.volume += qty;
  market.quote_volume += qty * price;
}

void Engine::SetBalance(const std::string& account, const std::string& asset, const Decimal& free,
                        const Decimal& locked) {
  std::lock_guard<std::mutex> lock(lock_);
  Balance& b = accounts_[account].balances[asset];
  // The change in the total, taken before the old balance is overwritten. Going from 10 free and 5
  // locked to 20 free and 0 locked reports a delta of 5.
  Decimal delta = free + locked - b.free - b.locked;
  b = Balance{free, locked};
  if (listener_ == nullptr) return;
  listener_->BalanceDelta(account, asset, delta);
  listener_->BalancesChanged(account, {{asset, b}});
}

std::map<std::string, Balance> Engine::Balances(const std::string& account) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = accounts_.find(account);
  return it == accounts_.end() ? std::map<std::string, Balance>{} : it->second.balances;
}

bool Engine::Withdraw(const std::string& account, const std::string& asset, const Decimal& amount) {
  std::lock_guard<std::mutex> lock(lock_);
  Balance& b = accounts_[account].balances[asset];
  // Locked funds do not count, so money reserved for resting limit orders cannot be withdrawn.
  if (b.free < amount) return false;
  b.free -= amount;
  if (listener_ != nullptr) {
    listener_->BalanceDelta(account, asset, -amount);
    listener_->BalancesChanged(account, {{asset, b}});
  }
  return true;
}

// Checks only the request and the working orders, and changes nothing. A market order must give
// exactly one of quantity and quote amount; a limit order needs a time in force, a price and a
// quantity.
std::optional<Reject> Engine::Validate(const OrderRequest& r, const Market& m) const {
  if (r.type == "MARKET") {
    if (!r.qty.IsPositive() && !r.quote_qty.IsPositive()) {
      return Reject{400, -1102,
                    "Param 'quantity' or 'quoteOrderQty' must be sent, but both were empty/null!"};
    }
    if (r.qty.IsPositive() && r.quote_qty.IsPositive()) {
      return Reject{400, -1106, "Parameter 'quoteOrderQty' sent when not required."};
    }
  } else if (r.type == "LIMIT") {
    if (r.time_in_force.empty()) return Missing("timeInForce");
    if (r.time_in_force != "GTC" && r.time_in_force != "IOC" && r.time_in_force != "FOK") {
      return Reject{400, -1115, "Invalid timeInForce."};
    }
    if (!r.price.IsPositive()) return Missing("price");
    if (!r.qty.IsPositive()) return Missing("quantity");
    const SymbolListing& s = m.listing;
    if (r.price < s.min_price || r.price > s.max_price ||
        !OnStep(r.price, s.min_price, s.tick_size)) {
      return Reject{400, -1013, "Filter failure: PRICE_FILTER"};
    }
  } else {
    return Reject{400, -1116, "Invalid orderType."};
  }
  const SymbolListing& s = m.listing;
  // A market order sized by quote amount has no quantity yet and skips the lot filter; Place
  // derives its quantity from the book later.
  if (r.qty.IsPositive() &&
      (r.qty < s.min_qty || r.qty > s.max_qty || !OnStep(r.qty, s.min_qty, s.step_size))) {
    return Reject{400, -1013, "Filter failure: LOT_SIZE"};
  }
  for (const auto& [id, order] : orders_) {
    // Only working orders block a client id, so it can be used again once its order is filled,
    // cancelled or expired.
    if (order.Working() && order.account == r.account && order.client_id == r.client_id) {
      return Reject{400, -2010, "Duplicate order sent."};
    }
  }
  return std::nullopt;
}

std::optional<Reject> Engine::ReserveMargin(const OrderRequest& r, const Market& m,
                                            Decimal& margin) {
  Account& account = accounts_[r.account];
  Decimal held;
  // Without a stored position the default leverage of Position applies. The lookup uses find, so a
  // mere order request does not create a position.
  int leverage = Position{}.leverage;
  if (auto it = account.positions.find(m.listing.symbol); it != account.positions.end()) {
    held = it->second.amount;
    leverage = it->second.leverage;
  }
  Decimal change = r.side == Side::kBuy ? r.qty : -r.qty;
  // An order that only reduces the position needs no margin.
  if (held.Sign() * change.Sign() < 0 && r.qty <= held.Abs()) return std::nullopt;
  Decimal price = r.price;
  if (r.type != "LIMIT") {
    const auto& opposite = r.side == Side::kBuy ? m.asks : m.bids;
    // A market order has no price of its own, so its margin is estimated at the best opposite
    // price, or at the last trade when that side is empty.
    price = opposite.empty() ? m.last : opposite.front().price;
  }
  // Uses the whole order quantity, even when part of it would first close an opposite position.
  // Two contracts of size 1 at 50000 with leverage 20 need 100000 / 20 = 5000.
  Decimal need = Notional(m.listing, r.qty, price).DivRound(Decimal(leverage), kMarginPlaces);
  Balance& b = account.balances[m.listing.margin_asset];
  if (b.free < need) return Reject{400, -2019, "Margin is insufficient."};
  // A market order is only checked, because it executes within the same locked call. A limit order
  // may rest, so its margin moves to locked and is handed back through `margin` for the order to
  // carry.
  if (r.type == "LIMIT") {
    b.free -= need;
    b.locked += need;
    margin = need;
  }
  return std::nullopt;
}

std::optional<Reject> Engine::Reserve(const OrderRequest& r, const Market& m) {
  auto& balances = accounts_[r.account].balances;
  Balance& base = balances[m.listing.base];
  Balance& quote = balances[m.listing.quote];
  bool buy = r.side == Side::kBuy;
  Decimal need;
  if (r.type == "LIMIT") {
    need = buy ? r.price * r.qty : r.qty;
  } else if (buy) {
    // A market buy by quantity needs what the present asks would cost, which covers only the part
    // that the book can fill.
    need = r.quote_qty.IsPositive() ? r.quote_qty : CostOf(m.asks, r.qty);
  } else {
    need = r.qty.IsPositive() ? r.qty : QtyFor(m.bids, r.quote_qty, m.listing.step_size);
  }
  Balance& from = buy ? quote : base;
  if (from.free < need) {
    return Reject{400, -2010, "Account has insufficient balance for requested action."};
  }
  // Limit orders lock the full amount at their own price: buying 2 at 100 locks 200 quote. Execute
  // and Release later undo exactly this amount, so the three must use the same formula.
  if (r.type == "LIMIT") {
    from.free -= need;
    from.locked += need;
  }
  return std::nullopt;
}

OrderResult Engine::Place(const OrderRequest& request) {
  std::lock_guard<std::mutex> lock(lock_);
  Market* market = FindMarket(request.symbol);
  if (market == nullptr) return {{}, Reject{400, -1121, "Invalid symbol."}};
  OrderRequest r = request;
  // Done before Validate, so a generated id goes through the duplicate check too.
  if (r.client_id.empty()) r.client_id = NextClientId();
  if (auto reject = Validate(r, *market)) return {{}, reject};
  bool contract = market->listing.contract;
  // Validate lets a market order through with a quote amount alone, but margin and position are
  // counted in contracts.
  if (contract && !r.qty.IsPositive()) return {{}, Missing("quantity")};
  Decimal margin;
  if (auto reject = contract ? ReserveMargin(r, *market, margin) : Reserve(r, *market)) {
    return {{}, reject};
  }

  Order order;
  // Taken only after every check has passed, so refused orders use up no ids.
  order.id = next_id_++;
  order.account = r.account;
  order.symbol = r.symbol;
  order.client_id = r.client_id;
  order.side = r.side;
  order.type = r.type;
  order.time_in_force = r.type == "LIMIT" ? r.time_in_force : "GTC";
  order.price = r.type == "LIMIT" ? r.price : Decimal();
  order.quote_order_qty = r.quote_qty;
  order.orig_qty = r.qty;
  if (!r.qty.IsPositive()) {
    const auto& levels = r.side == Side::kBuy ? market->asks : market->bids;
    // The quantity is fixed from the book as it stands now, which gives Remaining a target. With
    // an empty book it is zero, nothing executes, and the order ends as EXPIRED below.
    order.orig_qty = QtyFor(levels, r.quote_qty, market->listing.step_size);
  }
  order.margin = margin;
  order.status = "NEW";
  order.time = order.update_time = clock_.NowMs();
  // Map references stay valid when other orders are added, so `stored` can be changed in place
  // through the rest of the call.
  Order& stored = orders_[order.id] = order;
  // Sent before matching, so the listener sees NEW ahead of the order's first TRADE.
  if (listener_ != nullptr) {
    listener_->OrderChanged(stored, "NEW", Decimal(), Decimal());
    // A contract account's margin moves tell nothing until a fill.
    if (stored.type == "LIMIT" && !contract) NotifyBalances(stored.account, market->listing);
  }

  const auto& opposite = stored.side == Side::kBuy ? market->asks : market->bids;
  const Decimal* limit = stored.type == "LIMIT" ? &stored.price : nullptr;
  bool fill_or_kill = stored.time_in_force == "FOK" && stored.type == "LIMIT";
  // Fill-or-kill looks at the whole crossing depth first: an order for 5 with 3 available skips
  // Take and expires without a fill.
  if (!fill_or_kill || Available(opposite, stored.side, limit) >= stored.orig_qty) {
    Take(stored, *market);
  }
  bool rests = stored.type == "LIMIT" && stored.time_in_force == "GTC";
  // Ends what may not rest: the unfilled part of an IOC order, a failed FOK, or a market order
  // that ran out of book. No market order is therefore still working when Place returns.
  if (stored.Working() && !rests) Finish(stored, *market, "EXPIRED");
  return {stored, std::nullopt};
}

void Engine::Take(Order& order, Market& market) {
  auto& levels = order.side == Side::kBuy ? market.asks : market.bids;
  bool took = false;
  for (Level& level : levels) {
    if (!order.Remaining().IsPositive()) break;
    if (order.type == "LIMIT" && !Crosses(order.side, order.price, level.price)) break;
    Decimal qty = std::min(level.qty, order.Remaining());
    if (!qty.IsPositive()) continue;
    // A new order trades at the price of the level, which may be better than its own limit.
    Execute(order, market, level.price, qty);
    level.qty -= qty;
    took = true;
  }
  // Empty levels are removed after the loop, since erasing inside it would invalidate the
  // iteration.
  std::erase_if(levels, [](const Level& l) { return !l.qty.IsPositive(); });
  if (!took) return;
  // However many levels were taken, the order counts as one book change and sends one market event
  // after its trade events.
  ++market.update_id;
  if (listener_ != nullptr) listener_->MarketChanged(market);
}

void Engine::MatchResting(Market& market) {
  // Goes by id, so of two orders crossing the same levels the earlier one takes first, whatever
  // their prices. Quantity it takes is gone for the later one.
  for (auto& [id, order] : orders_) {
    if (!order.Working() || order.symbol != market.listing.symbol || order.type != "LIMIT")
      continue;
    auto& levels = order.side == Side::kBuy ? market.asks : market.bids;
    for (Level& level : levels) {
      if (!order.Remaining().IsPositive()) break;
      if (!Crosses(order.side, order.price, level.price)) break;
      Decimal qty = std::min(level.qty, order.Remaining());
      if (!qty.IsPositive()) continue;
      // A resting order fills at its own limit, unlike in Take: a buy resting at 100 pays 100 even
      // if the new ask is 99.
      Execute(order, market, order.price, qty);
      level.qty -= qty;
    }
    std::erase_if(levels, [](const Level& l) { return !l.qty.IsPositive(); });
  }
}

void Engine::Execute(Order& order, Market& market, const Decimal& price, const Decimal& qty) {
  if (market.listing.contract) return ExecuteContract(order, market, price, qty);
  auto& balances = accounts_[order.account].balances;
  Balance& base = balances[market.listing.base];
  Balance& quote = balances[market.listing.quote];
  Decimal value = price * qty;
  bool limit = order.type == "LIMIT";
  if (order.side == Side::kBuy) {
    if (limit) {
      // Unlocks what was reserved at the limit price and returns the saving. Buying 2 with a limit
      // of 100 at a price of 98 unlocks 200, pays 196 and leaves 4 in free.
      Decimal reserved = order.price * qty;
      quote.locked -= reserved;
      quote.free += reserved - value;
    } else {
      quote.free -= value;
    }
    base.free += qty;
  } else {
    (limit ? base.locked : base.free) -= qty;
    quote.free += value;
  }
  // Must come before the status is set, because Remaining is computed from it.
  order.executed_qty += qty;
  order.cum_quote_qty += value;
  order.update_time = clock_.NowMs();
  order.status = order.Remaining().IsPositive() ? "PARTIALLY_FILLED" : "FILLED";
  order.fills.push_back({price, qty});
  Trade(market, price, qty);
  if (listener_ == nullptr) return;
  listener_->OrderChanged(order, "TRADE", price, qty);
  NotifyBalances(order.account, market.listing);
}

void Engine::ExecuteContract(Order& order, Market& market, const Decimal& price,
                             const Decimal& qty) {
  const SymbolListing& s = market.listing;
  Account& account = accounts_[order.account];
  Balance& margin = account.balances[s.margin_asset];
  if (order.margin.IsPositive()) {
    Decimal remaining = order.Remaining();
    // Releases the filled share of the remaining margin, so it must run before `executed_qty`
    // grows. With margin 10 and 4 remaining, a fill of 1 releases 2.5. The last fill releases all
    // that is left, so rounding leaves nothing locked.
    Decimal release =
        qty >= remaining ? order.margin : (order.margin * qty).DivRound(remaining, kMarginPlaces);
    order.margin -= release;
    margin.locked -= release;
    margin.free += release;
  }
  Position& position = account.positions[s.symbol];
  position.symbol = s.symbol;
  Decimal change = order.side == Side::kBuy ? qty : -qty;
  Decimal realized;
  // Opening or adding to a position moves the entry price and realises nothing.
  if (position.amount.IsZero() || position.amount.Sign() == change.Sign()) {
    position.entry_price = AverageEntry(s, position.amount.Abs(), position.entry_price, qty, price);
    position.amount += change;
  } else {
    // Only the part that meets the opposite position realises profit. Long 3 at 100 and selling 5
    // at 110 with size 1 closes 3 for a profit of 30, then leaves a short of 2 entered at 110. A
    // partial close keeps the old entry price.
    Decimal closed = std::min(qty, position.amount.Abs());
    realized =
        Profit(s, position.amount.IsPositive() ? closed : -closed, position.entry_price, price);
    position.amount += change;
    if (position.amount.IsZero()) {
      position.entry_price = Decimal();
    } else if (position.amount.Sign() == change.Sign()) {
      position.entry_price = price;  // turned over: the rest opened at this price
    }
  }
  // A loss is negative and lowers the free balance. The open position itself locks nothing; only
  // resting orders do.
  margin.free += realized;
  position.update_time = clock_.NowMs();

  order.executed_qty += qty;
  order.cum_quote_qty += Notional(s, qty, price);
  // `cum_quote_qty` holds Notional values, which are base units for inverse contracts, so the
  // division is turned round: 10 contracts of 100 with a value of 0.02 give 1000 / 0.02 = 50000.
  order.avg_price =
      s.inverse
          ? (order.executed_qty * s.contract_size).DivRound(order.cum_quote_qty, kMarginPlaces)
          : order.cum_quote_qty.DivRound(order.executed_qty * s.contract_size, kMarginPlaces);
  order.realized_profit = realized;
  order.update_time = clock_.NowMs();
  order.status = order.Remaining().IsPositive() ? "PARTIALLY_FILLED" : "FILLED";
  order.fills.push_back({price, qty});
  Trade(market, price, qty);
  if (listener_ == nullptr) return;
  listener_->OrderChanged(order, "TRADE", price, qty);
  NotifyPosition(order.account, market, "ORDER");
}

// Works on a copy, so figures that depend on the last price are computed at each read and never
// stored with the position.
Position Engine::Figures(Position p, const Market& market) const {
  const SymbolListing& s = market.listing;
  p.symbol = s.symbol;
  p.margin_asset = s.margin_asset;
  p.mark_price = market.last;
  p.unrealized_profit = Profit(s, p.amount, p.entry_price, p.mark_price);
  p.notional = Notional(s, p.amount, p.mark_price);
  p.initial_margin = p.notional.Abs().DivRound(Decimal(p.leverage), kMarginPlaces);
  return p;
}

// Uses `listener_` without a check; callers must make sure it is set.
void Engine::NotifyPosition(const std::string& account, const Market& market,
                            std::string_view reason) {
  Account& a = accounts_[account];
  const std::string& asset = market.listing.margin_asset;
  listener_->PositionsChanged(account, reason, {{asset, a.balances[asset]}},
                              {Figures(a.positions[market.listing.symbol], market)});
}

std::vector<Position> Engine::Positions(const std::string& account) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto held = accounts_.find(account);
  std::vector<Position> out;
  // Goes over the markets rather than the account, so each contract market gets an entry. One
  // without a stored position shows amount zero and the default leverage, and reading creates no
  // account.
  for (const auto& [symbol, market] : markets_) {
    if (!market.listing.contract) continue;
    Position p;
    if (held != accounts_.end()) {
      if (auto it = held->second.positions.find(symbol); it != held->second.positions.end()) {
        p = it->second;
      }
    }
    out.push_back(Figures(p, market));
  }
  return out;
}

void Engine::SetPosition(const std::string& account, const std::string& symbol,
                         const Decimal& amount, const Decimal& entry_price) {
  std::lock_guard<std::mutex> lock(lock_);
  Market* market = FindMarket(symbol);
  if (market == nullptr || !market->listing.contract) return;
  // Replaces amount and entry price but keeps the leverage, and settles no profit in the balance.
  Position& p = accounts_[account].positions[symbol];
  p.symbol = symbol;
  p.amount = amount;
  p.entry_price = amount.IsZero() ? Decimal() : entry_price;
  p.update_time = clock_.NowMs();
  if (listener_ != nullptr) NotifyPosition(account, *market, "ADJUSTMENT");
}

std::optional<Reject> Engine::SetLeverage(const std::string& account, const std::string& symbol,
                                          int leverage) {
  std::lock_guard<std::mutex> lock(lock_);
  Market* market = FindMarket(symbol);
  if (market == nullptr || !market->listing.contract) {
    return Reject{400, -1121, "Invalid symbol."};
  }
  if (leverage < 1 || leverage > 125) {
    return Reject{400, -4028, "Leverage " + std::to_string(leverage) + " is not valid"};
  }
  Position& p = accounts_[account].positions[symbol];
  p.symbol = symbol;
  // Applies to later margin checks and to the figures of the position. Margin already locked by
  // resting orders stays as it was reserved.
  p.leverage = leverage;
  return std::nullopt;
}

// Returns what the unfilled part still holds. Market orders never lock anything, so they have
// nothing to return.
void Engine::Release(Order& order, const Market& market) {
  if (order.type != "LIMIT") return;
  if (market.listing.contract) {
    Balance& b = accounts_[order.account].balances[market.listing.margin_asset];
    b.locked -= order.margin;
    b.free += order.margin;
    // Cleared so that the order no longer claims margin that is back in free.
    order.margin = Decimal();
    return;
  }
  Balance& b = accounts_[order.account]
                   .balances[order.side == Side::kBuy ? market.listing.quote : market.listing.base];
  // Matches what earlier fills left locked: a buy of 2 at 100 locks 200, a fill of 0.5 unlocks 50,
  // and 1.5 × 100 = 150 is released here.
  Decimal amount = order.side == Side::kBuy ? order.Remaining() * order.price : order.Remaining();
  b.locked -= amount;
  b.free += amount;
}

void Engine::Finish(Order& order, const Market& market, const std::string& status) {
  // Funds are released before the events go out, so the reported balances already include them.
  // `status` also serves as the execution name given to the listener.
  Release(order, market);
  order.status = status;
  order.update_time = clock_.NowMs();
  if (listener_ == nullptr) return;
  listener_->OrderChanged(order, status, Decimal(), Decimal());
  if (order.type == "LIMIT" && !market.listing.contract) {
    NotifyBalances(order.account, market.listing);
  }
}

void Engine::NotifyBalances(const std::string& account, const SymbolListing& listing) {
  auto& balances = accounts_[account].balances;
  listener_->BalancesChanged(
      account, {{listing.base, balances[listing.base]}, {listing.quote, balances[listing.quote]}});
}

Order* Engine::FindOrder(const std::string& account, const std::string& symbol, int64_t id,
                         const std::string& client_id) {
  for (auto& [order_id, order] : orders_) {
    if (order.account != account || order.symbol != symbol) continue;
    // An id of zero selects the search by client id; real ids start at 1. Account and symbol must
    // match either way, so one account cannot reach another's order.
    if (id != 0 ? order.id == id : order.client_id == client_id) return &order;
  }
  return nullptr;
}

OrderResult Engine::Cancel(const std::string& account, const std::string& symbol, int64_t id,
                           const std::string& client_id) {
  std::lock_guard<std::mutex> lock(lock_);
  Market* market = FindMarket(symbol);
  if (market == nullptr) return {{}, Reject{400, -1121, "Invalid symbol."}};
  Order* order = FindOrder(account, symbol, id, client_id);
  // Finished orders stay in `orders_`, so they are found here and refused with the same answer as
  // unknown ones.
  if (order == nullptr || !order->Working()) {
    return {{}, Reject{400, -2011, "Unknown order sent."}};
  }
  Finish(*order, *market, "CANCELED");
  return {*order, std::nullopt};
}

OrderResult Engine::Query(const std::string& account, const std::string& symbol, int64_t id,
                          const std::string& client_id) const {
  std::lock_guard<std::mutex> lock(lock_);
  if (markets_.count(symbol) == 0) return {{}, Reject{400, -1121, "Invalid symbol."}};
  // FindOrder has no const form because Cancel needs to change its result; here the order is only
  // copied.
  Order* order = const_cast<Engine*>(this)->FindOrder(account, symbol, id, client_id);
  if (order == nullptr) return {{}, Reject{400, -2013, "Order does not exist."}};
  return {*order, std::nullopt};
}

std::vector<Order> Engine::OpenOrders(const std::string& account, const std::string& symbol) const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<Order> out;
  // The map is sorted by id, so the orders come out in the order they were placed.
  for (const auto& [id, order] : orders_) {
    if (order.account == account && order.Working() && (symbol.empty() || order.symbol == symbol))
      out.push_back(order);
  }
  return out;
}

std::vector<Order> Engine::AllOrders(const std::string& account, const std::string& symbol) const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<Order> out;
  for (const auto& [id, order] : orders_) {
    if (order.account == account && order.symbol == symbol) out.push_back(order);
  }
  return out;
}

bool Engine::Fill(int64_t id, const Decimal& qty, std::optional<Decimal> price) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = orders_.find(id);
  if (it == orders_.end() || !it->second.Working()) return false;
  Order& order = it->second;
  Market* market = FindMarket(order.symbol);
  // Asking for 10 when 3 remain fills 3.
  Decimal take = std::min(qty, order.Remaining());
  // Settles like any other fill but takes nothing from the book. Only limit orders can still be
  // working here, so `order.price` is a real limit price; a lower `price` on a spot buy returns
  // the difference to free.
  Execute(order, *market, price.value_or(order.price), take);
  return true;
}

bool Engine::CancelById(int64_t id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = orders_.find(id);
  if (it == orders_.end() || !it->second.Working()) return false;
  // Same ending as Cancel, found by id alone without an account or symbol check.
  Finish(it->second, *FindMarket(it->second.symbol), "CANCELED");
  return true;
}

std::optional<Order> Engine::Find(int64_t id) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return std::nullopt;
  return it->second;
}

std::string Engine::NextClientId() {
  // Binance hands out 22 letters and digits; a counter mixed by splitmix64
  // gives ids of that look that are still the same on every run.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The counter is raised before use, so the first seed comes from 1. A seed of zero would stay
  // zero through every shift and multiplication and give 22 equal letters.
  uint64_t x = ++client_seq_ * 0x9e3779b97f4a7c15ULL;
  std::string id;
  for (int i = 0; i < 22; ++i) {
    // `x` carries over from one character to the next, so the whole id follows from the counter
    // alone.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    id += kAlphabet[x % kAlphabet.size()];
  }
  return id;
}

}  // namespace testkit::sim
