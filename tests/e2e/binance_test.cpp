// The Binance connector through the real host: a worker bootstraps "ba-sp"
// against the fake Binance, reads market data and trades over gRPC.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"
#include "testkit/binance/fake.h"
#include "tests/e2e/host_fixture.h"

namespace {

using exchange::Decimal;
using testkit::WaitFor;
namespace pb = exchange::pb;

constexpr const char* kSymbol = "ba-sp.BTCUSDT";

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

// Reads a server stream on a thread of its own until cancelled.
template <class Item>
class StreamReader {
 public:
  template <class Open>
  explicit StreamReader(Open open) {
    reader_ = open(&context_);
    thread_ = std::thread([this] {
      Item item;
      while (reader_->Read(&item)) {
        std::lock_guard<std::mutex> guard(lock_);
        items_.push_back(item);
      }
    });
  }
  ~StreamReader() {
    context_.TryCancel();
    thread_.join();
    reader_->Finish().ok();
  }
  std::vector<Item> Items() {
    std::lock_guard<std::mutex> guard(lock_);
    return items_;
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<Item>> reader_;
  std::mutex lock_;
  std::vector<Item> items_;
  std::thread thread_;
};

TEST(BinanceEndToEnd, WorkerReadsMarketDataAndTradesOnTheFake) {
  testkit::FakeBinance ex;
  ex.AddSymbol({.symbol = "BTCUSDT", .base = "BTC", .quote = "USDT"}, Decimal(20000));
  ex.SetQuote("BTCUSDT", Decimal(19999), Decimal(1), Decimal(20001), Decimal(1));
  ex.Trade("BTCUSDT", Decimal(20000), Decimal(1));
  ex.AddAccount("e2e-key", "e2e-secret");
  ex.SetBalance("e2e-key", "USDT", Decimal(1000));

  e2e::RunningHost host({"-listen="}, {"TARNWELL_ENDPOINTS=" + ex.Endpoints("ba-sp").dump()});
  ASSERT_TRUE(host.started()) << host.out();
  auto runner = runner::Runner::NewStub(Channel(host.Env("RUNNER_SERVER")));
  auto market = pb::Market::NewStub(Channel(host.Env("MARKET_SERVER")));
  auto wallet = pb::Wallet::NewStub(Channel(host.Env("WALLET_SERVER")));

  {
    grpc::ClientContext context;
    runner::BootstrapArg arg;
    arg.set_config("{}");
    arg.add_exchanges("ba-sp");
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

  StreamReader<pb::Ticker> tickers(
      [&](grpc::ClientContext* c) { return market->MonitorTicker(c, ticker); });
  // Quotes move until the monitor, registered asynchronously, sees one.
  int step = 0;
  ASSERT_TRUE(WaitFor([&] {
    ++step;
    ex.SetQuote("BTCUSDT", Decimal(19990 + step % 5), Decimal(1), Decimal(20010), Decimal(1));
    return !tickers.Items().empty();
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
    return call(&pb::Market::Stub::LoadLatestDepth, depth, book).ok() && book.bids_size() > 0;
  }));
  EXPECT_EQ(book.asks(0).price(), "20010");

  // The wallet: a limit buy below the market, filled later by the fake.
  pb::Object id;
  {
    grpc::ClientContext context;
    pb::NewWalletArg arg;
    arg.set_type("ba-sp");
    arg.set_apikey("e2e-key");
    arg.set_apisec("e2e-secret");
    auto status = wallet->NewWallet(&context, arg, &id);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  pb::MonitorArg monitor_arg;
  *monitor_arg.mutable_wallet() = id;
  StreamReader<pb::WalletEvent> events(
      [&](grpc::ClientContext* c) { return wallet->Monitor(c, monitor_arg); });
  auto saw = [&](const std::string& event) {
    return WaitFor([&] {
      for (const auto& e : events.Items()) {
        if (e.event() == event && e.clientorderid() == "e2e-1") return true;
      }
      return false;
    });
  };
  // The monitor registers asynchronously: balance pushes until it sees one.
  int pushes = 0;
  ASSERT_TRUE(WaitFor([&] {
    ex.SetBalance("e2e-key", "BNB", Decimal(++pushes));
    return !events.Items().empty();
  }));
  pb::OrderResponse placed;
  {
    grpc::ClientContext context;
    pb::OrderRequest order;
    *order.mutable_wallet() = id;
    order.set_symbol(kSymbol);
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
  ASSERT_TRUE(ex.Fill(std::stoll(placed.orderid()), Decimal::MustParse("0.01")));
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
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_EQ(host.out().find("e2e-secret"), std::string::npos);
}

}  // namespace
