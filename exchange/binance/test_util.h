// Shared pieces of the Binance connector tests: a connector pointed at a
// fake, and the test kit's recording monitors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "exchange/binance/binance.h"
#include "exchange/loaders.h"
#include "exchange/wallet.h"
#include "testkit/recorders.h"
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
  b->KeepRetry = 10ms;
  b->KeepRetryMax = 100ms;
  // The account stream lives on pongs between events; short enough that a
  // spurious drop would show in the tests' connection counts.
  b->WalletPingDelay = 50ms;
  b->WalletTimeout = 1s;
  return b;
}

inline ValueMap Options(const std::string& json) { return *ValueMap::Parse(json); }

using testkit::TickerRecorder;
using testkit::WalletRecorder;

}  // namespace exchange::binance::testing
