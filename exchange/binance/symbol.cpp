// The symbol list of the Binance connector: the exchange information of one
// market kind, perpetual contracts only for the contract kinds, precisions
// from the filters for spot.
#include "exchange/binance/binance.h"
#include "exchange/codec/json_reader.h"
#include "exchange/model/log.h"

namespace exchange::binance {
namespace {

std::shared_ptr<SymbolInfoImpl> ReadSymbol(const Json& e) {
  auto info = std::make_shared<SymbolInfoImpl>();
  info->Symbol_ = Str(e, "symbol");
  info->BaseAsset = Str(e, "baseAsset");
  info->BasePrecision = static_cast<int>(Int(e, "quantityPrecision"));
  info->QuoteAsset = Str(e, "quoteAsset");
  info->QuotePrecision = static_cast<int>(Int(e, "pricePrecision"));
  info->ContractSize_ = Dec(e, "contractSize");
  info->ContractStatus = Str(e, "contractStatus");
  info->ContractType = Str(e, "contractType");
  if (auto it = e.find("filters"); it != e.end() && it->is_array()) {
    for (const Json& f : *it) info->Filters.emplace_back(f);
  }
  return info;
}

}  // namespace

Result<std::map<std::string, SymbolInfoPtr>> Binance::SyncSymbol() {
  auto reply = rest_.Call({.request = {.path = Conf.ExchangeInfo}, .sign = false});
  if (!reply.ok()) return reply.err();
  const Json* doc = &reply->doc;
  auto list = doc->find("symbols");
  if (!doc->is_object() || list == doc->end() || !list->is_array()) {
    return Errorf("json: exchange info without symbols: %v", reply->text);
  }
  bool contract = Conf.Exchange != "ba-sp";
  std::map<std::string, SymbolInfoPtr> symbols;
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    auto info = ReadSymbol(entry);
    info->Exchange = Conf.Exchange;
    if (contract && info->ContractType != "PERPETUAL") continue;
    if (!contract) {
      for (const ValueMap& filter : info->Filters) {
        std::string type = filter.GetString("filterType");
        if (type == "PRICE_FILTER") {
          info->QuotePrecision = DecimalPrecision(filter.GetString("tickSize"));
        } else if (type == "LOT_SIZE") {
          info->BasePrecision = DecimalPrecision(filter.GetString("stepSize"));
        }
      }
    }
    symbols[info->Symbol().String()] = std::move(info);
  }
  Infof("Binance(%v) sync %v symbol", String(), symbols.size());
  base().CacheSymbol(symbols);
  symbolSync_ = true;
  return symbols;
}

}  // namespace exchange::binance
