// Tests of the base's HTTP client against the testkit's fake exchange.
#include "exchange/net/http.h"

#include <gtest/gtest.h>

#include "testkit/server.h"

namespace exchange {
namespace {

using nlohmann::json;

// Exercises the client end to end: each fixture test registers handlers on an in-process fake
// server, calls the client with that server's URL, then checks the returned body or error text,
// and in places what the server recorded. Two table tests cover the pure string helpers, which
// need no server. Request order matters in the first fixture test, because its later checks index
// the server's recorded requests by position. Connection counts show whether a call reused a
// pooled connection or dialled a new one.
struct ServerTime {
  int64_t serverTime = 0;
};
// Found by argument-dependent lookup when DecodeInto calls get_to, since ServerTime has no
// FromJSON. A missing key makes at() throw, which DecodeInto turns into an Error.
void from_json(const json& j, ServerTime& t) { j.at("serverTime").get_to(t.serverTime); }

// Letters after the first in a word are lowered as well, so "OK-ACCESS-KEY" gives "Ok-Access-Key".
// The empty word in "a--b" keeps both dashes.
TEST(CanonicalHeaderKey, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-mbx-apikey", "X-Mbx-Apikey"}, {"OK-ACCESS-KEY", "Ok-Access-Key"},
      {"content-type", "Content-Type"}, {"a--b", "A--B"},
      {"with space", "with space"},     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// Built afresh for each test, so request and connection counts start from nothing. client_ is
// declared last and therefore destroyed first, while the server still exists.
class HttpClientTest : public ::testing::Test {
 protected:
  testkit::FakeServer ex_;
  HttpClient client_;
};

TEST_F(HttpClientTest, OperationsAgainstTheExchange) {
  ex_.Handle("GET", "/api/v3/time", testkit::Json({{"serverTime", 1700000000123}}));
  // Echoes the parsed request under "echo", so one reply proves both that the body arrived as
  // valid JSON and that the answer was decoded.
  ex_.Handle("POST", "/api/v5/trade/order", [](const testkit::Request& r) {
    testkit::Reply reply;
    reply.body = json{{"code", "0"}, {"echo", json::parse(r.body)}}.dump();
    return reply;
  });
  // The wildcard method lets this one handler answer both the DELETE and the form POST below.
  ex_.Handle("*", "/order", testkit::Text("done", 200, "text/plain"));

  auto bytes = client_.GetBytes({{"x-mbx-apikey", "key"}, {"recvWindow", 5000}},
                                "%v/api/v3/time?symbol=%v", ex_.Url(), "BTCUSDT");
  ASSERT_TRUE(bytes.ok()) << bytes.err().Message();
  EXPECT_EQ(json::parse(*bytes)["serverTime"], 1700000000123);

  ServerTime t;
  ASSERT_TRUE(client_.GetJSON({}, t, "%v/api/v3/time", ex_.Url()).ok());
  EXPECT_EQ(t.serverTime, 1700000000123);

  json reply;
  auto posted = client_.PostJSON({{"OK-ACCESS-KEY", "k"}}, {{"instId", "BTC-USDT"}, {"sz", "0.01"}},
                                 reply, "%v/api/v5/trade/order", ex_.Url());
  ASSERT_TRUE(posted.ok()) << posted.err().Message();
  EXPECT_EQ(reply["echo"]["sz"], "0.01");

  auto deleted = client_.DoBytes("DELETE", {}, "orderId=1", "%v/order", ex_.Url());
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, "done");
  auto form = client_.PostBytes({{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1&b=2",
                                "%v/order", ex_.Url());
  ASSERT_TRUE(form.ok());

  auto reqs = ex_.Requests();
  // Must be an ASSERT: the checks below index up to reqs[4]. The order is GetBytes, GetJSON,
  // PostJSON, DELETE, form POST.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].Param("symbol"), "BTCUSDT");
  // Header names go out canonical, values as text.
  EXPECT_EQ(reqs[0].Header("X-Mbx-Apikey"), "key");
  EXPECT_EQ(reqs[0].Header("Recvwindow"), "5000");
  // Compares the received names exactly, so the result doesn't depend on how Header() treats case.
  bool canonical = false;
  for (const auto& [name, value] : reqs[0].headers) canonical |= name == "X-Mbx-Apikey";
  EXPECT_TRUE(canonical);
  // The PostJSON call passed no Content-Type, so this is the default it adds.
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json");
  // Compared as parsed JSON, so key order and spacing don't matter.
  EXPECT_EQ(json::parse(reqs[2].body), json::parse(R"({"instId":"BTC-USDT","sz":"0.01"})"));
  EXPECT_EQ(reqs[3].method, "DELETE");
  EXPECT_EQ(reqs[3].body, "orderId=1");
  EXPECT_EQ(reqs[4].Header("Content-Type"), "application/x-www-form-urlencoded");
  // All five went over one kept-alive connection.
  EXPECT_EQ(ex_.Connections(), 1);
}

TEST_F(HttpClientTest, StatusOtherThan200FailsAndKeepsTheBody) {
  ex_.Handle("GET", "/busy", testkit::Json({{"code", -1003}, {"msg", "busy"}}, 503));
  ex_.Handle("GET", "/moved", testkit::Text("", 302));
  auto res = client_.GetBytes({}, "%v/busy", ex_.Url());
  EXPECT_EQ(res.err().Message(), "status code is 503");
  EXPECT_EQ(json::parse(res.value())["msg"], "busy");
  json out;
  auto decoded = client_.GetJSON({}, out, "%v/busy", ex_.Url());
  EXPECT_EQ(decoded.err().Message(), "status code is 503");
  // GetJSON returns before decoding when the status fails, so out is untouched even though the 503
  // body is valid JSON.
  EXPECT_TRUE(out.is_null());
  // A redirect is reported as a status error, not followed.
  EXPECT_EQ(client_.GetBytes({}, "%v/moved", ex_.Url()).err().Message(), "status code is 302");
  EXPECT_EQ(client_.GetBytes({}, "%v/nothing", ex_.Url()).err().Message(), "status code is 404");
}

TEST_F(HttpClientTest, BadRepliesAndDeadConnections) {
  // Lowers the limit to 1048576 bytes, so a body of 1048577 is enough to exceed it.
  client_.MaxBody = 1 << 20;
  auto until_eof = [](size_t size) {
    // Captures size by value because the handler runs after until_eof has returned.
    return [size](const testkit::Request&) {
      testkit::Reply reply;
      reply.body = std::string(size, 'a');
      reply.close_without_length = true;
      return reply;
    };
  };
  ex_.Handle("GET", "/eof", until_eof(300000));
  ex_.Handle("GET", "/eof-huge", until_eof((1 << 20) + 1));
  ex_.Handle("GET", "/huge", testkit::Text(std::string((1 << 20) + 1, 'b')));
  ex_.Handle("GET", "/bad-json", testkit::Text("{not json"));
  ex_.Handle("GET", "/ok", testkit::Json({{"ok", true}}));

  // Without a length the body runs to the end of the connection.
  auto eof = client_.GetBytes({}, "%v/eof", ex_.Url());
  ASSERT_TRUE(eof.ok()) << eof.err().Message();
  EXPECT_EQ(eof->size(), 300000u);

  auto huge = client_.GetBytes({}, "%v/huge", ex_.Url());
  EXPECT_EQ(huge.err().Message(),
            "GET \"" + ex_.Url() + "/huge\": response body exceeds 1048576 bytes");

  auto huge_eof = client_.GetBytes({}, "%v/eof-huge", ex_.Url());
  EXPECT_EQ(huge_eof.err().Message(),
            "GET \"" + ex_.Url() + "/eof-huge\": response body exceeds 1048576 bytes");

  json out;
  // The status is 200 here, so the failure comes from DecodeInto rather than from the request.
  EXPECT_FALSE(client_.GetJSON({}, out, "%v/bad-json", ex_.Url()).ok());

  // A pooled connection that the server dropped is replaced transparently.
  ASSERT_TRUE(client_.GetBytes({}, "%v/ok", ex_.Url()).ok());
  // Taken after a successful GET has left a connection in the pool; only a higher count later
  // proves a fresh dial, since a GET may still succeed on the old connection before the drop
  // lands.
  int before = ex_.Connections();
  ex_.DropAll();
  ASSERT_TRUE(testkit::WaitFor([&] {
    // Dropping is asynchronous on the server; wait until the pooled connection is gone.
    return client_.GetBytes({}, "%v/ok", ex_.Url()).ok() && ex_.Connections() > before;
  }));

  int port = testkit::ClosedPort();
  auto refused = client_.GetBytes({}, "http://127.0.0.1:%v/x", port);
  EXPECT_NE(refused.err().Message().find("refused"), std::string::npos) << refused.err().Message();
  EXPECT_EQ(client_.GetBytes({}, "ftp://127.0.0.1/x").err().Message(),
            "GET \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  // A signed request's error never carries its signature or key.
  auto signed_refused = client_.GetBytes(
      {}, "http://127.0.0.1:%v/api?symbol=BTCUSDT&timestamp=1&signature=d07a91ae", port);
  EXPECT_EQ(signed_refused.err().Message().find("d07a91ae"), std::string::npos);
  // Absence of the signature alone would also hold if the URL were left out; this shows it is
  // still quoted, with only that value masked.
  EXPECT_NE(signed_refused.err().Message().find("symbol=BTCUSDT&timestamp=1&signature=******"),
            std::string::npos)
      << signed_refused.err().Message();
}

// Matching is by substring and ignores case, so SignatureMethod is masked because it contains
// "sign". An empty value stays empty, a parameter without "=" is kept, the fragment survives the
// mask, and an "@" in the path is not taken for a password separator.
TEST(HttpShownURL, MasksCredentialsOnly) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://h/p?symbol=X&signature=abc", "https://h/p?symbol=X&signature=******"},
      {"https://h/p?AccessKeyId=k1&SignatureMethod=HmacSHA256&Signature=s%2B",
       "https://h/p?AccessKeyId=******&SignatureMethod=******&Signature=******"},
      {"https://h/p?api_key=k&apiKey=k&listenKey=l&token=t&passphrase=p&mnemonic=m&Auth=a",
       "https://h/p?api_key=******&apiKey=******&listenKey=******&token=******&passphrase=******"
       "&mnemonic=******&Auth=******"},
      {"https://h/p?signature=&x=1", "https://h/p?signature=&x=1"},
      {"https://h/p?flag&sign=1#frag", "https://h/p?flag&sign=******#frag"},
      {"http://user:pw@h:80/p", "http://user:******@h:80/p"},
      {"http://h/p@x", "http://h/p@x"},
      {"https://h/p", "https://h/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownURL(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace exchange
