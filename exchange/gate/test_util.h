// Shared pieces of the Gate connector tests: a connector pointed at a fake
// with short delays.
#pragma once

#include <memory>
#include <string>

#include "exchange/gate/gate.h"
#include "testkit/gate/fake.h"
#include "testkit/recorders.h"

namespace exchange::gate::testing {

using namespace std::chrono_literals;

inline std::shared_ptr<Gate> Connect(GateConf conf, const std::string& base_url,
                                     const std::string& ws) {
  conf.BaseURL = base_url;
  conf.MarketWs = ws;
  conf.NotifyWs = ws;
  auto gate = NewGate(exchange::Owner{0, 0, conf.Exchange}, conf);
  gate->PingDelay = 50ms;
  gate->StreamTimeout = 1s;
  gate->ReconnectDelay = 20ms;
  gate->TickerWaitTimeout = 1s;
  gate->base().ResolvePause = 10ms;
  return gate;
}

inline std::shared_ptr<Gate> Connect(GateConf conf, testkit::FakeGate& ex) {
  return Connect(std::move(conf), ex.BaseURL(), ex.StreamUrl());
}

inline const GateConf& ConfOf(testkit::GateMarket market) {
  switch (market) {
    case testkit::GateMarket::kUsdt:
      return GateUCConf;
    case testkit::GateMarket::kBtc:
      return GateBCConf;
    default:
      return GateSPConf;
  }
}

inline ValueMap Options(const std::string& json) { return *ValueMap::Parse(json); }

}  // namespace exchange::gate::testing
