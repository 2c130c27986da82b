// The wallet service over fake connectors from a factory of the test's own,
// through a real gRPC server.
#include "exchange/proto/wallet_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchange/model/errors.h"
#include "exchange/proto/service_test_util.h"

namespace exchange::proto {
namespace {

using testing::ErrorLines;
using testing::LogLines;
using testing::PausedReader;
using testing::StreamReader;
using testing::TestServer;
using testing::WaitUntil;

// A connector whose every account call answers `fail` when set.
class FakeWallet : public exchange::Wallet {
 public:
  exchange::Owner owner;
  Error fail;
  Error start_error;
  ValueMap started_with;
  std::atomic<int> calls = 0;
  OrderRequestPtr placed;

  exchange::Owner Owner() const override { return owner; }
  void SetOwner(const exchange::Owner& o) override { owner = o; }
  WalletInfo Info() const override { return {}; }
  Setting LoadSetting() override { return {}; }
  Time ServerNow() override { return {}; }
  std::function<void()> on_start;
  Error Start(const ValueMap& options) override {
    started_with = options;
    if (on_start) on_start();
    return start_error;
  }
  Error Stop(const ValueMap&) override { return {}; }
  Error Wait(const ValueMap&) override { return {}; }

  Result<AccountInfo> LoadAccountInfo() override {
    ++calls;
    if (fail) return fail;
    return AccountInfo(Json{{"uid", 7}});
  }
  Result<std::map<std::string, BalancePtr>> ListBalance(bool) override {
    ++calls;
    if (fail) return fail;
    return std::map<std::string, BalancePtr>{
        {"BTC", std::make_shared<Balance>(Balance{"BTC", Decimal(1), {}, Decimal(1), {}})}};
  }
  BalancePtr LoadBalance(const std::string&, bool) override {
    ++calls;
    return nullptr;
  }
  Error ClearBalance(std::span<const std::string>) override { return Call(); }
  Result<std::map<std::string, HoldingPtr>> ListHolding(bool) override {
    ++calls;
    if (fail) return fail;
    auto h = std::make_shared<Holding>();
    h->Symbol = {"fk-uc", "BTCUSDT"};
    h->Position = "LONG";
    return std::map<std::string, HoldingPtr>{{"LONG.fk-uc.BTCUSDT", h}};
  }
  HoldingPtr LoadHolding(const std::string&, const Symbol&, bool) override {
    ++calls;
    return nullptr;
  }
  Error ClearHolding(std::span<const Symbol>) override { return Call(); }
  Result<OrderResponsePtr> PlaceOrder(OrderRequestPtr request) override {
    ++calls;
    placed = request;
    if (fail) return fail;
    auto r = std::make_shared<OrderResponse>();
    r->Symbol = request->Symbol;
    r->ClientOrderID = request->ClientOrderID;
    r->Price = request->Price;
    r->Status = "Pending";
    return OrderResponsePtr(r);
  }
  Result<OrderResponsePtr> CancelOrder(const Symbol&, const std::string&,
                                       const std::string&) override {
    return Order();
  }
  Result<OrderResponsePtr> QueryOrder(const Symbol&, const std::string&, const std::string&,
                                      bool) override {
    return Order();
  }
  Result<std::vector<OrderResponsePtr>> ListOrder(const Symbol&, bool, int) override {
    ++calls;
    if (fail) return fail;
    return std::vector<OrderResponsePtr>{};
  }
  Error ClearOrder(const Symbol&) override { return Call(); }
  Result<std::vector<TransferPtr>> ListTransfer(const std::string&, Time, Time) override {
    ++calls;
    if (fail) return fail;
    return std::vector<TransferPtr>{};
  }
  Result<Withdrawal> Withdraw(const std::string&, const Decimal&, const std::string&,
                              const std::string&, const std::string&, const std::string&,
                              const std::string&) override {
    ++calls;
    if (fail) return fail;
    return Withdrawal{"tx1", ValueMap()};
  }

  void AddWalletMonitor(WalletMonitorPtr m) override {
    std::lock_guard<std::mutex> lock(lock_);
    monitors_.push_back(std::move(m));
  }
  void RemoveWalletMonitor(WalletMonitorPtr m) override {
    std::lock_guard<std::mutex> lock(lock_);
    monitors_.erase(std::remove(monitors_.begin(), monitors_.end(), m), monitors_.end());
  }
  size_t Monitors() {
    std::lock_guard<std::mutex> lock(lock_);
    return monitors_.size();
  }
  // Calls every monitor outside the lock, as the account-stream thread does.
  void Tell(const std::function<void(WalletMonitor&)>& call) {
    std::vector<WalletMonitorPtr> list;
    {
      std::lock_guard<std::mutex> lock(lock_);
      list = monitors_;
    }
    for (const auto& m : list) call(*m);
  }

 private:
  Error Call() {
    ++calls;
    return fail;
  }
  Result<OrderResponsePtr> Order() {
    ++calls;
    if (fail) return fail;
    return OrderResponsePtr(std::make_shared<OrderResponse>());
  }

  std::mutex lock_;  // guards monitors_
  std::vector<WalletMonitorPtr> monitors_;
};

class WalletServiceTest : public ::testing::Test {
 protected:
  WalletServiceTest() {
    factory.AddCreator("fk-sp", [this](const Owner& owner) -> Result<std::shared_ptr<Wallet>> {
      auto w = std::make_shared<FakeWallet>();
      w->owner = owner;
      std::lock_guard<std::mutex> guard(created_lock);
      w->start_error = start_error;
      w->on_start = on_start;
      created.push_back(w);
      return std::shared_ptr<Wallet>(w);
    });
  }

  // A new wallet object; its id, or the failure text.
  std::string New(const std::string& type, const std::string& apikey) {
    pb::NewWalletArg arg;
    arg.set_type(type);
    arg.set_apikey(apikey);
    arg.set_apisec("SEC-" + apikey);
    arg.set_apipass("PASS-" + apikey);
    arg.set_prikey("PRI-" + apikey);
    arg.set_userid("u1");
    grpc::ClientContext context;
    pb::Object reply;
    grpc::Status status = stub->NewWallet(&context, arg, &reply);
    return status.ok() ? reply.objectid() : status.error_message();
  }

  WalletFactory factory;
  std::mutex created_lock;  // guards the three below: NewWallet calls may run at once
  std::vector<std::shared_ptr<FakeWallet>> created;
  Error start_error;
  std::function<void()> on_start;
  WalletImpl service{&factory};
  TestServer server{&service};
  std::unique_ptr<pb::Wallet::Stub> stub = pb::Wallet::NewStub(server.channel());
};

TEST_F(WalletServiceTest, NewWalletNumbersDeduplicatesAndMasks) {
  ErrorLines lines;
  EXPECT_EQ(New("fk-sp", "k1"), "wallet_1");
  EXPECT_EQ(New("fk-sp", "k1"), "wallet_1");  // nothing created or started again
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]->owner, (Owner{0, 0, "fk-sp"}));
  EXPECT_EQ(created[0]->started_with.String(),
            R"({"wallet":{"enabled":1,"apikey":"k1","apisec":"SEC-k1","apipass":"PASS-k1",)"
            R"("prikey":"PRI-k1","pubkey":"","userid":"u1","appid":""}})");

  // An unknown key uses up a number.
  EXPECT_EQ(New("xx-sp", "k1"), "NewWallet Fail:wallet xx-sp is not supported");
  EXPECT_EQ(New("fk-sp", "k2"), "wallet_3");

  // A failed start leaves no object and no key behind, only the number.
  start_error = Errorf("login refused");
  EXPECT_EQ(New("fk-sp", "k3"), "NewWallet Fail:login refused");
  start_error = {};
  EXPECT_EQ(New("fk-sp", "k3"), "wallet_5");

  std::vector<std::string> got = lines.Get();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(
      got[0],
      R"(NewWallet create wallet by {"type":"xx-sp","apikey":"k1","apisec":"******",)"
      R"("apipass":"******","prikey":"******","userid":"u1"} fail with wallet xx-sp is not supported)");
  EXPECT_EQ(got[1],
            R"(NewWallet start wallet by {"wallet":{"enabled":1,"apikey":"k3","apisec":"******",)"
            R"("apipass":"******","prikey":"******","pubkey":"","userid":"u1","appid":""}})"
            R"( fail with login refused)");
}

// A wallet whose exchange hangs in its start holds up neither other wallets
// nor a second NewWallet of other credentials.
TEST_F(WalletServiceTest, AHangingStartBlocksNoOtherWallet) {
  EXPECT_EQ(New("fk-sp", "k1"), "wallet_1");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hanging{false};
  {
    std::lock_guard<std::mutex> guard(created_lock);
    on_start = [&, released] {
      hanging = true;
      released.wait();
    };
  }
  std::string slow_id;
  std::thread slow([&] { slow_id = New("fk-sp", "slow"); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!hanging && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(hanging);
  {
    std::lock_guard<std::mutex> guard(created_lock);
    on_start = nullptr;
  }
  EXPECT_EQ(New("fk-sp", "k3"), "wallet_3");
  pb::ListBalanceArg arg;
  arg.mutable_wallet()->set_objectid("wallet_1");
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  pb::BalanceMap reply;
  EXPECT_TRUE(stub->ListBalance(&context, arg, &reply).ok());
  release.set_value();
  slow.join();
  EXPECT_EQ(slow_id, "wallet_2");
  EXPECT_EQ(New("fk-sp", "slow"), "wallet_2");
}

// One rpc on a wallet object, for the tables below.
struct Rpc {
  const char* name;
  std::function<grpc::Status(pb::Wallet::Stub&, const pb::Object*)> call;
  const char* log;  // "" when the failure is not logged
};

template <class Arg, class Reply>
std::function<grpc::Status(pb::Wallet::Stub&, const pb::Object*)> Call(
    grpc::Status (pb::Wallet::Stub::*method)(grpc::ClientContext*, const Arg&, Reply*),
    Arg arg = {}) {
  return [method, arg](pb::Wallet::Stub& stub, const pb::Object* wallet) {
    Arg a = arg;
    if (wallet) *a.mutable_wallet() = *wallet;
    grpc::ClientContext context;
    Reply reply;
    return (stub.*method)(&context, a, &reply);
  };
}

std::vector<Rpc> AllRpcs() {
  using S = pb::Wallet::Stub;
  pb::WithdrawArg withdraw;
  withdraw.set_amount("1");
  withdraw.set_password("PW");
  pb::OrderRequest order;
  order.set_invest("0");
  order.set_quantity("1");
  order.set_price("2");
  return {
      {"LoadAccountInfo", Call(&S::LoadAccountInfo), "LoadAccountInfo load acccount info by "},
      {"ListBalance", Call(&S::ListBalance), "ListBalance list balance by "},
      {"LoadBalance", Call(&S::LoadBalance), nullptr},
      {"ClearBalance", Call(&S::ClearBalance), "ClearBalance clear balance by "},
      {"ListHolding", Call(&S::ListHolding), "ListHolding list holding by "},
      {"LoadHolding", Call(&S::LoadHolding), nullptr},
      {"ClearHolding", Call(&S::ClearHolding), "ClearHolding clear holding by "},
      {"Withdraw", Call(&S::Withdraw, withdraw), ""},
      {"ListTransfer", Call(&S::ListTransfer), "ListTransfer list transfer by "},
      {"PlaceOrder", Call(&S::PlaceOrder, order), "PlaceOrder place order by "},
      {"CancelOrder", Call(&S::CancelOrder), "CancelOrder cancel order by "},
      {"QueryOrder", Call(&S::QueryOrder), "QueryOrder query order by "},
      {"ListOrder", Call(&S::ListOrder), "ListOrder list order by "},
  };
}

TEST_F(WalletServiceTest, UnknownObjectsAreInvalid) {
  ASSERT_EQ(New("fk-sp", "k1"), "wallet_1");
  ErrorLines lines;
  pb::Object unknown;
  unknown.set_objectid("wallet_99");
  for (const Rpc& rpc : AllRpcs()) {
    SCOPED_TRACE(rpc.name);
    for (const pb::Object* wallet :
         {static_cast<const pb::Object*>(nullptr), static_cast<const pb::Object*>(&unknown)}) {
      grpc::Status status = rpc.call(*stub, wallet);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(status.error_message(), "object is invalid");
    }
  }
  EXPECT_TRUE(lines.Get().empty());
  EXPECT_EQ(created[0]->calls, 0);
}

TEST_F(WalletServiceTest, WalletFailuresBecomeUnknownWithTheirTextAndLogLine) {
  ASSERT_EQ(New("fk-sp", "k1"), "wallet_1");
  created[0]->fail = Errorf("boom");
  pb::Object wallet;
  wallet.set_objectid("wallet_1");
  for (const Rpc& rpc : AllRpcs()) {
    SCOPED_TRACE(rpc.name);
    ErrorLines lines;
    grpc::Status status = rpc.call(*stub, &wallet);
    if (rpc.log == nullptr) {  // never fails: an empty answer
      EXPECT_TRUE(status.ok());
      continue;
    }
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), std::string(rpc.name) + " Fail:boom");
    std::vector<std::string> got = lines.Get();
    if (*rpc.log == '\0') {
      EXPECT_TRUE(got.empty()) << ::testing::PrintToString(got);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind(rpc.log, 0), 0u) << got[0];
    // The request as JSON; PlaceOrder logs the converted order instead.
    const char* request = rpc.name == std::string("PlaceOrder")
                              ? R"("client_order_id":")"
                              : R"({"wallet":{"objectID":"wallet_1"})";
    EXPECT_NE(got[0].find(request), std::string::npos) << got[0];
    EXPECT_TRUE(got[0].ends_with(" fail with boom")) << got[0];
  }
}

TEST_F(WalletServiceTest, PlaceOrderParseFailuresReachNoWallet) {
  ASSERT_EQ(New("fk-sp", "k1"), "wallet_1");
  struct Case {
    const char* invest;
    const char* quantity;
    const char* price;
    const char* options;
    const char* text;
  } cases[] = {
      {"0", "1", "", "", "PlaceOrder Fail:parse price fail with can't convert  to decimal"},
      {"", "1", "2", "", "PlaceOrder Fail:parse invest fail with can't convert  to decimal"},
      {"0", "1e", "2", "",
       "PlaceOrder Fail:parse quantity fail with can't convert 1e to decimal: "
       "exponent is not numeric"},
      {"0", "1", "2", "[]", "PlaceOrder Fail:parse options fail with "},
  };
  ErrorLines lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    pb::OrderRequest order;
    order.mutable_wallet()->set_objectid("wallet_1");
    order.set_invest(c.invest);
    order.set_quantity(c.quantity);
    order.set_price(c.price);
    order.set_options(c.options);
    grpc::ClientContext context;
    pb::OrderResponse reply;
    grpc::Status status = stub->PlaceOrder(&context, order, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message().rfind(c.text, 0), 0u) << status.error_message();
  }
  {
    pb::WithdrawArg arg;
    arg.mutable_wallet()->set_objectid("wallet_1");
    arg.set_amount("1.2.3");
    grpc::ClientContext context;
    pb::Tx reply;
    grpc::Status status = stub->Withdraw(&context, arg, &reply);
    EXPECT_EQ(status.error_message(),
              "Withdraw Fail:parse amount fail with can't convert 1.2.3 to decimal: too many .s");
  }
  EXPECT_EQ(created[0]->calls, 0);
  EXPECT_TRUE(lines.Get().empty());
}

// Holds every PlaceOrder call after its request arrived until the caller's
// deadline has passed: a call that waited in the server too long.
class HoldPastDeadline : public grpc::experimental::Interceptor {
 public:
  explicit HoldPastDeadline(grpc::experimental::ServerRpcInfo* info) : info_(info) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (std::string_view(info_->method()).ends_with("/PlaceOrder") &&
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      std::this_thread::sleep_until(info_->server_context()->deadline() +
                                    std::chrono::milliseconds(50));
    }
    methods->Proceed();
  }

 private:
  grpc::experimental::ServerRpcInfo* info_;
};

class HoldPastDeadlineFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new HoldPastDeadline(info);
  }
};

TEST(WalletServiceDeadline, AnOrderWhoseCallerGaveUpIsNeverSent) {
  WalletFactory factory;
  std::shared_ptr<FakeWallet> wallet = std::make_shared<FakeWallet>();
  factory.AddCreator("fk-sp", [wallet](const Owner& owner) -> Result<std::shared_ptr<Wallet>> {
    wallet->owner = owner;
    return std::shared_ptr<Wallet>(wallet);
  });
  WalletImpl service{&factory};
  TestServer::Interceptors interceptors;
  interceptors.push_back(std::make_unique<HoldPastDeadlineFactory>());
  TestServer server{&service, std::move(interceptors)};
  auto stub = pb::Wallet::NewStub(server.channel());
  pb::NewWalletArg arg;
  arg.set_type("fk-sp");
  arg.set_apikey("k1");
  pb::Object created;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(stub->NewWallet(&context, arg, &created).ok());
  }
  pb::OrderRequest order;
  *order.mutable_wallet() = created;
  order.set_symbol("fk-sp.BTCUSDT");
  order.set_invest("0");
  order.set_quantity("1");
  order.set_price("2.5");
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  pb::OrderResponse reply;
  EXPECT_EQ(stub->PlaceOrder(&context, order, &reply).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  server.Shutdown();  // the held call has ended, one way or the other
  EXPECT_FALSE(wallet->placed);
}

TEST_F(WalletServiceTest, AnswersAreConverted) {
  ASSERT_EQ(New("fk-sp", "k1"), "wallet_1");
  pb::Object wallet;
  wallet.set_objectid("wallet_1");
  {
    pb::OrderRequest order;
    *order.mutable_wallet() = wallet;
    order.set_symbol("fk-sp.BTCUSDT");
    order.set_invest("0");
    order.set_quantity("1");
    order.set_price("2.50");
    grpc::ClientContext context;
    pb::OrderResponse reply;
    ASSERT_TRUE(stub->PlaceOrder(&context, order, &reply).ok());
    ASSERT_TRUE(created[0]->placed);
    EXPECT_EQ(reply.clientorderid(), created[0]->placed->ClientOrderID);  // the id filled in
    EXPECT_EQ(reply.clientorderid().size(), 15u);
    EXPECT_EQ(reply.price(), "2.5");
    EXPECT_EQ(reply.symbol(), "fk-sp.BTCUSDT");
  }
  {
    pb::ListHoldingArg arg;
    *arg.mutable_wallet() = wallet;
    grpc::ClientContext context;
    pb::HoldingMap reply;
    ASSERT_TRUE(stub->ListHolding(&context, arg, &reply).ok());
    ASSERT_EQ(reply.holdings().count("LONG.fk-uc.BTCUSDT"), 1u);
    EXPECT_EQ(reply.holdings().at("LONG.fk-uc.BTCUSDT").symbol(), "fk-uc.BTCUSDT");
  }
  {
    pb::LoadAccountInfoArg arg;
    *arg.mutable_wallet() = wallet;
    grpc::ClientContext context;
    pb::AccountInfo reply;
    ASSERT_TRUE(stub->LoadAccountInfo(&context, arg, &reply).ok());
    EXPECT_EQ(reply.info(), R"({"uid":7})");
  }
}

TEST_F(WalletServiceTest, MonitorStreamsCarryWalletEventsUntilCancelled) {
  ASSERT_EQ(New("fk-sp", "k1"), "wallet_1");
  FakeWallet& fake = *created[0];
  pb::MonitorArg arg;
  arg.mutable_wallet()->set_objectid("wallet_1");
  auto open = [&](grpc::ClientContext* c) { return stub->Monitor(c, arg); };
  auto a = std::make_unique<StreamReader<pb::WalletEvent>>(open);
  StreamReader<pb::WalletEvent> b(open);
  ASSERT_TRUE(WaitUntil([&] { return fake.Monitors() == 2; }));

  fake.Tell([](WalletMonitor& m) { m.OnConn("conn_ready", "account"); });
  fake.Tell([](WalletMonitor& m) { m.OnOrder("order_new", "c1", "o1"); });
  fake.Tell([](WalletMonitor& m) { m.OnBalance("balance_updated", "BTC"); });
  fake.Tell(
      [](WalletMonitor& m) { m.OnHolding("holding_updated", "LONG", Symbol("fk-uc", "BTCUSDT")); });
  ASSERT_TRUE(WaitUntil([&] { return a->Count() == 3 && b.Count() == 3; }));
  auto items = b.Items();
  EXPECT_EQ(items[0].wallet().objectid(), "wallet_1");
  EXPECT_EQ(items[0].event(), "order_new");
  EXPECT_EQ(items[0].clientorderid(), "c1");
  EXPECT_EQ(items[0].orderid(), "o1");
  EXPECT_EQ(items[0].asset(), "");
  EXPECT_EQ(items[1].event(), "balance_updated");
  EXPECT_EQ(items[1].asset(), "BTC");
  EXPECT_EQ(items[2].position(), "LONG");
  EXPECT_EQ(items[2].symbol(), "fk-uc.BTCUSDT");

  a->Cancel();
  ASSERT_TRUE(WaitUntil([&] { return fake.Monitors() == 1 && a->Ended(); }));
  a.reset();
  b.Cancel();
  ASSERT_TRUE(WaitUntil([&] { return fake.Monitors() == 0 && b.Ended(); }));

  arg.mutable_wallet()->set_objectid("wallet_99");
  StreamReader<pb::WalletEvent> invalid(open);
  ASSERT_TRUE(WaitUntil([&] { return invalid.Ended(); }));
  EXPECT_EQ(invalid.Status().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(invalid.Status().error_message(), "object is invalid");
}

// A worker that stops reading its wallet stream: the connector never waits,
// and once the stream's queue overflows the monitor is gone at once, a
// warning names the wallet and the stream ends with RESOURCE_EXHAUSTED after
// the events gRPC had taken, in order.
TEST(WalletStreamTest, AnOverflowEndsTheStreamAndSaysEventsWereLost) {
  LogLines warnings(Warnf);
  WalletFactory factory;
  auto fake = std::make_shared<FakeWallet>();
  factory.AddCreator("fk-sp", [&](const Owner&) -> Result<std::shared_ptr<Wallet>> {
    return std::shared_ptr<Wallet>(fake);
  });
  WalletImpl service(&factory, 64);
  TestServer server(&service);
  auto stub = pb::Wallet::NewStub(server.channel());
  {
    pb::NewWalletArg arg;
    arg.set_type("fk-sp");
    grpc::ClientContext context;
    pb::Object reply;
    ASSERT_TRUE(stub->NewWallet(&context, arg, &reply).ok());
  }
  auto slow_stub = pb::Wallet::NewStub(server.SlowChannel());
  pb::MonitorArg arg;
  arg.mutable_wallet()->set_objectid("wallet_1");
  PausedReader<pb::WalletEvent> slow(
      [&](grpc::ClientContext* c) { return slow_stub->Monitor(c, arg); });
  ASSERT_TRUE(WaitUntil([&] { return fake->Monitors() == 1; }));

  int told = 0;
  while (fake->Monitors() > 0 && told < 100000) {
    std::string id = std::to_string(told++);
    fake->Tell([&](WalletMonitor& m) { m.OnOrder("order_new", id, id); });
  }
  ASSERT_EQ(fake->Monitors(), 0u);

  slow.Resume();
  ASSERT_TRUE(slow.WaitEnded());
  EXPECT_EQ(slow.Status().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(slow.Status().error_message(),
            "Monitor Fail:wallet events were lost: more than 64 events waited for this client; "
            "re-read the orders and balances (ListOrder, ListBalance, ListHolding)");
  // What gRPC took before the overflow arrives, in order; the waiting
  // events went with the stream.
  auto got = slow.Items();
  ASSERT_GE(got.size(), 1u);
  EXPECT_LT(got.size(), size_t(told));
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].clientorderid(), std::to_string(i));
  ASSERT_EQ(warnings.Get().size(), 1u);
  EXPECT_TRUE(warnings.Get()[0].starts_with("WalletImpl Monitor stream of ipv"));
  EXPECT_TRUE(warnings.Get()[0].ends_with(
      " for wallet_1 overflowed, events were lost: the stream is ended"));
}

}  // namespace
}  // namespace exchange::proto
