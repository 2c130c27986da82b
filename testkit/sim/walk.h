// The simulator's market: every symbol's price moves on a seeded random walk,
// and each step lays a fresh book around the new price and prints one trade,
// so resting orders fill when the walk crosses them. The same seed gives the
// same prices, books and trades on every run and machine.
//
// Threads: Step is called by one thread at a time (a test, or the
// simulator's stepping thread); the engine guards its own state.
#pragma once

#include <cstdint>
#include <random>

#include "testkit/sim/engine.h"

namespace testkit::sim {

class Walk {
 public:
  struct Options {
    uint64_t seed = 1;
    int levels = 20;           // book levels on each side
    double volatility = 5e-4;  // typical relative move per step
  };

  Walk(Engine& engine, Options options);

  // One step of every symbol of the engine.
  void Step();

 private:
  // A uniform number in [0, 1) from the generator's bits (identical on every platform).
  double Uniform();
  Decimal Quantity(const Decimal& price, const SymbolListing& listing);

  Engine& engine_;
  Options options_;
  std::mt19937_64 random_;
};

}  // namespace testkit::sim
