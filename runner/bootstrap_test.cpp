// Tests of the market bootstrap: repeated bootstraps, and replacing a
// connector while its stream thread pushes into a slow worker monitor.
#include "runner/bootstrap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "exchange/base/forward.h"
#include "exchange/base/hooks.h"

namespace runner {
namespace {

using namespace std::chrono_literals;
using exchange::Error;
using exchange::Symbol;

struct Counters {
  std::atomic<int> created{0};
  std::atomic<int> stopped{0};
  std::atomic<int> alive{0};
};

// A connector whose stream thread pushes a ticker of every cached symbol each
// millisecond, priced with the connector's serial number, through the real
// connector base (and so into the market's and the worker's monitors).
class PushingExchange final : public exchange::base::Connector, exchange::base::TickerLoader {
 public:
  PushingExchange(const exchange::Owner& owner, Counters& counters)
      : Connector(exchange::base::NewBase(owner)),
        counters_(counters),
        serial_(++counters.created) {
    ++counters_.alive;
  }
  ~PushingExchange() override {
    Halt();
    --counters_.alive;
  }

  Error Start(const exchange::ValueMap&) override {
    base().SetupTicker(this, nullptr);
    base().SetTickerCached(true);
    pusher_ = std::thread([this] { Push(); });
    return {};
  }
  Error Stop(const exchange::ValueMap&) override {
    ++counters_.stopped;
    Halt();
    return {};
  }
  Error Wait(const exchange::ValueMap&) override { return {}; }

  exchange::Result<exchange::TickerMap> TickerListLatest(std::span<const Symbol>) override {
    return exchange::TickerMap{};
  }
  Error TickerSubscribe(bool on, const std::string&, const Symbol& symbol) override {
    std::lock_guard<std::mutex> guard(lock_);
    on ? (void)subscribed_.insert(symbol) : (void)subscribed_.erase(symbol);
    return {};
  }

 private:
  void Halt() {
    stopping_ = true;
    if (pusher_.joinable()) pusher_.join();
  }

  void Push() {
    while (!stopping_) {
      std::set<Symbol> symbols;
      {
        std::lock_guard<std::mutex> guard(lock_);
        symbols = subscribed_;
      }
      for (const Symbol& symbol : symbols) {
        auto ticker = std::make_shared<exchange::Ticker>();
        ticker->Symbol = symbol;
        ticker->BidPrice = exchange::Decimal(serial_);
        (void)base().ReceiveTicker(ticker);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  Counters& counters_;
  const int serial_;
  std::atomic<bool> stopping_{false};
  std::thread pusher_;
  std::mutex lock_;  // guards subscribed_
  std::set<Symbol> subscribed_;
};

class BootstrapTest : public testing::Test {
 protected:
  BootstrapTest() {
    factory_.AddCreator("fk-sp", [this](const exchange::Owner& owner) {
      return exchange::Result<std::shared_ptr<exchange::MarketLoader>>(
          std::make_shared<PushingExchange>(owner, counters_));
    });
  }

  // Runs a bootstrap on a thread of its own, failing the test (instead of
  // hanging it) when it does not end in time.
  Error Run(const std::vector<std::string>& exchanges, const std::string& config) {
    auto parsed = exchange::ValueMap::Parse(config);
    EXPECT_TRUE(parsed.ok());
    auto done = std::async(std::launch::async, [&] { return bootstrap_.Run(exchanges, *parsed); });
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the bootstrap hangs";
      std::abort();  // a deadlocked thread cannot be joined
    }
    return done.get();
  }

  template <class F>
  static bool Eventually(F condition) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(1ms)) {
      if (condition()) return true;
    }
    return condition();
  }

  Counters counters_;
  exchange::MarketFactory factory_;
  std::shared_ptr<exchange::Market> market_ = exchange::Market::New(1s, 3s);
  Bootstrapper bootstrap_{market_, factory_};
};

TEST_F(BootstrapTest, RepeatedBootstrapsKeepWhatDidNotChange) {
  struct Step {
    std::vector<std::string> exchanges;
    std::string config;
    int created;  // connectors made so far
    int stopped;  // connectors replaced and stopped so far
  } steps[] = {
      {{"fk-sp"}, "{}", 1, 0},
      {{"fk-sp", "fk-sp"}, "{}", 1, 0},                               // unchanged, even named twice
      {{"fk-sp"}, R"({"fk-sp": {"ticker": {"enabled": 1}}})", 1, 0},  // the same start options
      {{"fk-sp"}, R"({"fk-sp": {"depth": {"enabled": 0}}})", 2, 1},
      {{"fk-sp"}, R"({"fk-sp": {"depth": {"enabled": 0}}, "other": {}})", 2, 1},
      {{"fk-sp"}, "{}", 3, 2},
  };
  for (const auto& step : steps) {
    EXPECT_FALSE(Run(step.exchanges, step.config)) << step.config;
    EXPECT_EQ(counters_.created, step.created) << step.config;
    EXPECT_EQ(counters_.stopped, step.stopped) << step.config;
    EXPECT_EQ(counters_.alive, 1) << "a replaced connector was not released";
  }
  EXPECT_EQ(Run({"xx-yy"}, "{}").Message(), "exchange xx-yy is not supported");
  Bootstrapper remote(nullptr, factory_);
  EXPECT_EQ(remote.Run({}, exchange::ValueMap()).Message(), "market is not remote configured");
}

TEST_F(BootstrapTest, ReplacementMovesASlowMonitorAndItsCache) {
  const Symbol symbol("fk-sp", "BTCUSDT");
  ASSERT_FALSE(Run({"fk-sp"}, "{}"));
  ASSERT_FALSE(market_->StartCacheTicker(symbol));
  struct Seen {
    std::mutex lock;
    std::string last_price;  // guarded by lock
  };
  auto seen = std::make_shared<Seen>();  // outlives the test body if a connector still calls
  auto slow = std::make_shared<exchange::TickerMonitorF>(
      [seen](std::span<const exchange::TickerPtr> tickers) {
        std::this_thread::sleep_for(2ms);  // a worker that reads its stream slowly
        std::lock_guard<std::mutex> guard(seen->lock);
        seen->last_price = tickers.front()->BidPrice.String();
        return Error();
      });
  ASSERT_FALSE(market_->AddTickerMonitor(symbol, slow));
  auto priced = [&](int serial) {
    return Eventually([&] {
      std::lock_guard<std::mutex> guard(seen->lock);
      return seen->last_price == std::to_string(serial);
    });
  };
  ASSERT_TRUE(priced(1));

  // Each round replaces the connector while its thread is busy in the slow
  // monitor; the stream then carries the new connector's tickers.
  for (int round = 2; round <= 12; ++round) {
    ASSERT_FALSE(Run({"fk-sp"}, R"({"fk-sp": {"round": )" + std::to_string(round) + "}}"));
    ASSERT_TRUE(priced(round)) << "round " << round;
    EXPECT_EQ(counters_.alive, 1);
  }
  auto latest = market_->LatestTickers();
  ASSERT_TRUE(latest.count(symbol.String()));
  EXPECT_TRUE(Eventually(
      [&] { return market_->LatestTickers()[symbol.String()]->BidPrice.String() == "12"; }));

  // Removing the monitor reaches the connector that has it now.
  ASSERT_FALSE(market_->RemoveTickerMonitor(symbol, slow));
  EXPECT_TRUE(Eventually([&] { return slow.use_count() == 1; }));
}

}  // namespace
}  // namespace runner
