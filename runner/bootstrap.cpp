// The market bootstrap: creates, starts and adds the exchanges a worker asks for.
#include "runner/bootstrap.h"

#include "log/logger.h"
#include "runner/proto/runner_service.h"

namespace runner {

exchange::Error BootstrapMarket(exchange::Market* market, const exchange::MarketFactory& factory,
                                const std::vector<std::string>& exchanges,
                                const exchange::ValueMap& config) {
  if (market == nullptr) return exchange::Error::New("market is not remote configured");
  for (const std::string& key : exchanges) {
    exchange::Owner owner;
    owner.OwnerType = key;
    auto created = factory.Create(key, owner);
    if (!created.ok()) return created.err();
    std::shared_ptr<exchange::MarketLoader> loader = *created;
    if (auto startable = std::dynamic_pointer_cast<exchange::Startable>(loader)) {
      if (exchange::Error err = startable->Start(StartConfig(config, key))) return err;
    }
    logging::Infof("tarnwell enable %v market", key);
    market->AddExchange(key, loader, loader, loader, loader);
  }
  return {};
}

}  // namespace runner
