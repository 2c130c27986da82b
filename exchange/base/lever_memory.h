// The leverage a wallet last set per symbol, so an order changes the
// exchange's leverage only when it asks for a different one. Symbols never
// set count as lever 0. Any thread; `lock_` guards `levers_`.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace exchange::base {

class LeverMemory {
 public:
  bool Same(const std::string& symbol, int64_t lever) const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    auto it = levers_.find(symbol);
    return (it == levers_.end() ? 0 : it->second) == lever;
  }
  void Remember(const std::string& symbol, int64_t lever) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    levers_[symbol] = lever;
  }

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, int64_t> levers_;
};

}  // namespace exchange::base
