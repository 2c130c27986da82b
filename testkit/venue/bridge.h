// The bridge from the simulated engine's listener to a venue's pushes: a
// venue names a handler per kind of change, and the bridge is attached to the
// engine for exactly its own lifetime, so no change reaches a venue that is
// being torn down.
//
// Threads: the handlers run on whichever thread changed the engine, with the
// engine lock held. The lock order is therefore engine, then venue: a handler
// may take the venue's locks and queue sends, but must never call the engine.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/sim/engine.h"

namespace testkit {

class EngineBridge : public sim::Listener {
 public:
  struct Handlers {
    std::function<void(const sim::Order&, std::string_view execution, const sim::Decimal& price,
                       const sim::Decimal& qty)>
        order{};
    std::function<void(const std::string& account, const std::map<std::string, sim::Balance>&)>
        balances{};
    std::function<void(const std::string& account, const std::string& asset,
                       const sim::Decimal& delta)>
        balance_delta{};
    std::function<void(const sim::Market&)> market{};
    std::function<void(const std::string& account, std::string_view reason,
                       const std::map<std::string, sim::Balance>&,
                       const std::vector<sim::Position>&)>
        positions{};
  };

  EngineBridge(sim::Engine& engine, Handlers handlers);
  ~EngineBridge() override;
  EngineBridge(const EngineBridge&) = delete;
  EngineBridge& operator=(const EngineBridge&) = delete;

  void OrderChanged(const sim::Order& order, std::string_view execution,
                    const sim::Decimal& last_price, const sim::Decimal& last_qty) override;
  void BalancesChanged(const std::string& account,
                       const std::map<std::string, sim::Balance>& changed) override;
  void BalanceDelta(const std::string& account, const std::string& asset,
                    const sim::Decimal& delta) override;
  void MarketChanged(const sim::Market& market) override;
  void PositionsChanged(const std::string& account, std::string_view reason,
                        const std::map<std::string, sim::Balance>& balances,
                        const std::vector<sim::Position>& positions) override;

 private:
  sim::Engine& engine_;
  Handlers handlers_;
};

}  // namespace testkit
