// The base under concurrent use, as in production: stream receivers on one
// thread while request threads start and stop caches, add and remove
// monitors, place orders and read the caches, and monitors call back into the
// base. Run under ThreadSanitizer by scripts/tsan.
#include <gtest/gtest.h>

#include <thread>

#include "exchange/base/base.h"
#include "exchange/base/base_fakes_test.h"
#include "log/logger.h"
#include "testkit/server.h"

namespace exchange::base {
namespace {

using namespace std::chrono_literals;
using testing::FakeMarket;
using testing::FakeWallet;

struct QuietLogs {
  logging::Level before = logging::GetLevel();
  QuietLogs() { logging::SetLevel(logging::Level::kWarn); }
  ~QuietLogs() { logging::SetLevel(before); }
};

TEST(ConcurrencyTest, ReceiversCachesAndMonitorsAtOnce) {
  QuietLogs quiet;
  testkit::FakeServer server;
  auto keeper = [&](const char* path) {
    auto k = NewWsKeeper(
        std::make_shared<StrURI>(server.WsUrl(path)), JsonType(), nullptr,
        std::make_shared<WsMessageF>([](std::string_view, WsValue&) { return Error(); }));
    k->ConnDelay = 10ms;
    k->SubsDelay = 0ms;
    return k;
  };
  auto base = NewBase(Owner{0, 0, "ok-sp"});
  FakeMarket market;
  FakeWallet wallet;
  base->SetupTicker(&market, nullptr);
  base->SetTickerCached(true);
  base->SetupKLine(&market, keeper("/kline"));
  base->SetupDepth(&market, keeper("/depth"));
  base->SetupWallet(&wallet, nullptr);

  const std::vector<Symbol> symbols = {{"ok-sp", "AUSDT"}, {"ok-sp", "BUSDT"}, {"ok-sp", "CUSDT"}};
  std::vector<TickerPtr> tickers;
  std::vector<KLinePtr> klines;
  std::vector<DepthPtr> depths;
  for (const auto& s : symbols) {
    tickers.push_back(testing::MakeTicker(s));
    depths.push_back(testing::MakeDepth(s));
    klines.push_back(testing::MakeKLine(s, Duration1MIN, Time(), 1));
  }

  std::atomic<bool> done{false};
  // Every thread does a minimum of work while the receivers run.
  std::atomic<int> cache_rounds{0}, monitor_rounds{0}, order_rounds{0};
  auto others_done = [&] {
    return cache_rounds >= 200 && monitor_rounds >= 200 && order_rounds >= 200;
  };
  std::atomic<int> monitor_calls{0};
  // Monitors read the base back from inside the call.
  auto ticker_monitor = std::make_shared<TickerMonitorF>([&](std::span<const TickerPtr> t) {
    ++monitor_calls;
    (void)base->LoadLatestTicker(t[0]->Symbol);
    return Error();
  });
  auto kline_monitor = std::make_shared<KLineMonitorF>([&](std::span<const KLinePtr> k) {
    ++monitor_calls;
    (void)base->LoadKLine(k[0]->Symbol, Duration1MIN);
    return Error();
  });
  auto depth_monitor = std::make_shared<DepthMonitorF>([&](std::span<const DepthPtr> d) {
    ++monitor_calls;
    (void)base->LoadLatestDepth(d[0]->Symbol);
    return Error();
  });
  auto wallet_monitor = std::make_shared<testing::WalletRecorder>();

  // A cache, monitors and an order that stay throughout, so monitors are
  // certainly called while everything else comes and goes.
  const Symbol steady{"ok-sp", "DUSDT"};
  auto steady_ticker = testing::MakeTicker(steady);
  ASSERT_TRUE(base->StartCacheTicker(steady).ok());
  ASSERT_TRUE(base->AddTickerMonitor(steady, ticker_monitor).ok());
  auto steady_wallet_monitor = std::make_shared<testing::WalletRecorder>();
  base->AddWalletMonitor(steady_wallet_monitor);
  auto first = std::make_shared<OrderRequest>();
  first->ClientOrderID = "c0";
  ASSERT_TRUE(base->PlaceOrder(first).ok());

  std::thread receivers([&] {
    for (int i = 0; i < 3000 || !others_done(); ++i) {
      size_t n = i % symbols.size();
      (void)base->ReceiveTicker(tickers[n]);
      (void)base->ReceiveTicker(steady_ticker);
      (void)base->ReceiveKLine(klines[n]);
      (void)base->ReceiveDepth(depths[n]);
      (void)base->ReceiveOrder("order_partial", testing::MakeOrderUpdate(std::to_string(i % 50)));
    }
    done = true;
  });
  std::thread caches([&] {
    for (int i = 0; !done; ++i) {
      const Symbol& s = symbols[i % symbols.size()];
      bool start = (i / symbols.size()) % 2 == 0;
      if (start) {
        (void)base->StartCacheTicker(s);
        (void)base->StartCacheKLine(s, Duration1MIN);
        (void)base->StartCacheDepth(s);
      } else {
        (void)base->StopCacheTicker(s);
        (void)base->StopCacheKLine(s, Duration1MIN);
        (void)base->StopCacheDepth(s);
      }
      (void)base->ListKLine(s, Duration1MIN, 5);
      ++cache_rounds;
    }
  });
  std::thread monitors([&] {
    for (int i = 0; !done; ++i) {
      const Symbol& s = i % 2 ? symbols[i % symbols.size()] : SymbolAll;
      (void)base->AddTickerMonitor(s, ticker_monitor);
      (void)base->AddKLineMonitor(s, i % 4 ? Duration1MIN : Duration(), kline_monitor);
      (void)base->AddDepthMonitor(s, depth_monitor);
      base->AddWalletMonitor(wallet_monitor);
      std::this_thread::yield();
      (void)base->RemoveTickerMonitor(s, ticker_monitor);
      (void)base->RemoveKLineMonitor(s, i % 4 ? Duration1MIN : Duration(), kline_monitor);
      (void)base->RemoveDepthMonitor(s, depth_monitor);
      base->RemoveWalletMonitor(wallet_monitor);
      ++monitor_rounds;
    }
  });
  std::thread orders([&] {
    for (int i = 0; !done; ++i) {
      auto request = std::make_shared<OrderRequest>();
      request->ClientOrderID = "c" + std::to_string(i % 50);
      (void)base->PlaceOrder(request);
      (void)base->QueryOrder(Symbol(), request->ClientOrderID, "42", false);
      base->ReceiveBalance(std::make_shared<Balance>());
      base->LoadBalance("", false);
      ++order_rounds;
    }
  });
  receivers.join();
  caches.join();
  monitors.join();
  orders.join();
  base->StopKLine();
  base->StopDepth();
  EXPECT_GT(monitor_calls.load(), 0);
  EXPECT_FALSE(steady_wallet_monitor->Events().empty());
}

}  // namespace
}  // namespace exchange::base
