// End-to-end tests of the market and wallet services over the fake exchange "fk-sp".
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"
#include "tests/e2e/host_fixture.h"

namespace {

namespace pb = exchange::pb;
using e2e::RunningHost;

class FakeExchangeTest : public testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<RunningHost>(std::vector<std::string>{"-listen="},
                                          std::vector<std::string>{}, TARNWELL_E2E_BINARY);
    ASSERT_TRUE(host_->started()) << host_->out();
    auto channel = [](const std::string& address) {
      return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    };
    market_ = pb::Market::NewStub(channel(host_->Env("MARKET_SERVER")));
    wallet_ = pb::Wallet::NewStub(channel(host_->Env("WALLET_SERVER")));
    runner_ = runner::Runner::NewStub(channel(host_->Env("RUNNER_SERVER")));
  }
  void TearDown() override { EXPECT_EQ(host_->Stop(), 0); }

  grpc::Status NewWallet(const std::string& type, const std::string& apikey, std::string* id) {
    pb::NewWalletArg request;
    request.set_type(type);
    request.set_apikey(apikey);
    request.set_apisec("very-secret");
    grpc::ClientContext context;
    pb::Object reply;
    grpc::Status status = wallet_->NewWallet(&context, request, &reply);
    *id = reply.objectid();
    return status;
  }

  std::unique_ptr<RunningHost> host_;
  std::unique_ptr<pb::Market::Stub> market_;
  std::unique_ptr<pb::Wallet::Stub> wallet_;
  std::unique_ptr<runner::Runner::Stub> runner_;
};

TEST_F(FakeExchangeTest, NewWalletNumbersDeduplicatesAndMasksSecrets) {
  std::string id;
  ASSERT_TRUE(NewWallet("fk-sp", "key-a", &id).ok());
  EXPECT_EQ(id, "wallet_1");
  ASSERT_TRUE(NewWallet("fk-sp", "key-a", &id).ok());
  EXPECT_EQ(id, "wallet_1");  // same type and key: same object

  grpc::Status status = NewWallet("xx-sp", "key-a", &id);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "NewWallet Fail:wallet xx-sp is not supported");
  status = NewWallet("fk-sp", "refuse", &id);
  EXPECT_EQ(status.error_message(), "NewWallet Fail:fake login refused");
  // Both failures used up a number.
  ASSERT_TRUE(NewWallet("fk-sp", "key-b", &id).ok());
  EXPECT_EQ(id, "wallet_4");

  pb::ListBalanceArg unknown;
  unknown.mutable_wallet()->set_objectid("wallet_99");
  grpc::ClientContext context;
  pb::BalanceMap balances;
  EXPECT_EQ(wallet_->ListBalance(&context, unknown, &balances).error_message(),
            "object is invalid");

  host_->Stop();
  EXPECT_EQ(host_->out().find("very-secret"), std::string::npos);
}

TEST_F(FakeExchangeTest, OrdersAndWalletEvents) {
  std::string id;
  ASSERT_TRUE(NewWallet("fk-sp", "key-a", &id).ok());
  pb::MonitorArg monitor;
  monitor.mutable_wallet()->set_objectid(id);
  grpc::ClientContext monitor_context;
  auto events = wallet_->Monitor(&monitor_context, monitor);

  pb::OrderRequest order;
  order.mutable_wallet()->set_objectid(id);
  order.set_symbol("fk-sp.BTCUSDT");
  order.set_type("LIMIT.GTC");
  order.set_side("Buy");
  order.set_invest("0");
  order.set_quantity("0.5");
  order.set_price("");
  {
    grpc::ClientContext context;
    pb::OrderResponse reply;
    grpc::Status status = wallet_->PlaceOrder(&context, order, &reply);
    EXPECT_EQ(status.error_message().rfind("PlaceOrder Fail:parse price fail with ", 0), 0u)
        << status.error_message();
  }
  order.set_price("100.50");
  grpc::ClientContext context;
  pb::OrderResponse placed;
  ASSERT_TRUE(wallet_->PlaceOrder(&context, order, &placed).ok());
  EXPECT_EQ(placed.status(), "Pending");
  EXPECT_EQ(placed.price(), "100.5");
  EXPECT_EQ(placed.clientorderid().size(), 15u);  // filled in by the host

  pb::WalletEvent event;
  ASSERT_TRUE(events->Read(&event));
  EXPECT_EQ(event.event(), "order_done");
  EXPECT_EQ(event.clientorderid(), placed.clientorderid());
  EXPECT_EQ(event.wallet().objectid(), id);
  monitor_context.TryCancel();

  pb::ListBalanceArg list;
  list.mutable_wallet()->set_objectid(id);
  list.set_sync(true);
  grpc::ClientContext list_context;
  pb::BalanceMap balances;
  ASSERT_TRUE(wallet_->ListBalance(&list_context, list, &balances).ok());
  EXPECT_EQ(balances.balances().at("USDT").free(), "1000");
}

TEST_F(FakeExchangeTest, BootstrapThenMonitorTickers) {
  runner::BootstrapArg bootstrap;
  bootstrap.add_symbols("fk-sp.BTCUSDT");
  grpc::ClientContext boot_context;
  runner::Void done;
  ASSERT_TRUE(runner_->Bootstrap(&boot_context, bootstrap, &done).ok());

  pb::TickerArg arg;
  arg.set_symbol("fk-sp.BTCUSDT");
  grpc::ClientContext start_context;
  pb::Bool ok;
  ASSERT_TRUE(market_->StartCacheTicker(&start_context, arg, &ok).ok());
  EXPECT_TRUE(ok.ok());

  grpc::ClientContext stream_context;
  auto stream = market_->MonitorTicker(&stream_context, arg);
  pb::Ticker ticker;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stream->Read(&ticker));
    EXPECT_EQ(ticker.symbol(), "fk-sp.BTCUSDT");
  }
  stream_context.TryCancel();

  // An exchange nobody bootstrapped.
  pb::DepthArg depth;
  depth.set_symbol("zz-sp.BTCUSDT");
  grpc::ClientContext depth_context;
  pb::Depth reply;
  EXPECT_EQ(market_->LoadLatestDepth(&depth_context, depth, &reply).error_message(),
            "LoadLatestDepth Fail:exchange zz-sp is not found");
  host_->Stop();
  EXPECT_NE(host_->out().find("tarnwell enable fk-sp market"), std::string::npos);
}

}  // namespace
