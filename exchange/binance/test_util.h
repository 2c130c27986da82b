// Shared pieces of the Binance connector tests: a connector pointed at a
// fake, and recording monitors.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/binance/binance.h"
#include "exchange/loaders.h"
#include "exchange/wallet.h"
#include "testkit/server.h"

namespace exchange::binance::testing {

using namespace std::chrono_literals;

// A record of the given kind with the fake's addresses and short delays.
inline std::shared_ptr<Binance> Connect(BinanceConf conf, const std::string& base_url,
                                        const std::string& market_ws,
                                        const std::string& notify_ws) {
  conf.BaseURL = base_url;
  conf.MarketWs = market_ws;
  conf.NotifyWs = notify_ws;
  auto b = NewBinance(exchange::Owner{0, 0, conf.Exchange}, conf);
  b->PongDelay = 200ms;
  b->TickerWaitTimeout = 2s;
  b->ListenKeyRetry = 20ms;
  b->KeepRound = 20ms;
  return b;
}

inline ValueMap Options(const std::string& json) { return *ValueMap::Parse(json); }

class TickerRecorder : public TickerMonitor {
 public:
  Error OnTicker(std::span<const TickerPtr> tickers) override {
    std::lock_guard<std::mutex> guard(lock_);
    seen_.insert(seen_.end(), tickers.begin(), tickers.end());
    return {};
  }
  std::vector<TickerPtr> Seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;
  std::vector<TickerPtr> seen_;
};

class WalletRecorder : public WalletMonitor {
 public:
  void OnBalance(const std::string& event, const std::string& asset) override {
    Add(event + " " + asset);
  }
  void OnHolding(const std::string& event, const std::string& position,
                 const Symbol& symbol) override {
    Add(event + " " + position + "." + symbol.String());
  }
  void OnOrder(const std::string& event, const std::string& client_id,
               const std::string&) override {
    Add(event + " " + client_id);
  }
  void OnConn(const std::string& event, const std::string&) override { Add(event); }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  bool Saw(const std::string& event) {
    return testkit::WaitFor([&] {
      auto e = Events();
      return std::find(e.begin(), e.end(), event) != e.end();
    });
  }

 private:
  void Add(std::string e) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(std::move(e));
  }
  std::mutex lock_;
  std::vector<std::string> events_;
};

}  // namespace exchange::binance::testing
