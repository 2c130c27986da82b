// The simulated exchange: symbols with their trading filters, an order book
// per symbol, accounts with free and locked balances, and the matching of
// market and limit orders against the book. Contract markets (perpetuals,
// USDT- or coin-margined) trade on the same books: a fill there changes the
// account's position in the symbol instead of moving base-asset balances, and
// only profit settles in the margin asset. It knows nothing of any wire
// protocol; the exchange fakes turn its answers and events into messages.
//
// Threads: every member may be called from any thread; one lock (`lock_`)
// guards all state. The listener is called with that lock held, in the order
// the changes happen, so it must not block and must not call back into the
// engine (pushing onto a fake server's send queue is fine).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/model/decimal.h"
#include "testkit/sim/clock.h"

namespace testkit::sim {

using exchange::Decimal;

// A market and its trading filters (price and lot steps and bounds).
struct SymbolListing {
  std::string symbol;  // "BTCUSDT"
  std::string base;    // "BTC"
  std::string quote;   // "USDT"
  Decimal tick_size{1, -2};
  Decimal min_price{1, -2};
  Decimal max_price{1000000};
  Decimal step_size{1, -5};
  Decimal min_qty{1, -5};
  Decimal max_qty{9000};
  // Contract markets: quantities are contracts of `contract_size` base units
  // (USDT-margined), or of `contract_size` quote units when `inverse`
  // (coin-margined, where profit settles in the base asset).
  bool contract = false;
  bool inverse = false;
  Decimal contract_size{1};
  std::string margin_asset{};  // "USDT", "BTC"
};

struct Level {
  Decimal price;
  Decimal qty;
};

// One minute of trading; longer intervals are aggregated from these.
struct Candle {
  int64_t open_time = 0;
  Decimal open, high, low, close, volume, quote_volume;
  int64_t trades = 0;
};

// The public state of one market.
struct Market {
  SymbolListing listing;
  std::vector<Level> bids;  // best first
  std::vector<Level> asks;  // best first
  int64_t update_id = 0;    // grows with every book change
  Decimal last;             // last trade price (the starting price before any trade)
  Decimal open, high, low, volume, quote_volume;  // since the market opened
  std::deque<Candle> candles;                     // one-minute candles, oldest first
};

enum class Side { kBuy, kSell };

struct Order {
  int64_t id = 0;
  std::string account;  // the API key that owns it
  std::string symbol;
  std::string client_id;
  Side side = Side::kBuy;
  std::string type;           // "LIMIT" or "MARKET"
  std::string time_in_force;  // "GTC", "IOC", "FOK"; empty for market orders
  Decimal price, orig_qty, executed_qty, cum_quote_qty, quote_order_qty;
  std::string status;  // "NEW", "PARTIALLY_FILLED", "FILLED", "CANCELED", "EXPIRED"
  int64_t time = 0;
  int64_t update_time = 0;
  std::vector<Level> fills;  // every execution, in order
  Decimal margin;            // initial margin still reserved (contract limit orders)
  Decimal avg_price;         // of the fills so far (contract orders)
  Decimal realized_profit;   // of the last fill (contract orders)

  bool Working() const { return status == "NEW" || status == "PARTIALLY_FILLED"; }
  Decimal Remaining() const { return orig_qty - executed_qty; }
};

struct OrderRequest {
  std::string account;
  std::string symbol;
  Side side = Side::kBuy;
  std::string type;
  std::string time_in_force;
  Decimal price, qty, quote_qty;
  std::string client_id;  // generated when empty
};

// A refusal in the exchange's terms: HTTP status, error code and message.
struct Reject {
  int status = 400;
  int code = 0;
  std::string msg;
};

struct OrderResult {
  Order order;
  std::optional<Reject> error;
};

struct Balance {
  Decimal free, locked;
};

// One-way position of a contract account in one symbol.
struct Position {
  std::string symbol;
  Decimal amount;  // contracts; negative when short
  Decimal entry_price;
  int leverage = 20;
  int64_t update_time = 0;
  // At the mark (the last trade price) when read through the engine.
  std::string margin_asset;
  Decimal mark_price;
  Decimal unrealized_profit;  // in the margin asset
  Decimal initial_margin;     // |notional at mark| / leverage, in the margin asset
  Decimal notional;           // signed, at mark: quote units, or base units when inverse
};

// Receives every change, in order, with the engine's lock held.
class Listener {
 public:
  virtual ~Listener() = default;
  // execution: "NEW", "TRADE", "CANCELED" or "EXPIRED"; for "TRADE" the last
  // fill's price and quantity are given, zero otherwise.
  virtual void OrderChanged(const Order& order, std::string_view execution,
                            const Decimal& last_price, const Decimal& last_qty) = 0;
  // The balances of the assets that changed (all of them after a deposit).
  virtual void BalancesChanged(const std::string& account,
                               const std::map<std::string, Balance>& changed) = 0;
  // A deposit or withdrawal of `delta` outside trading.
  virtual void BalanceDelta(const std::string& account, const std::string& asset,
                            const Decimal& delta) = 0;
  virtual void MarketChanged(const Market& market) = 0;
  // A contract account's margin balance and positions after a fill ("ORDER")
  // or an adjustment of the position ("ADJUSTMENT"). Contract fills tell
  // this instead of BalancesChanged.
  virtual void PositionsChanged(const std::string& /*account*/, std::string_view /*reason*/,
                                const std::map<std::string, Balance>& /*balances*/,
                                const std::vector<Position>& /*positions*/) {}
};

class Engine {
 public:
  explicit Engine(const Clock& clock) : clock_(clock) {}

  // Set before use; null silences events.
  void SetListener(Listener* listener);
  const Clock& clock() const { return clock_; }

  // Adds or replaces a market, starting at `price` with an empty book.
  void AddSymbol(const SymbolListing& listing, const Decimal& price);
  std::vector<SymbolListing> Symbols() const;
  std::optional<Market> Snapshot(const std::string& symbol) const;

  // Replaces a market's book, records the trade of others that came with it
  // (if any), fills the resting orders the book crosses (at their own
  // prices), and tells the listener once.
  void SetBook(const std::string& symbol, std::vector<Level> bids, std::vector<Level> asks,
               std::optional<Level> trade = std::nullopt);
  // A trade of others at this price: moves the last price and the candles.
  void RecordTrade(const std::string& symbol, const Decimal& price, const Decimal& qty);

  void SetBalance(const std::string& account, const std::string& asset, const Decimal& free,
                  const Decimal& locked = Decimal());
  std::map<std::string, Balance> Balances(const std::string& account) const;
  // Moves `amount` out of the free balance (a withdrawal); false if short.
  bool Withdraw(const std::string& account, const std::string& asset, const Decimal& amount);

  // Contract accounts: positions with their figures at the mark, of every
  // symbol held or given a leverage.
  std::vector<Position> Positions(const std::string& account) const;
  // Sets a position as it stands (a test's or the simulator's starting state).
  void SetPosition(const std::string& account, const std::string& symbol, const Decimal& amount,
                   const Decimal& entry_price);
  // The leverage of the symbol's position and later orders (1 to 125).
  std::optional<Reject> SetLeverage(const std::string& account, const std::string& symbol,
                                    int leverage);

  OrderResult Place(const OrderRequest& request);
  // Cancels by order id, or by client id when the id is 0.
  OrderResult Cancel(const std::string& account, const std::string& symbol, int64_t id,
                     const std::string& client_id);
  OrderResult Query(const std::string& account, const std::string& symbol, int64_t id,
                    const std::string& client_id) const;
  // Working orders of the account; of every symbol when `symbol` is empty.
  std::vector<Order> OpenOrders(const std::string& account, const std::string& symbol) const;
  std::vector<Order> AllOrders(const std::string& account, const std::string& symbol) const;

  // The exchange's own doings, for tests: fill up to `qty` of a working order
  // at its price (at `price` when given), or cancel it. False if not working.
  bool Fill(int64_t id, const Decimal& qty, std::optional<Decimal> price = std::nullopt);
  bool CancelById(int64_t id);
  std::optional<Order> Find(int64_t id) const;

 private:
  struct Account {
    std::map<std::string, Balance> balances;
    std::map<std::string, Position> positions;  // by symbol
  };

  Market* FindMarket(const std::string& symbol);
  Order* FindOrder(const std::string& account, const std::string& symbol, int64_t id,
                   const std::string& client_id);
  std::optional<Reject> Validate(const OrderRequest& request, const Market& market) const;
  std::optional<Reject> Reserve(const OrderRequest& request, const Market& market);
  // Initial margin of a contract order; reserved when it is a limit order.
  std::optional<Reject> ReserveMargin(const OrderRequest& request, const Market& market,
                                      Decimal& margin);
  // Takes liquidity from the opposite side of the book for a new order.
  void Take(Order& order, Market& market);
  // Fills resting orders that the book crosses.
  void MatchResting(Market& market);
  void Execute(Order& order, Market& market, const Decimal& price, const Decimal& qty);
  // A contract fill: the position moves, profit and released margin settle.
  void ExecuteContract(Order& order, Market& market, const Decimal& price, const Decimal& qty);
  Position Figures(Position position, const Market& market) const;
  void NotifyPosition(const std::string& account, const Market& market, std::string_view reason);
  void Release(Order& order, const Market& market);
  void Finish(Order& order, const Market& market, const std::string& status);
  void Trade(Market& market, const Decimal& price, const Decimal& qty);
  void NotifyBalances(const std::string& account, const SymbolListing& listing);
  std::string NextClientId();

  const Clock& clock_;
  mutable std::mutex lock_;  // guards everything below
  Listener* listener_ = nullptr;
  std::map<std::string, Market> markets_;
  std::map<std::string, Account> accounts_;
  std::map<int64_t, Order> orders_;  // by id, in placement order
  int64_t next_id_ = 1;
  uint64_t client_seq_ = 0;
};

// Candles of `interval_ms` built from one-minute candles, oldest first; at most `limit`.
std::vector<Candle> Aggregate(const std::deque<Candle>& minutes, int64_t interval_ms, size_t limit);

// Whether `value` is min + k × step for a whole k.
bool OnStep(const Decimal& value, const Decimal& min, const Decimal& step);

}  // namespace testkit::sim
