// Registration of a connector from one table: its exchange keys, the default
// endpoint record of each, the record's replaceable fields (for
// TARNWELL_ENDPOINTS) and how a connector is made from a record.
//
//   const base::ConnectorTable<BinanceConf> kTable(
//       BinanceConf::Fields(),
//       {{"ba-sp", &BinanceSpotConf, base::Make<Binance, BinanceConf>},
//        {"ba-uc", &BinanceUCConf, base::Make<Binance, BinanceConf>}});
//
// A table is a static object of the connector's library: it registers before
// main, and the connector reads its record when it is created, after the host
// has applied the overrides.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exchange/base/forward.h"
#include "exchange/endpoints.h"
#include "exchange/factory.h"

namespace exchange::base {

// One replaceable text field of an endpoint record.
template <class Conf>
using ConfField = std::pair<const char*, std::string Conf::*>;

template <class Conf>
using ConfMaker = std::function<std::shared_ptr<Connector>(const exchange::Owner&, const Conf&)>;

// The usual maker: the connector's constructor from the owner and a copy of the record.
template <class T, class Conf>
std::shared_ptr<Connector> Make(const exchange::Owner& owner, const Conf& conf) {
  return std::make_shared<T>(owner, conf);
}

template <class Conf>
class ConnectorTable {
 public:
  struct Entry {
    std::string key;
    Conf* conf;  // the default record, changed in place by the overrides
    ConfMaker<Conf> make;
  };

  ConnectorTable(const std::vector<ConfField<Conf>>& fields, std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries) {
      EndpointRegistry::Fields named;
      for (const auto& [name, member] : fields) named[name] = &(entry.conf->*member);
      Endpoints().Add(entry.key, named);
      Conf* conf = entry.conf;
      ConfMaker<Conf> make = entry.make;
      registrars_.emplace_back(
          entry.key,
          [conf, make](const exchange::Owner& owner) -> Result<std::shared_ptr<MarketLoader>> {
            return std::shared_ptr<MarketLoader>(make(owner, *conf));
          },
          [conf, make](const exchange::Owner& owner) -> Result<std::shared_ptr<Wallet>> {
            return std::shared_ptr<Wallet>(make(owner, *conf));
          });
    }
  }

 private:
  std::vector<Registrar> registrars_;
};

}  // namespace exchange::base
