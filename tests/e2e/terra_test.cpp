// The Terra connector through the real host: a worker bootstraps "tr-sp"
// against the fake bridge, reads a polled ticker, opens a wallet, places a
// swap that the bridge leaves pending and the connector reports done once,
// and lists the balances the swap moved.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"
#include "testkit/grpc_stream.h"
#include "testkit/server.h"
#include "testkit/terra/fake.h"
#include "tests/e2e/host_fixture.h"

namespace {

using exchange::Decimal;
using testkit::SwapOutcome;
using testkit::WaitFor;
namespace pb = exchange::pb;

constexpr char kWallet[] = "terra1e2ewallet";
constexpr char kMnemonic[] = "museum pilot ivory e2e mnemonic that never leaves the bridge";
constexpr char kSymbol[] = "tr-sp.LUNAUST";

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

TEST(TerraEndToEndTest, WorkerSwapsThroughTheBridge) {
  testkit::FakeTerraBridge bridge;
  bridge.AddMarket("LUNA", "UST", Decimal(80));
  bridge.SetQuote("LUNAUST", Decimal(79), Decimal(81));
  bridge.AddWallet(kWallet, kMnemonic);
  bridge.engine().SetBalance(kWallet, "UST", Decimal(1000));
  bridge.engine().SetBalance(kWallet, "LUNA", Decimal(10));

  e2e::RunningHost host({"-listen="}, {"TARNWELL_ENDPOINTS=" + bridge.Endpoints().dump()});
  ASSERT_TRUE(host.started()) << host.out();
  auto runner = runner::Runner::NewStub(Channel(host.Env("RUNNER_SERVER")));
  auto market = pb::Market::NewStub(Channel(host.Env("MARKET_SERVER")));
  auto wallet = pb::Wallet::NewStub(Channel(host.Env("WALLET_SERVER")));
  {
    grpc::ClientContext context;
    runner::BootstrapArg arg;
    arg.set_config("{}");
    arg.add_exchanges("tr-sp");
    runner::Void reply;
    auto status = runner->Bootstrap(&context, arg, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message() << host.out();
  }

  // A ticker, polled from the bridge.
  pb::TickerArg ticker;
  ticker.set_symbol(kSymbol);
  {
    grpc::ClientContext context;
    pb::Bool ok;
    ASSERT_TRUE(market->StartCacheTicker(&context, ticker, &ok).ok());
  }
  testkit::GrpcStreamReader<pb::Ticker> tickers(
      [&](grpc::ClientContext* c) { return market->MonitorTicker(c, ticker); });
  ASSERT_TRUE(tickers.WaitCount(1, std::chrono::seconds(10)));
  EXPECT_EQ(tickers.Items().front().symbol(), kSymbol);
  EXPECT_EQ(tickers.Items().front().askprice(), "81");

  pb::Object id;
  {
    grpc::ClientContext context;
    pb::NewWalletArg arg;
    arg.set_type("tr-sp");
    arg.set_apikey(kWallet);
    arg.set_apisec(kMnemonic);
    auto status = wallet->NewWallet(&context, arg, &id);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  pb::MonitorArg monitor_arg;
  *monitor_arg.mutable_wallet() = id;
  testkit::GrpcStreamReader<pb::WalletEvent> events(
      [&](grpc::ClientContext* c) { return wallet->Monitor(c, monitor_arg); });
  auto place = [&](const std::string& cid, const std::string& quantity, pb::OrderResponse& out) {
    grpc::ClientContext context;
    pb::OrderRequest order;
    *order.mutable_wallet() = id;
    order.set_symbol(kSymbol);
    order.set_type("MARKET");
    order.set_side("Buy");
    order.set_clientorderid(cid);
    order.set_invest("0");
    order.set_quantity(quantity);
    order.set_price("81");
    return wallet->PlaceOrder(&context, order, &out);
  };
  auto count = [&](const std::string& event, const std::string& cid) {
    int n = 0;
    for (const auto& e : events.Items()) n += e.event() == event && e.clientorderid() == cid;
    return n;
  };
  // The monitor registers asynchronously: swaps the bridge never settles
  // (nothing moves) until the stream shows one of them.
  int warm = 0;
  ASSERT_TRUE(WaitFor([&] {
    bridge.NextSwaps(SwapOutcome::kPend, 1 << 30);
    pb::OrderResponse pending;
    EXPECT_TRUE(place("warm-" + std::to_string(++warm), "0.01", pending).ok());
    return events.Count() > 0;
  }));

  bridge.NextSwaps(SwapOutcome::kPend, 2);
  pb::OrderResponse placed;
  auto status = place("e2e-1", "1", placed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(placed.status(), "Pending");
  EXPECT_EQ(placed.orderid().size(), 64u);
  auto saw = [&](const std::string& event) {
    return events.WaitItem(
        [&](const pb::WalletEvent& e) {
          return e.event() == event && e.clientorderid() == "e2e-1";
        },
        std::chrono::seconds(10));
  };
  EXPECT_TRUE(saw("order_new"));
  ASSERT_TRUE(saw("order_done"));
  // Later rounds of the watcher ask again and tell nothing new.
  size_t asked = bridge.Requests("GET", "/queryOrder").size();
  ASSERT_TRUE(WaitFor([&] { return bridge.Requests("GET", "/queryOrder").size() > asked + 1; },
                      std::chrono::seconds(10)));
  EXPECT_EQ(count("order_new", "e2e-1"), 1);
  EXPECT_EQ(count("order_done", "e2e-1"), 1);
  {
    grpc::ClientContext context;
    pb::QueryOrderArg arg;
    *arg.mutable_wallet() = id;
    arg.set_symbol(kSymbol);
    arg.set_clientorderid("e2e-1");
    arg.set_orderid(placed.orderid());
    pb::OrderResponse done;
    auto queried = wallet->QueryOrder(&context, arg, &done);
    ASSERT_TRUE(queried.ok()) << queried.error_message();
    EXPECT_EQ(done.status(), "DoneFull");
    EXPECT_EQ(done.executedqty(), "1");
    EXPECT_EQ(done.avgprice(), "81");
  }

  pb::BalanceMap balances;
  {
    grpc::ClientContext context;
    pb::ListBalanceArg arg;
    *arg.mutable_wallet() = id;
    arg.set_sync(true);
    auto listed = wallet->ListBalance(&context, arg, &balances);
    ASSERT_TRUE(listed.ok()) << listed.error_message();
  }
  EXPECT_EQ(balances.balances().at("UST").free(), "919");
  EXPECT_EQ(balances.balances().at("LUNA").free(), "11");
  EXPECT_EQ(bridge.Executed(), 1);
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_EQ(host.out().find(kMnemonic), std::string::npos);
}

}  // namespace
