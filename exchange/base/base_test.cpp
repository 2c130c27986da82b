// Tests of the base object: owner, defaults, server-time synchronisation.
#include "exchange/base/base.h"

#include <gtest/gtest.h>

#include "exchange/base/base_fakes_test.h"
#include "exchange/base/forward.h"
#include "testkit/log_capture.h"

namespace exchange::base {
namespace {

using namespace std::chrono_literals;
using testing::FakeWallet;

TEST(BaseObject, OwnerDefaultsAndText) {
  auto base = NewBase(Owner{0, 0, "ok-sp"});
  EXPECT_EQ(base->String(), "ok-sp,0,0");
  EXPECT_EQ(base->LoadSetting().BuyFee, Decimal::MustParse("0.002"));
  EXPECT_EQ(base->LoadSetting().SellFee, Decimal::MustParse("0.002"));
  EXPECT_EQ(base->MarketCaller->Per, LimitCaller::Clock::duration::zero());
  EXPECT_NE(base->MarketCaller, base->WalletCaller);
  EXPECT_NE(base->Client, nullptr);
  EXPECT_EQ(base->Info().Type, "");  // no wallet hooks: none

  base->SetOwner(Owner{7, 3, "ba-uc"});
  EXPECT_EQ(base->String(), "ba-uc,3,7");
  EXPECT_EQ(base->Owner().UserID, 7);
}

// The fake exchange answers after `trip` on the manual clock, `ahead` past
// the moment it was asked.
struct SyncCase {
  const char* name;
  std::vector<std::chrono::milliseconds> trips;  // one per answer; negative: failure
  std::chrono::nanoseconds ahead;
  int attempts;
  std::string error;                // empty: success
  std::chrono::nanoseconds offset;  // afterwards
  int sleeps;                       // 1 s pauses
  int warnings;
};

TEST(BaseObject, SyncServerTime) {
  const std::chrono::nanoseconds before = 0ns;
  const SyncCase cases[] = {
      {"fast answer", {300ms}, 5s, 5, "", 5s - 150ms, 0, 0},
      {"exactly 800 ms counts", {800ms}, 1s, 5, "", 1s - 400ms, 0, 0},
      {"slow then fast", {900ms, 100ms}, 2s, 5, "", 2s - 50ms, 1, 1},
      {"all slow",
       {900ms, 900ms, 900ms, 900ms, 900ms},
       5s,
       5,
       "load server time is too slow",
       before,
       5,
       5},
      {"failures retried at once", {-1ms, -1ms, -1ms}, 5s, 3, "temp error", before, 0, 0},
      {"no attempts", {}, 5s, 0, "", before, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture logs;
    auto clock = std::make_shared<ManualClock>();
    auto base = NewBase(Owner{0, 0, "ok-sp"}, clock);
    FakeWallet wallet;
    size_t call = 0;
    wallet.server_time = [&]() -> Result<Time> {
      auto trip = c.trips.at(call++);
      if (trip < 0ms) return ErrTemp;
      Time asked = clock->Now();
      clock->Advance(trip);
      return asked + std::chrono::duration_cast<Time::duration>(c.ahead);
    };
    base->SetupWallet(&wallet, nullptr);
    Error err = base->SyncServerTime(c.attempts);
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.error);
    EXPECT_EQ(base->SrvTimeOffset(), c.offset);
    EXPECT_EQ(call, c.trips.size());
    auto sleeps = clock->Sleeps();
    EXPECT_EQ(sleeps.size(), static_cast<size_t>(c.sleeps));
    for (auto s : sleeps) EXPECT_EQ(s, 1s);
    EXPECT_EQ(logs.Count("WARN Base(ok-sp,0,0) load server time 900ms is too slow, will try it"),
              c.warnings);
    EXPECT_EQ(base->ServerNow(),
              clock->Now() + std::chrono::duration_cast<Time::duration>(c.offset));
  }
}

TEST(BaseObject, SyncServerTimeWithoutWalletIsNotSupported) {
  auto base = NewBase(Owner{});
  EXPECT_TRUE(base->SyncServerTime(5).Is(ErrNotSupported));
}

// A connector needs only its own Start, Stop and Wait; everything else
// reaches its base.
class TestConnector : public Connector {
 public:
  explicit TestConnector(const exchange::Owner& owner) : Connector(NewBase(owner)) {}
  Error Start(const ValueMap&) override { return {}; }
  Error Stop(const ValueMap&) override { return {}; }
  Error Wait(const ValueMap&) override { return {}; }
};

TEST(ConnectorTest, ForwardsToItsBase) {
  auto connector = std::make_shared<TestConnector>(Owner{0, 0, "ok-sp"});
  std::shared_ptr<MarketLoader> market = connector;
  std::shared_ptr<Wallet> wallet = connector;
  FakeWallet hooks;
  connector->base().SetupWallet(&hooks, nullptr);
  EXPECT_EQ(wallet->Owner().String(), "ok-sp,0,0");
  EXPECT_EQ(wallet->Info().Type, "ok-sp");
  auto request = std::make_shared<OrderRequest>();
  request->ClientOrderID = "A";
  EXPECT_EQ((*wallet->PlaceOrder(request))->OrderID, "42");
  EXPECT_TRUE(market->StartCacheTicker(Symbol("ok-sp", "BTCUSDT")).Is(ErrNotSupported));
  EXPECT_TRUE(market->LoadLatestDepth(Symbol("ok-sp", "BTCUSDT")).err().Is(ErrNotFound));
}

}  // namespace
}  // namespace exchange::base
