// The connectors through the real host, once for every fake exchange: a
// worker bootstraps the exchange against its fake, reads a ticker stream,
// k-lines and depth, opens a wallet, places a limit order that the fake
// fills and reports done on the wallet's event stream, and lists balances.
// Each connector adds a row to the table; the test is written once.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"
#include "testkit/grpc_stream.h"
#include "testkit/server.h"
#include "testkit/venue/fake_exchange.h"
#include "tests/e2e/host_fixture.h"

namespace {

using exchange::Decimal;
using testkit::FakeExchange;
using testkit::WaitFor;
namespace pb = exchange::pb;
namespace sim = testkit::sim;

constexpr const char* kApiKey = "e2e-key";
constexpr const char* kApiSecret = "e2e-secret";

// One exchange under test: how to start its fake, seed it and fill an order.
struct ConnectorRow {
  std::string key;     // the exchange key the worker bootstraps
  std::string symbol;  // the host's name of the traded market
  std::function<std::unique_ptr<FakeExchange>()> start;
  // Lists the market at 20000 with a book of 19999/20001 and one trade at
  // 20000; gives the exchange's name of it.
  std::function<std::string(FakeExchange&)> seed_market;
  // Opens the account with 1000 of the asset its buys spend; gives the asset.
  std::function<std::string(FakeExchange&)> seed_account;
  // Lays the best bid and ask of the market.
  std::function<void(FakeExchange&, const std::string& market, const Decimal& bid,
                     const Decimal& ask)>
      quote;
  // Fills `qty` of the order the exchange reported under this id.
  std::function<bool(FakeExchange&, const std::string& order_id, const Decimal& qty)> fill;
  // The spent asset's free amount after buying 0.01 at 19000.
  std::string free_after;
};

void PrintTo(const ConnectorRow& row, std::ostream* os) { *os << row.key; }

// A row whose fake comes from the registry and is driven through its engine.
ConnectorRow EngineRow(const std::string& key, const sim::SymbolListing& listing,
                       const std::string& symbol, const std::string& free_after) {
  return {
      .key = key,
      .symbol = symbol,
      .start = [key] { return testkit::StartFake(key); },
      .seed_market =
          [listing](FakeExchange& ex) {
            std::string name = ex.AddMarket(listing, Decimal(20000));
            ex.engine().SetBook(name, {{Decimal(19999), Decimal(1)}},
                                {{Decimal(20001), Decimal(1)}});
            ex.engine().RecordTrade(name, Decimal(20000), Decimal(1));
            return name;
          },
      .seed_account =
          [listing](FakeExchange& ex) {
            std::string asset = ex.FundingAsset(listing);
            ex.AddAccount(kApiKey, kApiSecret);
            ex.engine().SetBalance(kApiKey, asset, Decimal(1000));
            return asset;
          },
      .quote =
          [](FakeExchange& ex, const std::string& market, const Decimal& bid, const Decimal& ask) {
            ex.engine().SetBook(market, {{bid, Decimal(1)}}, {{ask, Decimal(1)}});
          },
      .fill =
          [](FakeExchange& ex, const std::string& order_id, const Decimal& qty) {
            auto id = ex.EngineOrderId(order_id);
            return id && ex.engine().Fill(*id, qty);
          },
      .free_after = free_after,
  };
}

const sim::SymbolListing kBtcUsdt{.symbol = "BTCUSDT", .base = "BTC", .quote = "USDT"};

const ConnectorRow kRows[] = {
    // 1000 USDT less 0.01 × 19000.
    EngineRow("ba-sp", kBtcUsdt, "BTCUSDT", "810"),
    // 1000 USDT less the initial margin of the 0.01 BTC position at 20x,
    // marked at its own fill: 0.01 × 19000 / 20.
    EngineRow("ba-uc", kBtcUsdt, "BTCUSDT", "990.5"),
};

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

class ConnectorTest : public ::testing::TestWithParam<ConnectorRow> {};

TEST_P(ConnectorTest, WorkerReadsMarketDataAndTradesOnTheFake) {
  const ConnectorRow& row = GetParam();
  std::unique_ptr<FakeExchange> ex = row.start();
  ASSERT_TRUE(ex) << "no fake exchange " << row.key << " is linked in";
  const std::string market = row.seed_market(*ex);
  const std::string asset = row.seed_account(*ex);
  const std::string symbol = row.key + "." + row.symbol;

  e2e::RunningHost host({"-listen="}, {"TARNWELL_ENDPOINTS=" + ex->Endpoints().dump()});
  ASSERT_TRUE(host.started()) << host.out();
  auto runner = runner::Runner::NewStub(Channel(host.Env("RUNNER_SERVER")));
  auto market_service = pb::Market::NewStub(Channel(host.Env("MARKET_SERVER")));
  auto wallet = pb::Wallet::NewStub(Channel(host.Env("WALLET_SERVER")));

  {
    grpc::ClientContext context;
    runner::BootstrapArg arg;
    arg.set_config("{}");
    arg.add_exchanges(row.key);
    runner::Void reply;
    auto status = runner->Bootstrap(&context, arg, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message() << host.out();
  }
  auto call = [&](auto method, const auto& arg, auto& reply) {
    grpc::ClientContext context;
    return ((*market_service).*method)(&context, arg, &reply);
  };
  pb::TickerArg ticker;
  ticker.set_symbol(symbol);
  pb::KLineArg kline;
  kline.set_symbol(symbol);
  kline.set_interval("1min");
  kline.set_limit(5);
  pb::DepthArg depth;
  depth.set_symbol(symbol);
  pb::Bool ok;
  ASSERT_TRUE(call(&pb::Market::Stub::StartCacheTicker, ticker, ok).ok());
  ASSERT_TRUE(call(&pb::Market::Stub::StartCacheKLine, kline, ok).ok());
  ASSERT_TRUE(call(&pb::Market::Stub::StartCacheDepth, depth, ok).ok());

  testkit::GrpcStreamReader<pb::Ticker> tickers(
      [&](grpc::ClientContext* c) { return market_service->MonitorTicker(c, ticker); });
  // Quotes move until the monitor, registered asynchronously, sees one.
  int step = 0;
  ASSERT_TRUE(WaitFor([&] {
    ++step;
    row.quote(*ex, market, Decimal(19990 + step % 5), Decimal(20010));
    return tickers.Count() > 0;
  }));
  pb::Ticker first = tickers.Items().front();
  EXPECT_EQ(first.symbol(), symbol);
  EXPECT_EQ(first.askprice(), "20010");
  EXPECT_FALSE(first.closeprice().empty());

  pb::KLineList klines;
  auto listed = call(&pb::Market::Stub::ListKLine, kline, klines);
  ASSERT_TRUE(listed.ok()) << listed.error_message();
  ASSERT_GE(klines.klines_size(), 1);
  EXPECT_EQ(klines.klines(0).symbol(), symbol);
  EXPECT_EQ(klines.klines(0).close(), "20000");

  // The book is pushed when it changes: quotes move until a depth is cached.
  pb::Depth book;
  ASSERT_TRUE(WaitFor([&] {
    if (call(&pb::Market::Stub::LoadLatestDepth, depth, book).ok() && book.bids_size() > 0)
      return true;
    ++step;
    row.quote(*ex, market, Decimal(19990 + step % 5), Decimal(20010));
    return false;
  }));
  EXPECT_EQ(book.asks(0).price(), "20010");

  // The wallet: a limit buy below the market, filled later by the fake.
  pb::Object id;
  {
    grpc::ClientContext context;
    pb::NewWalletArg arg;
    arg.set_type(row.key);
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
      return e.event() == event && e.clientorderid() == "e2e-1";
    });
  };
  // The monitor registers asynchronously: balance pushes until it sees one.
  int pushes = 0;
  ASSERT_TRUE(WaitFor([&] {
    ex->engine().SetBalance(kApiKey, "BNB", Decimal(++pushes));
    return events.Count() > 0;
  }));
  pb::OrderResponse placed;
  {
    grpc::ClientContext context;
    pb::OrderRequest order;
    *order.mutable_wallet() = id;
    order.set_symbol(symbol);
    order.set_type("LIMIT.GTC");
    order.set_side("Buy");
    order.set_clientorderid("e2e-1");
    order.set_invest("0");
    order.set_quantity("0.01");
    order.set_price("19000");
    auto status = wallet->PlaceOrder(&context, order, &placed);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  EXPECT_EQ(placed.status(), "Pending");
  EXPECT_TRUE(saw("order_new"));
  ASSERT_TRUE(row.fill(*ex, placed.orderid(), Decimal::MustParse("0.01")));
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
  ASSERT_EQ(balances.balances().count(asset), 1u);
  EXPECT_EQ(balances.balances().at(asset).free(), row.free_after);
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_EQ(host.out().find(kApiSecret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Fakes, ConnectorTest, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string name = info.param.key;
  std::erase(name, '-');
  return name;
});

}  // namespace
