// What the HTTP client does when a request may have reached the exchange:
// never a second POST, an unknown outcome told as such, deadlines on every
// step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "exchange/net/dialer.h"
#include "exchange/net/http.h"
#include "testkit/server.h"

namespace exchange {
namespace {

using namespace std::chrono_literals;

class HttpOutcomeTest : public ::testing::Test {
 protected:
  HttpOutcomeTest() {
    ex_.Handle("GET", "/ok", testkit::Json({{"ok", true}}));
    // Reads the request, "executes" it, and closes the connection unanswered.
    ex_.Handle("*", "/executed-then-dropped", [this](const testkit::Request&) {
      ++executed_;
      testkit::Reply reply;
      reply.drop = true;
      return reply;
    });
    ex_.Handle("POST", "/executed-then-502", [this](const testkit::Request&) {
      ++executed_;
      testkit::Reply reply;
      reply.status = 502;
      reply.body = "Bad Gateway";
      return reply;
    });
  }

  // A kept-alive connection in the pool, as after any earlier call.
  void WarmPool() { ASSERT_TRUE(client_.GetBytes({}, "%v/ok", ex_.Url()).ok()); }

  testkit::FakeServer ex_;
  HttpClient client_;
  std::atomic<int> executed_{0};
};

TEST_F(HttpOutcomeTest, APostThatMayHaveExecutedIsNeverSentAgain) {
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    executed_ = 0;
    WarmPool();
    auto sent = client_.Do(method, ex_.Url() + "/executed-then-dropped", {}, "a=1");
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.err().Is(ErrOutcomeUnknown)) << sent.err().Message();
    EXPECT_NE(sent.err().Message().find("outcome unknown"), std::string::npos);
    EXPECT_EQ(executed_, 1);
  }
  // A GET is safe to repeat: it goes once more over a fresh connection.
  executed_ = 0;
  WarmPool();
  auto got = client_.Do("GET", ex_.Url() + "/executed-then-dropped", {}, "");
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(got.err().Is(ErrOutcomeUnknown));
  EXPECT_EQ(executed_, 2);
}

TEST_F(HttpOutcomeTest, AServerErrorToAPostIsAnUnknownOutcomeWithItsBody) {
  auto sent = client_.Do("POST", ex_.Url() + "/executed-then-502", {}, "a=1");
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.err().Is(ErrOutcomeUnknown));
  EXPECT_EQ(sent.err().Message(), "status code is 502");
  EXPECT_EQ(sent.value(), "Bad Gateway");
}

TEST_F(HttpOutcomeTest, AnIdleConnectionTheServerClosedIsNotUsedForAPost) {
  std::atomic<int> posts{0};
  ex_.Handle("POST", "/order", [&](const testkit::Request&) {
    ++posts;
    testkit::Reply reply;
    reply.body = R"({"id":1})";
    return reply;
  });
  WarmPool();
  int before = ex_.Connections();
  ex_.DropAll();
  // The server closes asynchronously: a POST sent before the close reaches
  // the client meets a live-looking connection and is, rightly, an unknown
  // outcome. Once the close has arrived, the pooled connection is passed
  // over and the POST goes out once, on a fresh connection.
  int attempts = 0;
  ASSERT_TRUE(testkit::WaitFor([&] {
    ++attempts;
    auto sent = client_.Do("POST", ex_.Url() + "/order", {}, "a=1");
    if (!sent.ok()) {
      EXPECT_TRUE(sent.err().Is(ErrOutcomeUnknown)) << sent.err().Message();
    }
    return sent.ok() && ex_.Connections() > before;
  }));
  EXPECT_LE(posts.load(), attempts);  // never a second copy of one POST
}

TEST_F(HttpOutcomeTest, DeadlinesEndHungCallsAndSayWhere) {
  client_.Timeout = 200ms;
  testkit::FakeServer hung;
  hung.Hang(true);
  struct Case {
    const char* method;
    bool unknown;
  };
  for (Case c : {Case{"GET", false}, Case{"POST", true}}) {
    SCOPED_TRACE(c.method);
    auto start = std::chrono::steady_clock::now();
    auto sent = client_.Do(c.method, hung.Url() + "/x", {}, "a=1");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(sent.ok());
    EXPECT_NE(sent.err().Message().find("deadline 200ms exceeded"), std::string::npos)
        << sent.err().Message();
    EXPECT_EQ(sent.err().Is(ErrOutcomeUnknown), c.unknown) << sent.err().Message();
    EXPECT_LT(took, 5s);
  }

  // A SOCKS5 proxy that accepts and never answers holds the dial, not the caller.
  NetDialer through_silent_proxy;
  through_silent_proxy.Proxy =
      std::make_shared<Socks5Dialer>(hung.Address(), std::make_shared<DirectDialer>());
  HttpClient proxied(&through_silent_proxy);
  proxied.Timeout = 200ms;
  auto sent = proxied.Do("POST", ex_.Url() + "/executed-then-502", {}, "a=1");
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.err().Message().find("deadline 200ms exceeded before the request was sent"),
            std::string::npos)
      << sent.err().Message();
  EXPECT_FALSE(sent.err().Is(ErrOutcomeUnknown));
  EXPECT_EQ(executed_, 0);
}

}  // namespace
}  // namespace exchange
