// A fake exchange as the simulator and the end-to-end tests drive it,
// whatever exchange it plays: where it listens, the TARNWELL_ENDPOINTS member
// that points the host at it, its market listings and accounts, and the
// simulated engine behind it (books, trades, balances and fills are the
// engine's, and the fake pushes them in its exchange's shapes).
//
// Fakes register a factory per exchange key from a static object of their
// library (see FakeRegistration); programs that link `tarnwell_fakes` can
// start any of them by key.
//
// Threads: as the fake's own class says; Start runs on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testkit/sim/engine.h"
#include "testkit/venue/venue.h"

namespace testkit {

class FakeExchange {
 public:
  virtual ~FakeExchange() = default;

  // The exchange key it serves, such as "ba-sp".
  virtual std::string Key() const = 0;
  // {"<key>": {<endpoint record fields>}}, one member of TARNWELL_ENDPOINTS.
  virtual nlohmann::json Endpoints() const = 0;
  // "http://127.0.0.1:port", for people.
  virtual std::string Address() const = 0;
  virtual sim::Engine& engine() = 0;

  // Lists a market given by its base and quote asset and spot filters, in
  // this exchange's own form (a contract exchange makes it a perpetual);
  // returns the exchange's name of it.
  virtual std::string AddMarket(const sim::SymbolListing& listing, const sim::Decimal& price) = 0;
  virtual void AddAccount(const std::string& api_key, const std::string& secret) = 0;
  // The asset an account trades this market with: the quote asset, or the
  // margin asset of a contract.
  virtual std::string FundingAsset(const sim::SymbolListing& listing) const = 0;
  // The engine's order behind an order id as the exchange reports it.
  virtual std::optional<int64_t> EngineOrderId(const std::string& order_id) const = 0;
};

using FakeFactory = std::function<std::unique_ptr<FakeExchange>(const Venue::Options&)>;

// Registers a fake by exchange key; construct one as a static object.
class FakeRegistration {
 public:
  FakeRegistration(std::string key, FakeFactory make);
};

// A new fake of this exchange key; null when none is linked in.
std::unique_ptr<FakeExchange> StartFake(const std::string& key, const Venue::Options& options = {});
// The keys of every linked fake, sorted.
std::vector<std::string> FakeKeys();

}  // namespace testkit
