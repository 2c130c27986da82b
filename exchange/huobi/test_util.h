// Shared pieces of the Huobi connector tests: connectors pointed at a fake
// with short delays.
#pragma once

#include <memory>
#include <string>

#include "exchange/huobi/huobi.h"
#include "testkit/huobi/fake.h"
#include "testkit/recorders.h"

namespace exchange::huobi::testing {

using namespace std::chrono_literals;

template <class T>
void Shorten(T& hb) {
  hb.KeepAliveDelay = 50ms;
  hb.ReconnectDelay = 20ms;
  hb.SubsPause = 5ms;
  hb.AuthTimeout = 1s;
  hb.base().ResolvePause = 10ms;
}

inline std::shared_ptr<HuobiSpot> ConnectSpot(const std::string& base_url,
                                              const std::string& market_ws,
                                              const std::string& notify_ws) {
  HuobiSpotConf conf{base_url, market_ws, notify_ws};
  auto hb = std::make_shared<HuobiSpot>(exchange::Owner{0, 0, "hb-sp"}, conf);
  Shorten(*hb);
  return hb;
}

inline std::shared_ptr<HuobiSpot> ConnectSpot(testkit::FakeHuobi& ex) {
  return ConnectSpot(ex.BaseURL(), ex.MarketWs(), ex.NotifyWs());
}

inline std::shared_ptr<HuobiSwap> ConnectSwap(HuobiSwapConf conf, const std::string& base_url,
                                              const std::string& market_ws = "",
                                              const std::string& notify_ws = "") {
  conf.BaseURL = base_url;
  if (!market_ws.empty()) conf.MarketWs = market_ws;
  if (!notify_ws.empty()) conf.NotifyWs = notify_ws;
  auto hb = NewHuobiSwap(exchange::Owner{0, 0, conf.Exchange}, conf);
  Shorten(*hb);
  return hb;
}

inline std::shared_ptr<HuobiSwap> ConnectSwap(testkit::FakeHuobi& ex) {
  return ConnectSwap(ex.market() == testkit::HuobiMarket::kUsdtSwap ? HuobiSwapConfUC
                                                                     : HuobiSwapConfBC,
                     ex.BaseURL(), ex.MarketWs(), ex.NotifyWs());
}

// The fake's options for one market kind.
inline testkit::FakeHuobi::Options Kind(testkit::HuobiMarket market) {
  testkit::FakeHuobi::Options options;
  options.market = market;
  return options;
}

inline ValueMap Options(const std::string& json) { return *ValueMap::Parse(json); }

}  // namespace exchange::huobi::testing
