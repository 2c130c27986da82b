// The market bootstrap: creates, starts and adds the exchanges a worker asks for.
//
// A worker may bootstrap again, with the same exchanges or changed options.
// An exchange already added with the same start configuration is kept as it
// is, so a repeated bootstrap changes nothing. One whose configuration
// changed gets a new connector: it is started first, then the market moves
// the worker's caches and monitor streams onto it, and only then is the old
// one stopped and released, here, with no market lock held (its stream
// threads may be waiting for one).
//
// Threads: bootstraps come from the runner service's threads and run one at a
// time; lock_ serialises them and guards added_.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/factory.h"
#include "exchange/market.h"
#include "exchange/model/error.h"
#include "exchange/model/value_map.h"

namespace runner {

class Bootstrapper {
 public:
  // market is null when the market service is remote: every bootstrap fails.
  Bootstrapper(std::shared_ptr<exchange::Market> market, const exchange::MarketFactory& factory)
      : market_(std::move(market)), factory_(factory) {}

  // For each key in order: keep the exchange when it runs with the same start
  // configuration; else create a connector through the factory (owner type =
  // the key), start it when it can be started, log "tarnwell enable %v
  // market", add it to the market and stop the connector it replaced. The
  // first error ends the bootstrap; work done before it stays.
  exchange::Error Run(const std::vector<std::string>& exchanges, const exchange::ValueMap& config);

 private:
  struct Added {
    std::shared_ptr<exchange::MarketLoader> connector;
    std::string start_config;  // the start configuration as JSON text
  };

  const std::shared_ptr<exchange::Market> market_;
  const exchange::MarketFactory& factory_;
  std::mutex lock_;
  std::map<std::string, Added> added_;  // by exchange key; guarded by lock_
};

}  // namespace runner
