// The seeded random walk of the simulator's prices and books.
#include "testkit/sim/walk.h"

#include <algorithm>
#include <cmath>

namespace testkit::sim {

Walk::Walk(Engine& engine, Options options)
    : engine_(engine), options_(options), random_(options.seed) {}

double Walk::Uniform() { return static_cast<double>(random_() >> 11) * 0x1.0p-53; }

// A quantity worth between 200 and 20000 of the quote asset, on the lot step.
Decimal Walk::Quantity(const Decimal& price, const SymbolListing& listing) {
  Decimal notional(200 + static_cast<int64_t>(Uniform() * 19800));
  int32_t places = std::max(0, -listing.step_size.Exponent());
  return std::max(notional.DivRound(price, places), listing.min_qty);
}

void Walk::Step() {
  for (const SymbolListing& listing : engine_.Symbols()) {
    auto market = engine_.Snapshot(listing.symbol);
    if (!market) continue;
    // Mid price in ticks; the move is the sum of three uniforms, a cheap bell curve.
    int64_t mid = market->last.DivRound(listing.tick_size, 0).IntPart();
    double z = (Uniform() + Uniform() + Uniform() - 1.5) * 2;
    int64_t move = std::llround(static_cast<double>(mid) * options_.volatility * z);
    int64_t floor_ticks =
        listing.min_price.DivRound(listing.tick_size, 0).IntPart() + options_.levels + 2;
    mid = std::max(mid + move, floor_ticks);
    int64_t gap = std::max<int64_t>(1, mid / 20000);  // about one basis point between levels

    std::vector<Level> bids, asks;
    for (int i = 0; i < options_.levels; ++i) {
      Decimal bid = Decimal(mid - gap * (i + 1)) * listing.tick_size;
      Decimal ask = Decimal(mid + gap * (i + 1)) * listing.tick_size;
      bids.push_back({bid, Quantity(bid, listing)});
      asks.push_back({ask, Quantity(ask, listing)});
    }
    Level trade = Uniform() < 0.5 ? bids.front() : asks.front();
    trade.qty = Quantity(trade.price, listing);
    engine_.SetBook(listing.symbol, std::move(bids), std::move(asks), trade);
  }
}

}  // namespace testkit::sim
