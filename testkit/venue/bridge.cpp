// Forwarding of the engine's changes to a venue's handlers.
#include "testkit/venue/bridge.h"

namespace testkit {

EngineBridge::EngineBridge(sim::Engine& engine, Handlers handlers)
    : engine_(engine), handlers_(std::move(handlers)) {
  engine_.SetListener(this);
}

EngineBridge::~EngineBridge() { engine_.SetListener(nullptr); }

void EngineBridge::OrderChanged(const sim::Order& order, std::string_view execution,
                                const sim::Decimal& last_price, const sim::Decimal& last_qty) {
  if (handlers_.order) handlers_.order(order, execution, last_price, last_qty);
}

void EngineBridge::BalancesChanged(const std::string& account,
                                   const std::map<std::string, sim::Balance>& changed) {
  if (handlers_.balances) handlers_.balances(account, changed);
}

void EngineBridge::BalanceDelta(const std::string& account, const std::string& asset,
                                const sim::Decimal& delta) {
  if (handlers_.balance_delta) handlers_.balance_delta(account, asset, delta);
}

void EngineBridge::MarketChanged(const sim::Market& market) {
  if (handlers_.market) handlers_.market(market);
}

void EngineBridge::PositionsChanged(const std::string& account, std::string_view reason,
                                    const std::map<std::string, sim::Balance>& balances,
                                    const std::vector<sim::Position>& positions) {
  if (handlers_.positions) handlers_.positions(account, reason, balances, positions);
}

}  // namespace testkit
