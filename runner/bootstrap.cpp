// The market bootstrap: creates, starts and adds the exchanges a worker asks for.
#include "runner/bootstrap.h"

#include "log/logger.h"
#include "runner/proto/runner_service.h"

namespace runner {
namespace {

void StopReplaced(const std::string& key, std::shared_ptr<exchange::MarketLoader> connector) {
  if (auto startable = std::dynamic_pointer_cast<exchange::Startable>(connector)) {
    if (exchange::Error err = startable->Stop(exchange::ValueMap())) {
      logging::Warnf("tarnwell stop the replaced %v market fail with %v", key, err);
    }
  }
  logging::Infof("tarnwell stop the replaced %v market", key);
  // The last reference goes here, on the bootstrap's thread, with no market lock held.
  connector.reset();
}

}  // namespace

exchange::Error Bootstrapper::Run(const std::vector<std::string>& exchanges,
                                  const exchange::ValueMap& config) {
  if (!market_) return exchange::Error::New("market is not remote configured");
  std::lock_guard<std::mutex> guard(lock_);
  for (const std::string& key : exchanges) {
    exchange::ValueMap start = StartConfig(config, key);
    std::string start_text = start.AsJson().dump();
    auto added = added_.find(key);
    if (added != added_.end() && added->second.start_config == start_text) {
      logging::Infof("tarnwell keep %v market, its configuration is unchanged", key);
      continue;
    }
    exchange::Owner owner;
    owner.OwnerType = key;
    auto created = factory_.Create(key, owner);
    if (!created.ok()) return created.err();
    std::shared_ptr<exchange::MarketLoader> loader = *created;
    if (auto startable = std::dynamic_pointer_cast<exchange::Startable>(loader)) {
      if (exchange::Error err = startable->Start(start)) return err;
    }
    logging::Infof("tarnwell enable %v market", key);
    market_->AddExchange(key, loader, loader, loader, loader);
    if (added == added_.end()) {
      added_.emplace(key, Added{std::move(loader), std::move(start_text)});
      continue;
    }
    std::shared_ptr<exchange::MarketLoader> replaced = std::move(added->second.connector);
    added->second = Added{std::move(loader), std::move(start_text)};
    StopReplaced(key, std::move(replaced));
  }
  return {};
}

}  // namespace runner
