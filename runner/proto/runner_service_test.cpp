// Tests of the bootstrap handler: configuration, exchange list, start configurations.
#include "runner/proto/runner_service.h"

#include <gtest/gtest.h>

namespace runner {
namespace {

struct Bootstrapped {
  std::vector<std::string> exchanges;
  exchange::ValueMap config;
};

TEST(Bootstrap, ExchangeListKeepsOrderAndDuplicates) {
  BootstrapArg request;
  request.add_exchanges("ok-sp");
  request.add_symbols("ba-sp.BTCUSDT");
  request.add_symbols("ba-sp.ETHUSDT");
  request.add_symbols("nodot");
  Bootstrapped got;
  auto market = [&](const std::vector<std::string>& exchanges, const exchange::ValueMap& config) {
    got = {exchanges, config};
    return exchange::Error();
  };
  EXPECT_FALSE(HandleBootstrap(request, market));
  EXPECT_EQ(got.exchanges, (std::vector<std::string>{"ok-sp", "ba-sp", "ba-sp", "nodot"}));
  EXPECT_TRUE(got.config.Empty());
}

TEST(Bootstrap, ConfigurationErrorsEndTheCall) {
  bool called = false;
  auto market = [&](const std::vector<std::string>&, const exchange::ValueMap&) {
    called = true;
    return exchange::Errorf("market is not remote configured");
  };
  BootstrapArg bad;
  bad.set_config("{not json");
  EXPECT_TRUE(HandleBootstrap(bad, market));
  BootstrapArg array;
  array.set_config("[1]");
  EXPECT_TRUE(HandleBootstrap(array, market));
  EXPECT_FALSE(called);
  // The market bootstrap's error is the call's error, even for an empty list.
  EXPECT_EQ(HandleBootstrap(BootstrapArg(), market).Message(), "market is not remote configured");
}

TEST(Bootstrap, StartConfigIsAShallowMerge) {
  auto config = exchange::ValueMap::Parse(
      R"({"ba-uc": {"depth": {"enabled": 0}, "wallet": {"enabled": 1}}, "ba-sp": {"ticker": {}},
          "ok-sp": 5})");
  ASSERT_TRUE(config.ok());
  exchange::ValueMap uc = StartConfig(*config, "ba-uc");
  EXPECT_EQ(uc.GetInt("ticker/enabled"), 1);
  EXPECT_EQ(uc.GetInt("kline/enabled"), 1);
  EXPECT_EQ(uc.GetInt("depth/enabled"), 0);
  EXPECT_EQ(uc.GetInt("wallet/enabled"), 1);
  // An empty entry replaces the default whole, which switches the ticker off.
  exchange::ValueMap sp = StartConfig(*config, "ba-sp");
  EXPECT_TRUE(sp.Has("ticker"));
  EXPECT_FALSE(sp.Has("ticker/enabled"));
  EXPECT_EQ(sp.GetInt("depth/enabled"), 1);
  // A non-object entry is ignored.
  EXPECT_EQ(StartConfig(*config, "ok-sp").GetInt("kline/enabled"), 1);
}

}  // namespace
}  // namespace runner
