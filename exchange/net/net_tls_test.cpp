// TLS and proxy tests of the network layer: wss and https against fakes with
// certificates made at test time, and both through a real SOCKS5 server.
#include <gtest/gtest.h>

#include "exchange/net/dialer.h"
#include "exchange/net/http.h"
#include "exchange/net/ws.h"
#include "testkit/log_capture.h"
#include "testkit/server.h"
#include "testkit/socks.h"

namespace exchange {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override { testkit::TrustTestCA(); }

  // A keeper that records what it receives.
  std::shared_ptr<WsKeepper> Keeper(const std::string& url) {
    auto k = NewWsKeeper(std::make_shared<StrURI>(url), JsonType(), nullptr,
                         std::make_shared<WsMessageF>([this](std::string_view raw, WsValue&) {
                           std::lock_guard<std::mutex> guard(lock_);
                           got_.emplace_back(raw);
                           return Error();
                         }));
    k->ConnDelay = 50ms;
    return k;
  }
  bool WaitGot(size_t n) {
    return testkit::WaitFor([&] {
      std::lock_guard<std::mutex> guard(lock_);
      return got_.size() >= n;
    });
  }

  testkit::LogCapture log_;
  std::mutex lock_;  // guards got_
  std::vector<std::string> got_;
};

TEST_F(TlsTest, TrustedCertificateWorksForWssAndHttps) {
  testkit::FakeServer ex(testkit::WithTls());
  ex.Handle("GET", "/api/v3/ping", testkit::Json(json::object()));
  auto& ws = ex.Ws("/ws");
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string url = "wss://" + host + ":" + std::to_string(ex.Port()) + "/ws";
    auto k = Keeper(url);
    k->Start();
    ASSERT_TRUE(ws.WaitOpen(1));
    EXPECT_EQ(ws.Handshakes().back().Header("Origin"),
              "https://" + host + ":" + std::to_string(ex.Port()));
    // Decrypted bytes are read ahead: a burst with a frame larger than the
    // read-ahead buffer arrives whole and in order.
    const size_t before = got_.size();
    std::string big = R"({"e":")" + std::string(100 * 1024, 'x') + R"("})";
    for (int i = 0; i < 50; ++i) ws.Push(R"({"e":"trade","n":)" + std::to_string(i) + "}");
    ws.Push(big);
    ws.Push(R"({"e":"trade"})");
    ASSERT_TRUE(WaitGot(before + 52));
    {
      std::lock_guard<std::mutex> guard(lock_);
      EXPECT_EQ(got_[before + 49], R"({"e":"trade","n":49})");
      EXPECT_EQ(got_[before + 50], big);
      EXPECT_EQ(got_[before + 51], R"({"e":"trade"})");
    }
    k->Stop();
    ASSERT_TRUE(ws.WaitOpen(0));
  }
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    auto res = client.GetBytes({}, "https://localhost:%v/api/v3/ping", ex.Port());
    ASSERT_TRUE(res.ok()) << res.err().Message();
  }
  EXPECT_EQ(ex.Connections(), 3);  // two keepers, one kept-alive HTTP connection
}

TEST_F(TlsTest, UntrustedOrMisnamedCertificateIsRefused) {
  struct Case {
    const char* name;
    testkit::TlsIdentity identity;
  } cases[] = {
      {"untrusted CA", testkit::MakeTlsIdentity({"localhost", "127.0.0.1"}, false)},
      {"other host name", testkit::MakeTlsIdentity({"api.example.com"}, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeServer ex(testkit::WithTls(c.identity));
    ex.Handle("GET", "/x", testkit::Json(json::object()));
    auto& ws = ex.Ws("/ws");
    log_.Clear();
    auto k = Keeper(ex.WsUrl("/ws"));
    k->Start();
    EXPECT_TRUE(log_.Wait("ws runner is stopped by certificate verify failed", 2));
    EXPECT_EQ(ws.Accepted(), 0);
    k->Stop();
    HttpClient client;
    auto res = client.GetBytes({}, "%v/x", ex.Url());
    EXPECT_NE(res.err().Message().find("certificate verify failed"), std::string::npos)
        << res.err().Message();
    EXPECT_TRUE(ex.Requests().empty());
  }
}

TEST_F(TlsTest, SlowTlsHandshakeTimesOut) {
  testkit::FakeServer ex(testkit::WithTls());
  ex.Hang(true);
  auto k = Keeper(ex.WsUrl("/ws"));
  k->HandshakeTimeout = 100ms;
  k->Start();
  EXPECT_TRUE(log_.Wait("ws runner is stopped by timeout"));
  k->Stop();
}

TEST_F(TlsTest, WssAndHttpsThroughSocks5Proxy) {
  testkit::Socks5Proxy proxy;
  ASSERT_TRUE(proxy.Started()) << "microsocks is not installed";
  NetDialer dialer;
  dialer.Proxy = std::make_shared<Socks5Dialer>(proxy.Address(), dialer.Direct);

  testkit::FakeServer ex(testkit::WithTls());
  ex.Handle("GET", "/api/v3/time", testkit::Json({{"serverTime", 1}}));
  auto& ws = ex.Ws("/ws");
  // "localhost" is resolved by the proxy; the certificate is checked for it.
  auto k = Keeper("wss://localhost:" + std::to_string(ex.Port()) + "/ws");
  k->Dialer = &dialer;
  k->Subscribe("t", "sub");
  k->Start();
  ASSERT_TRUE(ws.WaitReceived(1));
  ws.Push("[1]");
  ASSERT_TRUE(WaitGot(1));
  k->Stop();

  HttpClient client(&dialer);
  auto res = client.GetBytes({}, "https://localhost:%v/api/v3/time", ex.Port());
  ASSERT_TRUE(res.ok()) << res.err().Message();

  // With the proxy gone nothing connects directly behind its back.
  int before = ex.Connections();
  NetDialer dead;
  dead.Proxy = std::make_shared<Socks5Dialer>("127.0.0.1:" + std::to_string(testkit::ClosedPort()),
                                              dead.Direct);
  HttpClient stranded(&dead);
  EXPECT_FALSE(stranded.GetBytes({}, "%v/api/v3/time", ex.Url()).ok());
  EXPECT_EQ(ex.Connections(), before);
}

}  // namespace
}  // namespace exchange
