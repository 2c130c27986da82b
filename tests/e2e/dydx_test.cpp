// The dYdX connector through the real host, against the fake dYdX over TLS
// that the host trusts through SSL_CERT_FILE: a worker bootstraps "dy-uc",
// reads a ticker stream, k-lines and depth (from the connector's own
// incremental book), opens a wallet with its API key, passphrase and STARK
// key, places a limit order that the fake accepts only with a valid StarkEx
// signature, sees it filled and reported done, and reads its balance.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"
#include "testkit/dydx/fake.h"
#include "testkit/grpc_stream.h"
#include "testkit/server.h"
#include "testkit/tls.h"
#include "tests/e2e/host_fixture.h"

namespace {

using exchange::Decimal;
using testkit::WaitFor;
namespace pb = exchange::pb;

constexpr char kApiKey[] = "e2e-dydx-key";
// URL-safe Base64 of "e2e-dydx-secret-bytes!".
constexpr char kApiSecret[] = "ZTJlLWR5ZHgtc2VjcmV0LWJ5dGVzIQ==";
constexpr char kPassphrase[] = "e2e-dydx-pass";
constexpr char kSymbol[] = "dy-uc.BTCUSD";
constexpr char kMarket[] = "BTC-USD";
constexpr char kClientID[] = "e2e-dydx-order-1";

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

void Quote(testkit::FakeDydx& ex, int bid) {
  ex.SetBook(kMarket, {{Decimal(bid), Decimal(1)}}, {{Decimal(20010), Decimal(1)}});
}

TEST(DydxEndToEndTest, WorkerReadsMarketDataAndTradesOnTheFake) {
  std::string ca_file = testkit::TrustTestCA();
  testkit::FakeDydx::Options options;
  options.server = testkit::WithTls();
  testkit::FakeDydx ex(options);
  testkit::sim::SymbolListing steps;
  steps.tick_size = Decimal(1);
  steps.step_size = Decimal(1, -4);
  ex.AddMarket("BTC", Decimal(20000), steps);
  Quote(ex, 19999);
  ex.Trade(kMarket, Decimal(20000), Decimal(1));
  ex.AddAccount(kApiKey, kApiSecret, kPassphrase);
  ex.SetBalance(kApiKey, Decimal(1000));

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
    arg.add_exchanges("dy-uc");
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
  ASSERT_TRUE(call(&pb::Market::Stub::StartCacheTicker, ticker, ok).ok());
  ASSERT_TRUE(call(&pb::Market::Stub::StartCacheDepth, depth, ok).ok());

  testkit::GrpcStreamReader<pb::Ticker> tickers(
      [&](grpc::ClientContext* c) { return market->MonitorTicker(c, ticker); });
  int step = 0;
  ASSERT_TRUE(WaitFor([&] {
    Quote(ex, 19990 + ++step % 5);
    return tickers.Count() > 0;
  }));
  pb::Ticker first = tickers.Items().front();
  EXPECT_EQ(first.symbol(), kSymbol);
  EXPECT_EQ(first.askprice(), "20010");
  EXPECT_FALSE(first.closeprice().empty());

  pb::KLineList klines;
  auto listed = call(&pb::Market::Stub::ListKLine, kline, klines);
  ASSERT_TRUE(listed.ok()) << listed.error_message();
  ASSERT_GE(klines.klines_size(), 1);
  EXPECT_EQ(klines.klines(0).symbol(), kSymbol);
  EXPECT_EQ(klines.klines(0).close(), "20000");

  pb::Depth book;
  ASSERT_TRUE(WaitFor([&] {
    if (call(&pb::Market::Stub::LoadLatestDepth, depth, book).ok() && book.bids_size() > 0)
      return true;
    Quote(ex, 19990 + ++step % 5);
    return false;
  }));
  EXPECT_EQ(book.asks(0).price(), "20010");

  pb::Object id;
  {
    grpc::ClientContext context;
    pb::NewWalletArg arg;
    arg.set_type("dy-uc");
    arg.set_apikey(kApiKey);
    arg.set_apisec(kApiSecret);
    arg.set_apipass(kPassphrase);
    arg.set_prikey(std::string(testkit::kFakeDydxStarkPrivateKey));
    arg.set_pubkey(std::string(testkit::kFakeDydxStarkPublicKey));
    auto status = wallet->NewWallet(&context, arg, &id);
    ASSERT_TRUE(status.ok()) << status.error_message() << host.out();
  }
  pb::MonitorArg monitor_arg;
  *monitor_arg.mutable_wallet() = id;
  testkit::GrpcStreamReader<pb::WalletEvent> events(
      [&](grpc::ClientContext* c) { return wallet->Monitor(c, monitor_arg); });
  auto saw = [&](const std::string& event) {
    return events.WaitItem([&](const pb::WalletEvent& e) {
      return e.event() == event && e.clientorderid() == kClientID;
    });
  };
  int pushes = 0;
  ASSERT_TRUE(WaitFor([&] {
    ex.SetBalance(kApiKey, Decimal(1000 + ++pushes));
    return events.Count() > 0;
  }));
  pb::OrderResponse placed;
  {
    grpc::ClientContext context;
    pb::OrderRequest order;
    *order.mutable_wallet() = id;
    order.set_symbol(kSymbol);
    order.set_type("LIMIT.GTC");
    order.set_side("Buy");
    order.set_clientorderid(kClientID);
    order.set_invest("0");
    order.set_quantity("0.01");
    order.set_price("19000");
    auto status = wallet->PlaceOrder(&context, order, &placed);
    ASSERT_TRUE(status.ok()) << status.error_message() << host.out();
  }
  EXPECT_EQ(placed.status(), "Pending");
  EXPECT_EQ(placed.clientorderid(), kClientID);
  EXPECT_TRUE(saw("order_new"));
  auto order_id = testkit::FakeDydx::EngineOrderId(placed.orderid());
  ASSERT_TRUE(order_id);
  ASSERT_TRUE(ex.Fill(*order_id, Decimal::MustParse("0.01")));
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
  ASSERT_EQ(balances.balances().count("USD"), 1u);
  EXPECT_FALSE(balances.balances().at("USD").volume().empty());
  EXPECT_EQ(host.Stop(), 0);
  for (const std::string& secret : {std::string(kApiSecret), std::string(kPassphrase),
                                   std::string(testkit::kFakeDydxStarkPrivateKey)}) {
    EXPECT_EQ(host.out().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
