// Monitors for connector tests that record what they are told: tickers,
// k-lines and depths as given, wallet events as short texts
// ("balance_updated USDT", "holding_updated BOTH.ba-uc.BTCUSDT",
// "order_new c1", "conn_ready"), with waits for a count or an event.
//
// Threads: monitors are called on keeper threads; tests read and wait from
// their own. `lock_` guards what was recorded.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "exchange/loaders.h"
#include "exchange/wallet.h"

namespace testkit {

template <class Record>
class Recording {
 public:
  std::vector<Record> Seen() const {
    std::lock_guard<std::mutex> lock(lock_);
    return seen_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(lock_);
    return seen_.size();
  }
  bool WaitCount(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5)) const {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, deadline, [&] { return seen_.size() >= count; });
  }

 protected:
  void Add(std::span<const Record> records) {
    std::lock_guard<std::mutex> lock(lock_);
    seen_.insert(seen_.end(), records.begin(), records.end());
    changed_.notify_all();
  }
  void Add(Record record) { Add(std::span<const Record>(&record, 1)); }

  mutable std::mutex lock_;  // guards seen_
  mutable std::condition_variable changed_;
  std::vector<Record> seen_;
};

class TickerRecorder : public exchange::TickerMonitor, public Recording<exchange::TickerPtr> {
 public:
  exchange::Error OnTicker(std::span<const exchange::TickerPtr> tickers) override {
    Add(tickers);
    return {};
  }
};

class KLineRecorder : public exchange::KLineMonitor, public Recording<exchange::KLinePtr> {
 public:
  exchange::Error OnKLine(std::span<const exchange::KLinePtr> klines) override {
    Add(klines);
    return {};
  }
};

class DepthRecorder : public exchange::DepthMonitor, public Recording<exchange::DepthPtr> {
 public:
  exchange::Error OnDepth(std::span<const exchange::DepthPtr> depths) override {
    Add(depths);
    return {};
  }
};

class WalletRecorder : public exchange::WalletMonitor, public Recording<std::string> {
 public:
  void OnBalance(const std::string& event, const std::string& asset) override {
    Add(event + " " + asset);
  }
  void OnHolding(const std::string& event, const std::string& position,
                 const exchange::Symbol& symbol) override {
    Add(event + " " + position + "." + symbol.String());
  }
  void OnOrder(const std::string& event, const std::string& client_id,
               const std::string&) override {
    Add(event + " " + client_id);
  }
  void OnConn(const std::string& event, const std::string&) override { Add(event); }

  std::vector<std::string> Events() const { return Seen(); }
  // Waits until this event has been told.
  bool Saw(const std::string& event,
           std::chrono::milliseconds deadline = std::chrono::seconds(5)) const {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, deadline, [&] {
      return std::find(seen_.begin(), seen_.end(), event) != seen_.end();
    });
  }
};

}  // namespace testkit
