// The process-wide symbol cache: every connector's symbol synchronisation
// fills it, and any connector (or its base) may look any market up in it.
// It only grows or overwrites entries. One process-wide reader/writer lock
// guards it; only CacheSharedSymbol takes it for writing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "exchange/model/market_records.h"
#include "exchange/model/symbol.h"

namespace exchange::base {

// Merges the entries (keyed by symbol key) into the shared cache.
void CacheSharedSymbol(const std::map<std::string, SymbolInfoPtr>& symbols);
// The entry of the symbol, or none.
SymbolInfoPtr LoadSharedSymbol(const Symbol& symbol);
// Every entry of every exchange that has synchronised, in no fixed order.
std::vector<SymbolInfoPtr> ListSharedSymbol();

}  // namespace exchange::base
