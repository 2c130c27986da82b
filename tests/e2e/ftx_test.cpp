// The FTX connector through the real host, against the fake FTX over TLS
// that the host trusts through SSL_CERT_FILE: a worker bootstraps "fx-sp",
// reads a ticker stream, k-lines and a book kept from FTX's snapshot and
// updates, opens a wallet, places a limit order, sees it filled by the fake
// and reported done, and lists the balances it moved.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"
#include "testkit/ftx/fake.h"
#include "testkit/grpc_stream.h"
#include "testkit/server.h"
#include "testkit/tls.h"
#include "tests/e2e/host_fixture.h"

namespace {

using exchange::Decimal;
using testkit::WaitFor;
namespace pb = exchange::pb;

constexpr char kApiKey[] = "e2e-ftx-key";
constexpr char kApiSecret[] = "e2e-ftx-secret";
constexpr char kSymbol[] = "fx-sp.BTCUSD";
constexpr char kMarket[] = "BTC/USD";
constexpr char kClientID[] = "e2e-ftx-1";

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

void Quote(testkit::FakeFTX& ex, int bid) {
  ex.SetBook(kMarket, {{Decimal(bid), Decimal(1)}, {Decimal(19980), Decimal(2)}},
             {{Decimal(20010), Decimal(1)}});
}

TEST(FTXEndToEndTest, WorkerReadsMarketDataAndTradesOnTheFake) {
  std::string ca_file = testkit::TrustTestCA();
  testkit::FakeFTX::Options options;
  options.server = testkit::WithTls();
  testkit::FakeFTX ex(options);
  ex.AddSpot("BTC", "USD", Decimal(20000));
  Quote(ex, 19999);
  ex.Trade(kMarket, Decimal(20000), Decimal(1));
  ex.AddAccount(kApiKey, kApiSecret);
  ex.engine().SetBalance(kApiKey, "USD", Decimal(1000));

  e2e::RunningHost host(
      {"-listen="}, {"TARNWELL_ENDPOINTS=" + ex.Endpoints().dump(), "SSL_CERT_FILE=" + ca_file});
  ASSERT_TRUE(host.started()) << host.out();
  auto runner = runner::Runner::NewStub(Channel(host.Env("RUNNER_SERVER")));
  auto market = pb::Market::NewStub(Channel(host.Env("MARKET_SERVER")));
  auto wallet = pb::Wallet::NewStub(Channel(host.Env("WALLET_SERVER")));
  {
    grpc::ClientContext context;
    runner::BootstrapArg arg;
    arg.set_config(R"({"fx-sp":{}})");
    arg.add_exchanges("fx-sp");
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
  EXPECT_EQ(first.closeprice(), "20000");

  pb::KLineList klines;
  auto listed = call(&pb::Market::Stub::ListKLine, kline, klines);
  ASSERT_TRUE(listed.ok()) << listed.error_message();
  ASSERT_GE(klines.klines_size(), 1);
  EXPECT_EQ(klines.klines(0).symbol(), kSymbol);
  EXPECT_EQ(klines.klines(0).close(), "20000");

  // The book comes from the snapshot and the updates after it.
  pb::Depth book;
  ASSERT_TRUE(WaitFor([&] {
    if (call(&pb::Market::Stub::LoadLatestDepth, depth, book).ok() && book.bids_size() == 2 &&
        book.bids(0).price() == "19995")
      return true;
    ex.SetBook(kMarket, {{Decimal(19995), Decimal(3)}, {Decimal(19980), Decimal(2)}},
               {{Decimal(20010), Decimal(1)}});
    return false;
  }));
  EXPECT_EQ(book.asks(0).price(), "20010");
  EXPECT_EQ(book.bids(1).amount(), "2");

  pb::Object id;
  {
    grpc::ClientContext context;
    pb::NewWalletArg arg;
    arg.set_type("fx-sp");
    arg.set_apikey(kApiKey);
    arg.set_apisec(kApiSecret);
    auto status = wallet->NewWallet(&context, arg, &id);
    ASSERT_TRUE(status.ok()) << status.error_message();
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
  auto place = [&](const std::string& client_id, const std::string& type, const char* price,
                   pb::OrderResponse& placed) {
    grpc::ClientContext context;
    pb::OrderRequest order;
    *order.mutable_wallet() = id;
    order.set_symbol(kSymbol);
    order.set_type(type);
    order.set_side("Buy");
    order.set_clientorderid(client_id);
    order.set_invest("0");
    order.set_quantity("0.01");
    order.set_price(price);
    return wallet->PlaceOrder(&context, order, &placed);
  };
  // A market order that fills at once tells its events: once one is seen,
  // the monitor listens.
  int probes = 0;
  bool listening = false;
  while (!listening && probes < 10) {
    pb::OrderResponse probe;
    auto probed = place("e2e-ftx-probe-" + std::to_string(++probes), "MARKET", "0", probe);
    ASSERT_TRUE(probed.ok()) << probed.error_message();
    listening = events.WaitItem([](const pb::WalletEvent& e) { return e.event() == "order_done"; },
                                std::chrono::seconds(2));
  }
  ASSERT_TRUE(listening);
  pb::OrderResponse placed;
  {
    auto status = place(kClientID, "LIMIT.GTC", "19000", placed);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  EXPECT_EQ(placed.status(), "Pending");
  EXPECT_EQ(placed.clientorderid(), kClientID);
  EXPECT_TRUE(saw("order_new"));
  auto order_id = testkit::FakeFTX::EngineOrderId(placed.orderid());
  ASSERT_TRUE(order_id);
  ASSERT_TRUE(ex.engine().Fill(*order_id, Decimal::MustParse("0.01")));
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
  // 1000 less 0.01 × 20010 a probe and 0.01 × 19000.
  EXPECT_EQ(Decimal::MustParse(balances.balances().at("USD").free()),
            Decimal(810) - Decimal::MustParse("200.1") * Decimal(probes));
  EXPECT_EQ(Decimal::MustParse(balances.balances().at("BTC").free()),
            Decimal::MustParse("0.01") * Decimal(probes + 1));
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_EQ(host.out().find(kApiSecret), std::string::npos);
}

}  // namespace
