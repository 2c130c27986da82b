// The process-wide symbol cache shared by every connector.
#include "exchange/base/symbol.h"

#include <mutex>
#include <shared_mutex>

#include "exchange/base/base.h"

namespace exchange::base {
namespace {

// symbolLock guards symbolCache.
std::shared_mutex symbolLock;
std::map<std::string, SymbolInfoPtr, std::less<>> symbolCache;

}  // namespace

void CacheSharedSymbol(const std::map<std::string, SymbolInfoPtr>& symbols) {
  std::unique_lock<std::shared_mutex> guard(symbolLock);
  for (const auto& [key, info] : symbols) symbolCache[key] = info;
}

SymbolInfoPtr LoadSharedSymbol(const Symbol& symbol) {
  std::string key = symbol.String();
  std::shared_lock<std::shared_mutex> guard(symbolLock);
  auto it = symbolCache.find(key);
  return it == symbolCache.end() ? nullptr : it->second;
}

std::vector<SymbolInfoPtr> ListSharedSymbol() {
  std::shared_lock<std::shared_mutex> guard(symbolLock);
  std::vector<SymbolInfoPtr> out;
  out.reserve(symbolCache.size());
  for (const auto& entry : symbolCache) out.push_back(entry.second);
  return out;
}

void Base::CacheSymbol(const std::map<std::string, SymbolInfoPtr>& symbols) {
  CacheSharedSymbol(symbols);
}

SymbolInfoPtr Base::LoadSymbol(const Symbol& symbol) { return LoadSharedSymbol(symbol); }

Result<std::vector<SymbolInfoPtr>> Base::ListSymbol(const std::string&) {
  return ListSharedSymbol();
}

}  // namespace exchange::base
