// The registries that map exchange keys ("ba-sp", "ok-uc", ...) to functions
// making new, unstarted connectors.
//
// The global factories Markets and Wallets are filled before main runs: each
// connector defines a Registrar at namespace scope in one of its .cpp files.
// The registrar's object file must be linked in although nothing refers to
// it, so connector libraries are linked whole (CMake's
// $<LINK_LIBRARY:WHOLE_ARCHIVE,...>) or as object libraries. After start-up
// the maps are only read, so they take no lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "exchange/model/error.h"
#include "exchange/loaders.h"
#include "exchange/model/owner.h"
#include "exchange/wallet.h"

namespace exchange {

using MarketCreator = std::function<Result<std::shared_ptr<MarketLoader>>(const Owner&)>;
using WalletCreator = std::function<Result<std::shared_ptr<Wallet>>(const Owner&)>;

class MarketFactory {
 public:
  // Registers or replaces the creator of a key.
  void AddCreator(const std::string& key, MarketCreator creator);
  // "exchange %v is not supported" for an unknown key (keys are case-sensitive).
  Result<std::shared_ptr<MarketLoader>> Create(const std::string& key, const Owner& owner) const;

 private:
  std::map<std::string, MarketCreator> creators_;
};

class WalletFactory {
 public:
  void AddCreator(const std::string& key, WalletCreator creator);
  // "wallet %v is not supported" for an unknown key.
  Result<std::shared_ptr<Wallet>> Create(const std::string& key, const Owner& owner) const;
  // Calls visit for every registered key.
  void CreateAll(const std::function<void(const std::string&, const WalletCreator&)>& visit) const;

 private:
  std::map<std::string, WalletCreator> creators_;
};

inline MarketFactory NewMarketFactory() { return MarketFactory(); }
inline WalletFactory NewWalletFactory() { return WalletFactory(); }

// Inline variables: initialised before any static object of a file that
// includes this header, so registrars may use them.
inline MarketFactory Markets = NewMarketFactory();
inline WalletFactory Wallets = NewWalletFactory();

inline void AddMarketCreator(const std::string& key, MarketCreator creator) {
  Markets.AddCreator(key, std::move(creator));
}
inline void AddWalletCreator(const std::string& key, WalletCreator creator) {
  Wallets.AddCreator(key, std::move(creator));
}

// Registers a key in both global factories when the program starts:
//   const exchange::Registrar kBinanceSpot("ba-sp", MakeMarket, MakeWallet);
struct Registrar {
  Registrar(const std::string& key, MarketCreator market, WalletCreator wallet) {
    AddMarketCreator(key, std::move(market));
    AddWalletCreator(key, std::move(wallet));
  }
};

}  // namespace exchange
