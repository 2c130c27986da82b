// Shared pieces of the OKEx connector tests: a connector pointed at a fake
// with short delays.
#pragma once

#include <memory>
#include <string>

#include "exchange/okex/okex.h"
#include "testkit/okex/fake.h"
#include "testkit/recorders.h"

namespace exchange::okex::testing {

using namespace std::chrono_literals;

inline std::shared_ptr<OKEx> Connect(OKExConf conf, const std::string& base_url,
                                     const std::string& public_ws, const std::string& business_ws,
                                     const std::string& private_ws) {
  conf.BaseURL = base_url;
  conf.MarketWs = public_ws;
  conf.KLineWs = business_ws;
  conf.NotifyWs = private_ws;
  auto ok = NewOKEx(exchange::Owner{0, 0, conf.Exchange}, conf);
  ok->PingDelay = 50ms;
  ok->StreamTimeout = 1s;
  ok->LoginTimeout = 1s;
  ok->ReconnectDelay = 20ms;
  return ok;
}

inline std::shared_ptr<OKEx> Connect(OKExConf conf, testkit::FakeOKEx& ex) {
  auto ok = Connect(std::move(conf), ex.BaseURL(), ex.PublicWs(), ex.BusinessWs(), ex.PrivateWs());
  ok->base().ResolvePause = 10ms;
  return ok;
}

inline ValueMap Options(const std::string& json) { return *ValueMap::Parse(json); }

}  // namespace exchange::okex::testing
