// The Gate connector through the real host, against the fake Gate over TLS
// that the host trusts through SSL_CERT_FILE: a worker bootstraps "ga-sp",
// reads a ticker stream (best bid and offer priced with the last trade),
// k-lines and depth, opens a wallet with key and secret, places a limit
// order that the fake fills and that is reported done on the wallet's event
// stream under Gate's "t-" client id, and lists the balances it moved. The
// secret never shows in the host's output.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"
#include "testkit/gate/fake.h"
#include "testkit/grpc_stream.h"
#include "testkit/server.h"
#include "testkit/tls.h"
#include "tests/e2e/host_fixture.h"

namespace {

using exchange::Decimal;
using testkit::WaitFor;
namespace pb = exchange::pb;

constexpr char kApiKey[] = "e2e-gate-key";
constexpr char kApiSecret[] = "e2e-gate-secret-5c1d";
constexpr char kSymbol[] = "ga-sp.BTCUSDT";

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

TEST(GateEndToEndTest, WorkerReadsMarketDataAndTradesOnTheFake) {
  std::string ca_file = testkit::TrustTestCA();
  testkit::FakeGate::Options options;
  options.server = testkit::WithTls();
  testkit::FakeGate ex(options);
  const std::string name = ex.AddMarket("BTC", "USDT", Decimal(20000));
  ex.engine().SetBook(name, {{Decimal(19999), Decimal(1)}}, {{Decimal(20001), Decimal(1)}});
  ex.engine().RecordTrade(name, Decimal(20000), Decimal(1));
  ex.AddAccount(kApiKey, kApiSecret);
  ex.engine().SetBalance(kApiKey, "USDT", Decimal(1000));

  e2e::RunningHost host(
      {"-listen="}, {"TARNWELL_ENDPOINTS=" + ex.Endpoints().dump(), "SSL_CERT_FILE=" + ca_file});
  ASSERT_TRUE(host.started()) << host.out();
  auto runner = runner::Runner::NewStub(Channel(host.Env("RUNNER_SERVER")));
  auto market = pb::Market::NewStub(Channel(host.Env("MARKET_SERVER")));
  auto wallet = pb::Wallet::NewStub(Channel(host.Env("WALLET_SERVER")));
  {
    grpc::ClientContext context;
    runner::BootstrapArg arg;
    arg.set_config("{}");
    arg.add_exchanges("ga-sp");
    runner::Void reply;
    auto status = runner->Bootstrap(&context, arg, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message() << host.out();
  }
  auto call = [&](auto method, const auto& arg, auto& reply) {
    grpc::ClientContext context;
    return ((*market).*method)(&context, arg, &reply);
  };
  pb::TickerArg ticker;
  ticker.set_symbol(kSymbol);
  pb::KLineArg kline;
  kline.set_symbol(kSymbol);
  kline.set_interval("1min");
  kline.set_limit(5);
  pb::DepthArg depth;
  depth.set_symbol(kSymbol);
  pb::Bool ok;
  ASSERT_TRUE(call(&pb::Market::Stub::StartCacheTicker, ticker, ok).ok()) << host.out();
  ASSERT_TRUE(call(&pb::Market::Stub::StartCacheKLine, kline, ok).ok());
  ASSERT_TRUE(call(&pb::Market::Stub::StartCacheDepth, depth, ok).ok());
  ASSERT_TRUE(ex.WaitSubscribed("spot.candlesticks:1m_" + name));
  ASSERT_TRUE(ex.WaitSubscribed("spot.book_ticker:" + name));

  testkit::GrpcStreamReader<pb::Ticker> tickers(
      [&](grpc::ClientContext* c) { return market->MonitorTicker(c, ticker); });
  int step = 0;
  ASSERT_TRUE(WaitFor([&] {
    ++step;
    ex.engine().SetBook(name, {{Decimal(19990 + step % 5), Decimal(1)}},
                        {{Decimal(20010), Decimal(1)}});
    return tickers.Count() > 0;
  }));
  pb::Ticker first = tickers.Items().front();
  EXPECT_EQ(first.symbol(), kSymbol);
  EXPECT_EQ(first.askprice(), "20010");
  EXPECT_EQ(first.closeprice(), "20000");

  pb::KLineList klines;
  auto listed = call(&pb::Market::Stub::ListKLine, kline, klines);
  ASSERT_TRUE(listed.ok()) << listed.error_message();
  ASSERT_GE(klines.klines_size(), 1);
  EXPECT_EQ(klines.klines(0).symbol(), kSymbol);
  EXPECT_EQ(klines.klines(0).close(), "20000");

  pb::Depth book;
  // The fake pushes a book only when it changes, and the book subscription may
  // have come after the last change above: keep the bids moving.
  ASSERT_TRUE(WaitFor([&] {
    ++step;
    ex.engine().SetBook(name, {{Decimal(19990 + step % 5), Decimal(1)}},
                        {{Decimal(20010), Decimal(1)}});
    return call(&pb::Market::Stub::LoadLatestDepth, depth, book).ok() && book.asks_size() > 0 &&
           book.asks(0).price() == "20010";
  }));

  pb::Object id;
  {
    grpc::ClientContext context;
    pb::NewWalletArg arg;
    arg.set_type("ga-sp");
    arg.set_apikey(kApiKey);
    arg.set_apisec(kApiSecret);
    auto status = wallet->NewWallet(&context, arg, &id);
    ASSERT_TRUE(status.ok()) << status.error_message() << host.out();
  }
  pb::MonitorArg monitor_arg;
  *monitor_arg.mutable_wallet() = id;
  testkit::GrpcStreamReader<pb::WalletEvent> events(
      [&](grpc::ClientContext* c) { return wallet->Monitor(c, monitor_arg); });
  int pushes = 0;
  ASSERT_TRUE(WaitFor([&] {
    ex.engine().SetBalance(kApiKey, "GT", Decimal(++pushes));
    return events.Count() > 0;
  }));
  auto saw = [&](const std::string& event) {
    return events.WaitItem([&](const pb::WalletEvent& e) {
      return e.event() == event && e.clientorderid() == "t-e2e1";
    });
  };
  pb::OrderResponse placed;
  {
    grpc::ClientContext context;
    pb::OrderRequest order;
    *order.mutable_wallet() = id;
    order.set_symbol(kSymbol);
    order.set_type("LIMIT.GTC");
    order.set_side("Buy");
    order.set_clientorderid("e2e1");
    order.set_invest("0");
    order.set_quantity("0.01");
    order.set_price("19000");
    auto status = wallet->PlaceOrder(&context, order, &placed);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  EXPECT_EQ(placed.status(), "Pending");
  EXPECT_EQ(placed.clientorderid(), "t-e2e1");
  EXPECT_TRUE(saw("order_new"));
  auto engine_id = ex.EngineOrderId(placed.orderid());
  ASSERT_TRUE(engine_id);
  ASSERT_TRUE(ex.engine().Fill(*engine_id, Decimal::MustParse("0.01")));
  EXPECT_TRUE(saw("order_done"));

  pb::BalanceMap balances;
  {
    grpc::ClientContext context;
    pb::ListBalanceArg arg;
    *arg.mutable_wallet() = id;
    arg.set_sync(true);
    auto status = wallet->ListBalance(&context, arg, &balances);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  ASSERT_EQ(balances.balances().count("USDT"), 1u);
  EXPECT_EQ(balances.balances().at("USDT").free(), "810");
  EXPECT_EQ(balances.balances().at("BTC").free(), "0.01");
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_EQ(host.out().find(kApiSecret), std::string::npos);
}

}  // namespace
