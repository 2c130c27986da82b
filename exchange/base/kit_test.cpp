// The connector kit: REST calls with their signer, reply checks and masked
// lines; retry pauses; the acknowledgement waiter; the periodic task;
// registration from a table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "exchange/base/ack_waiter.h"
#include "exchange/base/backoff.h"
#include "exchange/base/periodic_task.h"
#include "exchange/base/registration.h"
#include "exchange/base/rest_call.h"
#include "exchange/model/errors.h"
#include "exchange/net/http.h"
#include "testkit/log_capture.h"
#include "testkit/server.h"

namespace exchange::base {
namespace {

using namespace std::chrono_literals;

// Puts the key in a header and a signature over the query into "sig".
class TestSigner : public Signer {
 public:
  Error Sign(RestRequest& request) override {
    request.params["sig"] = "SIGNATURE-" + request.path;
    request.header["X-KEY"] = "KEY-0123456789";
    request.query = EncodeForm(request.params);
    return {};
  }
  std::vector<std::string> SecretHeaders() const override { return {"X-KEY"}; }
  std::vector<std::string> SecretParams() const override { return {"sig"}; }
};

class RestCallerTest : public ::testing::Test {
 protected:
  RestCallerTest()
      : base_(exchange::Owner{1, 2, "kit"}),
        url_(server_.Url()),
        rest_(base_, &url_, std::make_shared<TestSigner>(),
              [](const Json& doc, std::string_view text) -> Error {
                if (doc.is_object() && doc.value("code", "0") != "0")
                  return Error::New(std::string(text));
                return {};
              }) {}

  testkit::FakeServer server_;
  Base base_;
  std::string url_;
  RestCaller rest_;
  testkit::LogCapture log_;
};

TEST_F(RestCallerTest, SignsSendsAndLogsSuccessWithSecretsMasked) {
  server_.Handle("POST", "/order", testkit::Json({{"code", "0"}, {"id", 7}}));
  auto reply = rest_.Call({.request = {.method = "POST", .path = "/order", .params = {{"a", "1"}}},
                           .success_line = "Kit(%v) place success with\n header:%v\n request:%v\n"
                                           " arg:%v,%v\n response:%v",
                           .texts = {{"arg", {"x", "y"}}}});
  ASSERT_TRUE(reply.ok()) << reply.err().Message();
  EXPECT_EQ(reply->doc["id"], 7);
  auto sent = server_.Requests().at(0);
  EXPECT_EQ(sent.Header("X-KEY"), "KEY-0123456789");
  EXPECT_EQ(sent.query, "a=1&sig=SIGNATURE-%2Forder");
  ASSERT_TRUE(log_.Wait("place success"));
  EXPECT_EQ(
      log_.Lines().back(),
      "INFO Kit(" + base_.String() +
          ") place success with\n header:{\"X-KEY\":\"******\"}\n request:/order?a=1&sig=******\n"
          " arg:x,y\n response:{\"code\":\"0\",\"id\":7}");
}

TEST_F(RestCallerTest, FailuresKeepTheReplyAndLogTheirLine) {
  const char* line = "Kit(%v) list fail with %v\n header:%v\n body:%v\n response:%v";
  struct Case {
    const char* name;
    testkit::HttpHandler answer;
    const char* error;  // a part of the error text
  };
  const Case cases[] = {
      {"status", testkit::Json({{"code", -1}, {"msg", "bad"}}, 400), "status code is 400"},
      {"exchange code", testkit::Json({{"code", "51000"}}), R"({"code":"51000"})"},
      {"not json", testkit::Text("<html>", 200, "text/html"), "json: cannot decode reply <html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    server_.Handle("GET", "/list", c.answer);
    auto reply = rest_.Call({.request = {.path = "/list"}, .fail_line = line});
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.err().Message().find(c.error), std::string::npos) << reply.err().Message();
    EXPECT_FALSE(reply->text.empty());
    ASSERT_EQ(log_.Count("list fail with"), 1);
    std::string logged = log_.Lines().back();
    EXPECT_NE(
        logged.find("\n header:{\"X-KEY\":\"******\"}\n body:sig=******\n response:" + reply->text),
        std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("SIGNATURE"), std::string::npos) << logged;
  }
}

TEST_F(RestCallerTest, ErrorsQuotingTheAddressHideTheSignature) {
  server_.Refuse(true);
  auto reply = rest_.Call({.request = {.path = "/list"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.err().Message().find("/list?sig=******"), std::string::npos)
      << reply.err().Message();

  // A masked error is still the shared error it was.
  server_.Refuse(false);
  server_.Handle("POST", "/order", [](const testkit::Request&) {
    testkit::Reply reply;
    reply.drop = true;
    return reply;
  });
  auto order = rest_.Call({.request = {.method = "POST", .path = "/order"}});
  EXPECT_TRUE(order.err().Is(ErrOutcomeUnknown)) << order.err().Message();
  EXPECT_NE(order.err().Message().find("sig=******"), std::string::npos) << order.err().Message();
}

TEST_F(RestCallerTest, SharedErrorsKeepTheirIdentity) {
  class Failing : public Signer {
    Error Sign(RestRequest&) override { return ErrNotSupported; }
  };
  RestCaller rest(base_, &url_, std::make_shared<Failing>(), nullptr);
  EXPECT_TRUE(rest.Call({.request = {.path = "/x"}}).err().Is(ErrNotSupported));
}

TEST(Backoff, DoublesUpToTheBoundWithJitter) {
  using std::chrono::milliseconds;
  struct Case {
    int failures;
    milliseconds full;  // before the jitter takes up to half of it
  } cases[] = {{1, milliseconds(100)},
               {2, milliseconds(200)},
               {4, milliseconds(800)},
               {5, milliseconds(1000)},
               {1000, milliseconds(1000)}};
  for (const Case& c : cases) {
    for (int i = 0; i < 20; ++i) {
      auto pause = Backoff(c.failures, milliseconds(100), milliseconds(1000));
      EXPECT_GE(pause, c.full / 2) << c.failures;
      EXPECT_LE(pause, c.full) << c.failures;
    }
  }
}

TEST(AckWaiter, MatchesIdsAndDropsTheOldest) {
  AckWaiter acks(2);
  std::thread later([&] { acks.Ack(3); });
  EXPECT_TRUE(acks.Wait(3, 5s));
  later.join();
  EXPECT_FALSE(acks.Wait(3, 1ms));  // taken by the first wait

  acks.Ack(4);
  acks.Ack(5);
  acks.Ack(6);  // 4 is dropped: the capacity is 2
  EXPECT_FALSE(acks.Wait(4, 1ms));
  EXPECT_TRUE(acks.Wait(6, 1ms));
  EXPECT_TRUE(acks.Wait(5, 1ms));  // a concurrent command's wait keeps its own
}

TEST(PeriodicTask, RunsRoundsUntilStoppedAndEndsPausesAtOnce) {
  testkit::LogCapture log;
  PeriodicTask task;
  std::atomic<int> rounds{0};
  task.Start(
      1ms,
      [&] {
        if (++rounds == 2) throw std::runtime_error("a bad round");
      },
      "test");
  ASSERT_TRUE(log.Wait("test task round is panic by a bad round"));
  auto start = std::chrono::steady_clock::now();
  int seen = rounds;
  while (rounds < seen + 2 && std::chrono::steady_clock::now() - start < 5s)
    std::this_thread::yield();
  EXPECT_GE(rounds, seen + 2);  // rounds go on after one throws

  std::thread stopper([&] { task.Stop(); });
  stopper.join();
  EXPECT_FALSE(task.Pause(1h));  // stopped: returns at once
  task.Arm();
  EXPECT_TRUE(task.Pause(1ms));
}

struct KitConf {
  std::string BaseURL;
  std::string Path;
};
KitConf kKitConf{"https://kit.example", "/p"};

class KitConnector : public Connector {
 public:
  KitConnector(const exchange::Owner& owner, const KitConf& conf)
      : Connector(NewBase(owner)), Conf(conf) {}
  Error Start(const ValueMap&) override { return {}; }
  Error Stop(const ValueMap&) override { return {}; }
  Error Wait(const ValueMap&) override { return {}; }
  KitConf Conf;
};

const ConnectorTable<KitConf> kKitTable({{"BaseURL", &KitConf::BaseURL}, {"Path", &KitConf::Path}},
                                        {{"kt-sp", &kKitConf, Make<KitConnector, KitConf>}});

TEST(ConnectorTable, RegistersKeysAndFieldsAndCopiesTheOverriddenRecord) {
  ASSERT_FALSE(Endpoints().Apply(R"({"kt-sp": {"BaseURL": "http://127.0.0.1:1"}})"));
  EXPECT_TRUE(Endpoints().Apply(R"({"kt-sp": {"Nope": "x"}})"));
  auto market = Markets.Create("kt-sp", exchange::Owner{0, 0, "m"});
  ASSERT_TRUE(market.ok()) << market.err().Message();
  auto* kit = dynamic_cast<KitConnector*>(market->get());
  ASSERT_NE(kit, nullptr);
  EXPECT_EQ(kit->Conf.BaseURL, "http://127.0.0.1:1");
  EXPECT_EQ(kit->Conf.Path, "/p");
  auto wallet = Wallets.Create("kt-sp", exchange::Owner{0, 0, "w"});
  ASSERT_TRUE(wallet.ok());
  EXPECT_NE(dynamic_cast<KitConnector*>(wallet->get()), nullptr);
}

}  // namespace
}  // namespace exchange::base
