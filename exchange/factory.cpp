// Creator tables of the market and wallet factories.
#include "exchange/factory.h"

namespace exchange {

void MarketFactory::AddCreator(const std::string& key, MarketCreator creator) {
  creators_[key] = std::move(creator);
}

Result<std::shared_ptr<MarketLoader>> MarketFactory::Create(const std::string& key,
                                                            const Owner& owner) const {
  auto it = creators_.find(key);
  if (it == creators_.end()) return Errorf("exchange %v is not supported", key);
  return it->second(owner);
}

void WalletFactory::AddCreator(const std::string& key, WalletCreator creator) {
  creators_[key] = std::move(creator);
}

Result<std::shared_ptr<Wallet>> WalletFactory::Create(const std::string& key,
                                                      const Owner& owner) const {
  auto it = creators_.find(key);
  if (it == creators_.end()) return Errorf("wallet %v is not supported", key);
  return it->second(owner);
}

void WalletFactory::CreateAll(
    const std::function<void(const std::string&, const WalletCreator&)>& visit) const {
  for (const auto& [key, creator] : creators_) visit(key, creator);
}

}  // namespace exchange
