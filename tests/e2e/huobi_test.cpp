// The Huobi spot connector through the real host, against the fake Huobi
// over TLS that the host trusts through SSL_CERT_FILE: a worker bootstraps
// "hb-sp", reads a ticker stream (gzip frames, pinged by the fake), k-lines
// and depth, opens a wallet with key and secret, places a limit order that
// the fake fills and that is reported done on the wallet's event stream, and
// lists the balances it moved. A second worker trades a USDT-margined
// contract. The secret never shows in the host's output.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"
#include "testkit/grpc_stream.h"
#include "testkit/huobi/fake.h"
#include "testkit/server.h"
#include "testkit/tls.h"
#include "tests/e2e/host_fixture.h"

namespace {

using exchange::Decimal;
using testkit::WaitFor;
namespace pb = exchange::pb;

constexpr char kApiKey[] = "e2e-huobi-key";
constexpr char kApiSecret[] = "e2e-huobi-secret";
constexpr char kSymbol[] = "hb-sp.BTCUSDT";

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

TEST(HuobiEndToEndTest, WorkerReadsMarketDataAndTradesOnTheFake) {
  std::string ca_file = testkit::TrustTestCA();
  testkit::FakeHuobi::Options options;
  options.server = testkit::WithTls();
  options.ping_every = std::chrono::milliseconds(200);
  testkit::FakeHuobi ex(options);
  const std::string inst = ex.AddSymbol("BTC", "USDT", Decimal(20000));
  ex.engine().SetBook(inst, {{Decimal(19999), Decimal(1)}}, {{Decimal(20001), Decimal(1)}});
  ex.engine().RecordTrade(inst, Decimal(20000), Decimal(1));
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
    arg.add_exchanges("hb-sp");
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
  ASSERT_TRUE(call(&pb::Market::Stub::StartCacheKLine, kline, ok).ok());
  ASSERT_TRUE(call(&pb::Market::Stub::StartCacheDepth, depth, ok).ok());
  ASSERT_TRUE(ex.WaitSubscribed("market." + inst + ".kline.1min"));

  testkit::GrpcStreamReader<pb::Ticker> tickers(
      [&](grpc::ClientContext* c) { return market->MonitorTicker(c, ticker); });
  int step = 0;
  ASSERT_TRUE(WaitFor([&] {
    ++step;
    ex.engine().SetBook(inst, {{Decimal(19990 + step % 5), Decimal(1)}},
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
  EXPECT_TRUE(ex.Requests("GET", "/market/history/kline").back().target.starts_with(
      "/market/history/kline?symbol=btcusdt&period=1min&size="));

  pb::Depth book;
  ASSERT_TRUE(WaitFor([&] {
    return call(&pb::Market::Stub::LoadLatestDepth, depth, book).ok() && book.asks_size() > 0 &&
           book.asks(0).price() == "20010";
  }));

  pb::Object id;
  {
    grpc::ClientContext context;
    pb::NewWalletArg arg;
    arg.set_type("hb-sp");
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
    ex.engine().SetBalance(kApiKey, "HT", Decimal(++pushes));
    return events.Count() > 0;
  }));
  auto saw = [&](const std::string& event) {
    return events.WaitItem([&](const pb::WalletEvent& e) {
      return e.event() == event && e.clientorderid() == "e2e1";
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

// A contract connector through the host: a wallet whose limit order
// carries a client order id with leading zeros (which Huobi keeps as a
// number) is filled and told done under the worker's own id, and the
// position shows as a long holding.
struct ContractCase {
  testkit::HuobiMarket market;
  std::string key, quote, margin, order_topic, symbol;
  int64_t margin_amount;
};

void ContractOrderThroughHost(const ContractCase& c) {
  testkit::FakeHuobi::Options options;
  options.market = c.market;
  testkit::FakeHuobi ex(options);
  const std::string code = ex.AddSymbol("BTC", c.quote, Decimal(20000));
  ex.engine().SetBook(code, {{Decimal(19999), Decimal(10)}}, {{Decimal(20001), Decimal(10)}});
  ex.AddAccount(kApiKey, kApiSecret);
  ex.engine().SetBalance(kApiKey, c.margin, Decimal(c.margin_amount));

  e2e::RunningHost host({"-listen="}, {"TARNWELL_ENDPOINTS=" + ex.Endpoints().dump()});
  ASSERT_TRUE(host.started()) << host.out();
  auto runner = runner::Runner::NewStub(Channel(host.Env("RUNNER_SERVER")));
  auto wallet = pb::Wallet::NewStub(Channel(host.Env("WALLET_SERVER")));
  {
    grpc::ClientContext context;
    runner::BootstrapArg arg;
    arg.set_config("{}");
    arg.add_exchanges(c.key);
    runner::Void reply;
    auto status = runner->Bootstrap(&context, arg, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message() << host.out();
  }
  pb::Object id;
  {
    grpc::ClientContext context;
    pb::NewWalletArg arg;
    arg.set_type(c.key);
    arg.set_apikey(kApiKey);
    arg.set_apisec(kApiSecret);
    auto status = wallet->NewWallet(&context, arg, &id);
    ASSERT_TRUE(status.ok()) << status.error_message() << host.out();
  }
  pb::MonitorArg monitor_arg;
  *monitor_arg.mutable_wallet() = id;
  testkit::GrpcStreamReader<pb::WalletEvent> events(
      [&](grpc::ClientContext* c) { return wallet->Monitor(c, monitor_arg); });
  ASSERT_TRUE(ex.WaitPrivateSubscribed(kApiKey, c.order_topic));
  pb::OrderResponse placed;
  {
    grpc::ClientContext context;
    pb::OrderRequest order;
    *order.mutable_wallet() = id;
    order.set_symbol(c.key + "." + c.symbol);
    order.set_type("LIMIT.GTC");
    order.set_side("Buy");
    order.set_offset("OPEN");
    order.set_lever(5);
    order.set_clientorderid("000777");
    order.set_invest("0");
    order.set_quantity("2");
    order.set_price("19000");
    auto status = wallet->PlaceOrder(&context, order, &placed);
    ASSERT_TRUE(status.ok()) << status.error_message() << host.out();
  }
  EXPECT_EQ(placed.status(), "Pending");
  EXPECT_EQ(placed.clientorderid(), "000777");
  auto engine_id = ex.EngineOrderId(placed.orderid());
  ASSERT_TRUE(engine_id);
  ASSERT_TRUE(ex.engine().Fill(*engine_id, Decimal(2)));
  EXPECT_TRUE(events.WaitItem([&](const pb::WalletEvent& e) {
    return e.event() == "order_done" && e.clientorderid() == "000777";
  })) << host.out();

  pb::HoldingMap holdings;
  {
    grpc::ClientContext context;
    pb::ListHoldingArg arg;
    *arg.mutable_wallet() = id;
    arg.set_sync(true);
    auto status = wallet->ListHolding(&context, arg, &holdings);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  const std::string long_key = "LONG." + c.key + "." + c.symbol;
  ASSERT_EQ(holdings.holdings().count(long_key), 1u) << host.out();
  EXPECT_EQ(holdings.holdings().at(long_key).amount(), "2");
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_EQ(host.out().find(kApiSecret), std::string::npos);
}

TEST(HuobiEndToEndTest, ContractOrderWithLeadingZerosIsToldUnderItsOwnId) {
  ContractOrderThroughHost(
      {testkit::HuobiMarket::kUsdtSwap, "hb-uc", "USDT", "USDT", "orders_cross.*", "BTCUSDT", 100000});
}

TEST(HuobiEndToEndTest, CoinMarginedContractOrderIsToldUnderItsOwnId) {
  ContractOrderThroughHost(
      {testkit::HuobiMarket::kCoinSwap, "hb-bc", "USD", "BTC", "orders.*", "BTCUSD", 10});
}

}  // namespace
