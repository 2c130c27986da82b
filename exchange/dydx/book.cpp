// dYdX's incremental order book.
#include "exchange/dydx/book.h"

#include <chrono>

#include "exchange/codec/text.h"

namespace exchange::dydx {
namespace {

template <class Map, class Live>
void ResetSide(const std::vector<DepthCacheItem>& items, Map& map, Live& live) {
  map.clear();
  live.clear();
  for (const DepthCacheItem& item : items) {
    map.insert_or_assign(item.Price, DepthCache::Level{item.Size, item.Offset});
    if (item.Size.IsZero()) {
      live.erase(item.Price);
    } else {
      live.insert_or_assign(item.Price, item.Size);
    }
  }
}

template <class Map, class Live>
void ApplySide(const std::vector<DepthCacheItem>& items, const Decimal& offset, Map& map,
               Live& live) {
  for (const DepthCacheItem& item : items) {
    auto [it, fresh] = map.try_emplace(item.Price, DepthCache::Level{item.Size, offset});
    if (!fresh) {
      if (offset <= it->second.Offset) continue;  // older or the same message again
      it->second = DepthCache::Level{item.Size, offset};
    }
    if (item.Size.IsZero()) {
      live.erase(item.Price);
    } else {
      live.insert_or_assign(item.Price, item.Size);
    }
  }
}

template <class Live>
void Project(const Live& live, size_t limit, std::vector<DepthLevel>& out) {
  out.reserve(std::min(limit, live.size()));
  for (const auto& [price, size] : live) {
    if (out.size() == limit) break;
    out.push_back(DepthLevel{price, size});
  }
}

}  // namespace

void DepthCache::Reset(const std::vector<DepthCacheItem>& bids,
                       const std::vector<DepthCacheItem>& asks) {
  ResetSide(bids, bidMap_, bids_);
  ResetSide(asks, askMap_, asks_);
}

void DepthCache::Apply(const DepthUpdate& update) {
  ApplySide(update.Bids, update.Offset, bidMap_, bids_);
  ApplySide(update.Asks, update.Offset, askMap_, asks_);
}

Depth DepthCache::ProjectDepth(const std::string& exchange_key, size_t limit) const {
  Depth depth;
  depth.Symbol = exchange::Symbol(exchange_key, UnifiedName(Symbol));
  Project(bids_, limit, depth.Bids);
  Project(asks_, limit, depth.Asks);
  return depth;
}

std::shared_ptr<Ticker> DepthCache::ProjectTicker(const std::string& exchange_key,
                                                  bool require_both) const {
  if (require_both && (bids_.empty() || asks_.empty())) return nullptr;
  auto t = std::make_shared<Ticker>();
  t->Symbol = exchange::Symbol(exchange_key, UnifiedName(Symbol));
  if (!bids_.empty()) {
    t->BidPrice = bids_.begin()->first;
    t->BidQty = bids_.begin()->second;
  }
  if (!asks_.empty()) {
    t->AskPrice = asks_.begin()->first;
    t->AskQty = asks_.begin()->second;
  }
  t->ClosePrice = (t->AskPrice + t->BidPrice).DivRound(Decimal(2), 16);
  t->CreateTime = std::chrono::system_clock::now();
  return t;
}

std::string UnifiedName(std::string_view market) {
  std::string name;
  name.reserve(market.size());
  for (char c : market) {
    if (c != '-') name += c;
  }
  return Upper(name);
}

}  // namespace exchange::dydx
