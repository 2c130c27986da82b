// The Terra connector against the fake bridge: symbols, polled tickers,
// balances, swaps that fill, pend or fail, withdrawals, and the bridge down,
// slow, answering garbage or errors, or losing its answer.
#include "exchange/terra/terra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "exchange/model/errors.h"
#include "exchange/net/dialer.h"
#include "exchange/net/http.h"
#include "testkit/log_capture.h"
#include "testkit/recorders.h"
#include "testkit/terra/fake.h"

namespace exchange::terra {
namespace {

using namespace std::chrono_literals;
using testkit::FakeTerraBridge;
using testkit::Reply;
using testkit::SwapOutcome;
using testkit::WaitFor;

constexpr char kWallet[] = "terra1walletaddress";
constexpr char kMnemonic[] = "notice oak worry limit wrap speak medal online prefer cluster roof";
const Symbol kLunaUst{"tr-sp", "LUNAUST"};

Decimal D(std::string_view text) { return Decimal::MustParse(text); }

ValueMap Options(const std::string& json) { return *ValueMap::Parse(json); }

Reply Answer(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

std::string WalletOptions(const std::string& mnemonic = kMnemonic) {
  return R"({"wallet": {"enabled": 1, "apikey": ")" + std::string(kWallet) + R"(", "apisec": ")" +
         mnemonic + R"("}})";
}

class TerraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_.AddMarket("LUNA", "UST", D("80"));
    bridge_.SetQuote("LUNAUST", D("79"), D("81"));
    bridge_.AddWallet(kWallet, kMnemonic);
    bridge_.engine().SetBalance(kWallet, "UST", D("1000"));
    bridge_.engine().SetBalance(kWallet, "LUNA", D("10"));
    terra_ = Connect(bridge_.BaseURL());
    terra_->AddWalletMonitor(events_);
  }

  std::shared_ptr<Terra> Connect(const std::string& base_url) {
    TerraConf conf = TerraSPConf;
    conf.BaseURL = base_url;
    auto t = NewTerra(Owner{0, 0, "tr-sp"}, conf);
    t->TickerDelay = 20ms;
    t->SwapPoll = 20ms;
    t->CallTimeout = 300ms;
    t->base().ResolveAttempts = 2;
    t->base().ResolvePause = 10ms;
    return t;
  }

  OrderRequestPtr Swap(const std::string& cid, const std::string& side, std::string_view qty,
                       std::string_view price) {
    auto r = std::make_shared<OrderRequest>();
    r->Symbol = kLunaUst;
    r->Type = "MARKET";
    r->ClientOrderID = cid;
    r->Side = side;
    r->Quantity = D(qty);
    r->Price = D(price);
    return r;
  }

  int Seen(const std::string& event) const {
    auto all = events_->Events();
    return static_cast<int>(std::count(all.begin(), all.end(), event));
  }

  std::string Free(const std::string& asset) {
    auto balances = terra_->ListBalance(true);
    if (!balances.ok()) return balances.err().Message();
    auto it = balances->find(asset);
    return it == balances->end() ? "none" : it->second->Free.String();
  }

  testkit::LogCapture log_;
  FakeTerraBridge bridge_;
  std::shared_ptr<testkit::WalletRecorder> events_ = std::make_shared<testkit::WalletRecorder>();
  std::shared_ptr<Terra> terra_;
};

TEST_F(TerraTest, ListsSymbolsPollsTickersAndBalances) {
  ASSERT_TRUE(terra_->Start(Options(R"({"ticker": {"enabled": 1}})")).ok());
  ASSERT_TRUE(log_.Wait("INFO Terra(tr-sp,0,0) sync 1 symbol"));
  auto info = terra_->LoadSymbol(kLunaUst);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Base() + "/" + info->Quote(), "LUNA/UST");

  auto tickers = std::make_shared<testkit::TickerRecorder>();
  ASSERT_TRUE(terra_->AddTickerMonitor(kLunaUst, tickers).ok());
  ASSERT_TRUE(terra_->StartCacheTicker(kLunaUst).ok());
  ASSERT_TRUE(tickers->WaitCount(1));
  EXPECT_EQ(tickers->Seen()[0]->BidPrice.String(), "79");
  EXPECT_EQ(tickers->Seen()[0]->AskPrice.String(), "81");
  bridge_.SetQuote("LUNAUST", D("78"), D("82"));
  ASSERT_TRUE(WaitFor([&] { return tickers->Seen().back()->AskPrice == D("82"); }));
  auto latest = terra_->LoadLatestTicker(kLunaUst);
  ASSERT_TRUE(latest.ok() && *latest);
  EXPECT_EQ((*latest)->Symbol, kLunaUst);

  // Nothing else of the market exists on the bridge.
  EXPECT_TRUE(terra_->ListKLine(kLunaUst, Duration1MIN, 5).err().Is(ErrNotSupported));
  EXPECT_TRUE(terra_->StartCacheDepth(kLunaUst).Is(ErrNotSupported));

  ASSERT_TRUE(terra_->Stop(ValueMap()).ok());
  EXPECT_EQ(log_.Count("INFO Terra(tr-sp,0,0) ticker loop is stopped"), 1);
}

TEST_F(TerraTest, WalletStartNeedsBothKeysAndMasksTheMnemonic) {
  EXPECT_EQ(terra_->Start(Options(R"({"wallet": {"enabled": 1, "apikey": "terra1x"}})")).Message(),
            "apikey/apisec is required");
  auto other = Connect(bridge_.BaseURL());
  Error refused = other->Start(Options(WalletOptions("wrong words")));
  EXPECT_EQ(refused.Message(), "status code is 401");
  ASSERT_TRUE(log_.Wait("Terra(tr-sp,0,0) wallet setup fail with status code is 401"));
  EXPECT_EQ(log_.Count(R"(body:{"addr":"terra1walletaddress","mnemonic":"******"})"), 1);
  // The bridge refused the wallet, yet the wallet side stands (and the
  // bridge, strict, refuses its calls).
  EXPECT_EQ(other->ListBalance(true).err().Message(), "status code is 400");

  ASSERT_TRUE(terra_->Start(Options(WalletOptions())).ok());
  EXPECT_EQ(log_.Count("INFO Terra(tr-sp,0,0) wallet start by apikey terra1walletaddress"), 2);
  EXPECT_EQ(Free("UST"), "1000");
  EXPECT_EQ(Free("LUNA"), "10");
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find("wrong words"), std::string::npos) << line;
    EXPECT_EQ(line.find(kMnemonic), std::string::npos) << line;
  }
}

TEST_F(TerraTest, SwapsFillAndAreReportedDoneOnce) {
  ASSERT_TRUE(terra_->Start(Options(WalletOptions())).ok());
  struct Case {
    std::string cid, side, qty, price;
    std::vector<std::string> want;  // executed, cum quote, average, UST, LUNA
  };
  const Case cases[] = {
      {"buy-1", "Buy", "1.5", "81", {"1.5", "121.5", "81", "878.5", "11.5"}},
      {"sell-1", "Sell", "2", "79", {"2", "158", "79", "1036.5", "9.5"}},
  };
  for (const Case& c : cases) {
    auto placed = terra_->PlaceOrder(Swap(c.cid, c.side, c.qty, c.price));
    ASSERT_TRUE(placed.ok()) << placed.err().Message();
    const OrderResponse& r = **placed;
    EXPECT_EQ(r.Status, "DoneFull");
    EXPECT_EQ(r.OrderID.size(), 64u);
    EXPECT_EQ(r.Quantity.String(), c.qty);
    std::vector<std::string> got = {r.ExecutedQty.String(), r.CumQuote.String(),
                                    r.AvgPrice.String(), Free("UST"), Free("LUNA")};
    EXPECT_EQ(got, c.want) << c.cid;
    EXPECT_TRUE(events_->Saw("order_done " + c.cid));
    // Asked again, the swap is the same and is not told a second time.
    auto again = terra_->QueryOrder(kLunaUst, c.cid, r.OrderID, true);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->Status, "DoneFull");
    EXPECT_EQ(Seen("order_done " + c.cid), 1);
  }
  EXPECT_EQ(bridge_.Executed(), 2);
  auto sent = bridge_.Requests("GET", "/placeOrder");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query,
            "addr=terra1walletaddress&side=Buy&symbol=tr-sp.LUNAUST&quantity=121.5&price=81"
            "&cid=buy-1");
}

TEST_F(TerraTest, PendingSwapIsWatchedUntilFinalAndReportedOnce) {
  ASSERT_TRUE(terra_->Start(Options(WalletOptions())).ok());
  struct Case {
    SwapOutcome outcome;
    std::string cid, final_event, ust;
  };
  const Case cases[] = {
      {SwapOutcome::kPend, "pend-1", "order_done", "919"},
      {SwapOutcome::kPendThenFail, "pend-2", "order_canceled", "919"},
  };
  for (const Case& c : cases) {
    bridge_.NextSwaps(c.outcome, 3);
    auto placed = terra_->PlaceOrder(Swap(c.cid, "Buy", "1", "81"));
    ASSERT_TRUE(placed.ok()) << placed.err().Message();
    EXPECT_EQ((*placed)->Status, "Pending");
    EXPECT_TRUE(events_->Saw("order_new " + c.cid));
    ASSERT_TRUE(events_->Saw(c.final_event + " " + c.cid));
    EXPECT_EQ(terra_->PendingSwaps(), 0u);
    // More questions, from the worker too, tell nothing new.
    auto cached = terra_->QueryOrder(kLunaUst, c.cid, (*placed)->OrderID, false);
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ((*cached)->Status, c.final_event == "order_done" ? "DoneFull" : "Canceled");
    ASSERT_TRUE(terra_->QueryOrder(kLunaUst, c.cid, "", true).ok());
    EXPECT_EQ(Seen("order_new " + c.cid), 1);
    EXPECT_EQ(Seen(c.final_event + " " + c.cid), 1);
    EXPECT_EQ(Free("UST"), c.ust);
  }
  EXPECT_EQ(Seen("order_done pend-2"), 0);
  EXPECT_EQ(bridge_.Executed(), 1);
}

// The answer of a placement is lost after the bridge swapped: the swap is
// found by its client order id, never sent again, and reported once.
TEST_F(TerraTest, LostAnswerIsFoundByQueryNotResent) {
  ASSERT_TRUE(terra_->Start(Options(WalletOptions())).ok());
  Reply dropped;
  dropped.drop = true;
  Reply unavailable = Answer(503, "upstream gone");
  Reply garbage = Answer(200, "<html>");
  const Reply lost[] = {dropped, unavailable, garbage};
  for (size_t i = 0; i < std::size(lost); ++i) {
    std::string cid = "lost-" + std::to_string(i);
    bridge_.LoseAnswerNext("GET", "/placeOrder", lost[i]);
    auto placed = terra_->PlaceOrder(Swap(cid, "Buy", "1", "81"));
    ASSERT_TRUE(placed.ok()) << placed.err().Message();
    EXPECT_EQ((*placed)->Status, "DoneFull");
    EXPECT_EQ((*placed)->ExecutedQty.String(), "1");
    EXPECT_TRUE(events_->Saw("order_done " + cid));
    EXPECT_EQ(Seen("order_done " + cid), 1);
  }
  EXPECT_EQ(bridge_.Requests("GET", "/placeOrder").size(), std::size(lost));
  EXPECT_EQ(bridge_.Executed(), static_cast<int>(std::size(lost)));
  EXPECT_EQ(Free("UST"), "757");
}

// Faults of the bridge: every call ends within its deadline with a clear
// error, and no swap is reported that did not happen.
TEST_F(TerraTest, BridgeFaultsGiveErrorsAndReportNothing) {
  ASSERT_TRUE(terra_->Start(Options(WalletOptions())).ok());
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string swap_error;     // of a placement
    std::string balance_error;  // of a balance list
  };
  const Case cases[] = {
      {"refused swap", [&] { bridge_.NextSwaps(SwapOutcome::kRefuse); }, "code is 5", ""},
      {"json error",
       [&] {
         bridge_.FailNext("GET", "/placeOrder", Answer(400, R"({"error":"x"})"));
         bridge_.FailNext("GET", "/listBalance", Answer(400, R"({"error":"x"})"));
       },
       "status code is 400", "status code is 400"},
      {"code missing",
       [&] {
         bridge_.FailNext("GET", "/placeOrder", Answer(200, R"({"txhash":"AB"})"));
         bridge_.FailNext("GET", "/listBalance", Answer(200, R"(["UST"])"));
       },
       "code is -1", "json: balance list is not an object: [\"UST\"]"},
      // Unreadable, so possibly swapped: asked for, and the bridge has none.
      {"garbage",
       [&] {
         bridge_.FailNext("GET", "/placeOrder", Answer(200, "garbage"));
         bridge_.FailNext("GET", "/listBalance", Answer(200, "garbage"));
       },
       "json: cannot decode reply garbage, and the exchange has no such order",
       "json: cannot decode reply garbage"},
      {"slow", [&] { bridge_.GoSlow(true); }, "deadline", "deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    auto start = std::chrono::steady_clock::now();
    auto placed = terra_->PlaceOrder(Swap(std::string("fault-") + c.name, "Buy", "1", "81"));
    auto balances = terra_->ListBalance(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(placed.ok());
    EXPECT_NE(placed.err().Message().find(c.swap_error), std::string::npos)
        << placed.err().Message();
    if (!c.balance_error.empty()) {
      ASSERT_FALSE(balances.ok());
      EXPECT_NE(balances.err().Message().find(c.balance_error), std::string::npos)
          << balances.err().Message();
    }
    bridge_.GoSlow(false);
  }
  EXPECT_EQ(bridge_.Executed(), 0);
  for (const std::string& event : events_->Events()) {
    EXPECT_EQ(event.find("order_done"), std::string::npos) << event;
  }
  EXPECT_EQ(Free("UST"), "1000");
}

TEST_F(TerraTest, BridgeDownFailsStartAndCalls) {
  auto down = Connect("http://127.0.0.1:" + std::to_string(testkit::ClosedPort()));
  Error err = down->Start(Options(WalletOptions()));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(log_.Wait("WARN Terra(tr-sp,0,0) sync symbol info fail with "));
  EXPECT_TRUE(log_.Wait("ERROR Terra(tr-sp,0,0) list symbol fail with "));
  // Down after the start: the ticker loop only logs, and calls fail.
  ASSERT_TRUE(terra_->Start(Options(R"({"ticker": {"enabled": 1}})")).ok());
  bridge_.server().Refuse(true);
  bridge_.server().DropAll();
  ASSERT_TRUE(log_.Wait("WARN Terra(tr-sp,0,0) list latest ticker fail with "));
  EXPECT_FALSE(terra_->ListLatestTicker({}).ok());
}

TEST_F(TerraTest, WithdrawalsAreMadeOnceAndFailClearly) {
  ASSERT_TRUE(terra_->Start(Options(WalletOptions())).ok());
  auto made = terra_->Withdraw("UST", D("12.5"), "", "secret-password", "123456", "terra1to", "m1");
  ASSERT_TRUE(made.ok()) << made.err().Message();
  EXPECT_EQ(made->TxID.size(), 64u);
  EXPECT_EQ(made->Raw.GetString("txhash"), made->TxID);
  EXPECT_EQ(Free("UST"), "987.5");
  EXPECT_EQ(bridge_.Requests("GET", "/withdraw")[0].query,
            "addr=terra1walletaddress&asset=UST&memo=m1&to=terra1to&quantity=12.5");

  EXPECT_EQ(terra_->Withdraw("UST", D("5000"), "", "", "", "terra1to", "").err().Message(),
            "status code is 400");
  Reply dropped;
  dropped.drop = true;
  bridge_.LoseAnswerNext("GET", "/withdraw", dropped);
  auto lost = terra_->Withdraw("UST", D("7.5"), "", "", "", "terra1to", "");
  EXPECT_TRUE(lost.err().Is(ErrOutcomeUnknown)) << lost.err().Message();
  EXPECT_EQ(bridge_.Withdrawals().size(), 2u);
  EXPECT_EQ(Free("UST"), "980");
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find("secret-password"), std::string::npos) << line;
  }
}

// The default address names the pseudo host, which leads to the bridge
// address whatever proxy the process uses for exchanges.
TEST_F(TerraTest, PseudoHostLeadsToTheBridgeBypassingTheProxy) {
  struct Refusing : RawDialer {
    Error Dial(TcpSocket&, std::string_view, std::string_view, const std::atomic<bool>*) override {
      return Error::New("proxy refused");
    }
  };
  SharedDialer.Proxy = std::make_shared<Refusing>();
  auto t = Connect(TerraSPConf.BaseURL);
  t->BridgeAddr = bridge_.server().Address();
  Error started = t->Start(Options(WalletOptions()));
  SharedDialer.Proxy = nullptr;
  ASSERT_TRUE(started.ok()) << started.Message();
  EXPECT_EQ(TerraSPConf.BaseURL, "http://terra-bridge:80");
  auto placed = t->PlaceOrder(Swap("pseudo-1", "Sell", "1", "79"));
  ASSERT_TRUE(placed.ok()) << placed.err().Message();
  EXPECT_EQ((*placed)->CumQuote.String(), "79");
}

TEST_F(TerraTest, WalletOperationsTheBridgeLacks) {
  ASSERT_TRUE(terra_->Start(Options(WalletOptions())).ok());
  EXPECT_TRUE(terra_->LoadAccountInfo().err().Is(ErrNotSupported));
  EXPECT_TRUE(terra_->ListHolding(true).err().Is(ErrNotSupported));
  EXPECT_TRUE(terra_->CancelOrder(kLunaUst, "c", "h").err().Is(ErrNotSupported));
  EXPECT_TRUE(terra_->ListOrder(kLunaUst, true, 0).err().Is(ErrNotSupported));
  EXPECT_TRUE(terra_->ListTransfer("", Time(), Time()).err().Is(ErrNotSupported));
  EXPECT_EQ(terra_->PlaceOrder(Swap("p0", "Buy", "1", "0")).err().Message(), "price is required");
  auto missing = terra_->QueryOrder(kLunaUst, "never-placed", "", true);
  EXPECT_TRUE(missing.err().Is(ErrNotFound)) << missing.err().Message();
}

}  // namespace
}  // namespace exchange::terra
