// The market bootstrap: creates, starts and adds the exchanges a worker asks for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "exchange/model/error.h"
#include "exchange/factory.h"
#include "exchange/market.h"
#include "exchange/model/value_map.h"

namespace runner {

// For each key in order: create a connector through `factory` (owner type =
// the key), start it with its start configuration when it can be started,
// log "tarnwell enable %v market" and add it to the market. The first error
// ends the bootstrap; work done before it stays. Without a market (a remote
// market service) every bootstrap fails.
exchange::Error BootstrapMarket(exchange::Market* market, const exchange::MarketFactory& factory,
                                const std::vector<std::string>& exchanges,
                                const exchange::ValueMap& config);

}  // namespace runner
