// The runner service: the worker's bootstrap of the exchanges it needs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "exchange/model/error.h"
#include "exchange/model/value_map.h"
#include "runner/proto/runner.grpc.pb.h"

namespace runner {

// Creates, starts and adds the named exchanges with the parsed configuration.
using MarketBootstrap = std::function<exchange::Error(const std::vector<std::string>& exchanges,
                                                      const exchange::ValueMap& config)>;

// The bootstrap handler: parses the configuration, lists the exchanges
// (`exchanges`, then the exchange key of every entry of `symbols`, duplicates
// kept) and runs the market bootstrap over them.
exchange::Error HandleBootstrap(const BootstrapArg& request, const MarketBootstrap& market);

// The start configuration of one exchange: ticker, kline and depth enabled,
// overlaid entry by entry by the exchange's object in the configuration.
exchange::ValueMap StartConfig(const exchange::ValueMap& config, const std::string& exchange);

class RunnerImpl final : public Runner::CallbackService {
 public:
  using Handler = std::function<exchange::Error(const BootstrapArg&)>;

  explicit RunnerImpl(Handler on_bootstrap) : OnBootstrap(std::move(on_bootstrap)) {}

  grpc::ServerUnaryReactor* Bootstrap(grpc::CallbackServerContext* context,
                                      const BootstrapArg* request, Void* reply) override;

  const Handler OnBootstrap;
};

}  // namespace runner
