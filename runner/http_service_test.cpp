// Tests of the host's HTTP service over real sockets: filters, routing, limits, Unix sockets.
#include "runner/http_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace runner {
namespace {

namespace asio = boost::asio;

// Sends one raw request with "Connection: close" and returns the whole raw reply.
template <class Socket>
std::string Exchange(Socket& socket, const std::string& request) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(request), ec);  // the server may answer before reading it all
  std::string reply;
  char buf[4096];
  while (size_t n = socket.read_some(asio::buffer(buf), ec)) reply.append(buf, n);
  return reply;
}

std::string Request(const std::string& address, const std::string& request) {
  asio::io_context ioc;
  if (address[0] == '/') {
    asio::local::stream_protocol::socket socket(ioc);
    socket.connect(asio::local::stream_protocol::endpoint(address));
    return Exchange(socket, request);
  }
  size_t colon = address.rfind(':');
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address(address.substr(0, colon)),
                  static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
  return Exchange(socket, request);
}

std::string Get(const std::string& address, const std::string& target,
                const std::string& extra_headers = "", const std::string& method = "GET") {
  return Request(address, method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                              extra_headers + "\r\n");
}

class HttpServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    service_.Handle("/notify", [this](const HttpRequest& r, HttpResponse& w) {
      calls_.push_back("notify " + r.path + "?" + r.query);
      w.body = "notified";
    });
    service_.Handle("/hook", [this](const HttpRequest& r, HttpResponse& w) {
      calls_.push_back("hook " + r.path);
      w.body = "hooked";
    });
  }

  HttpService service_;
  std::vector<std::string> calls_;
};

TEST_F(HttpServiceTest, FiltersAndRoutingOverTcp) {
  ASSERT_FALSE(service_.Listen("127.0.0.1:0"));
  service_.Serve(nullptr);
  const std::string address = service_.Address();

  std::string reply = Get(address, "/api/notify/now?a=1");  // a search, not a full match
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\nnotified"), std::string::npos);
  EXPECT_NE(reply.find("Pragma: no-cache\r\n"), std::string::npos);
  EXPECT_NE(reply.find("Cache-Control: no-cache, must-revalidate, post-check=0, pre-check=0\r\n"),
            std::string::npos);
  EXPECT_NE(reply.find("Expires: Tue, 01 Jan 1980 00:00:00 GMT\r\n"), std::string::npos);
  EXPECT_NE(reply.find("Last-Modified: "), std::string::npos);
  EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos);

  // Registration order decides when two patterns match.
  EXPECT_NE(Get(address, "/hook/notify").find("notified"), std::string::npos);
  // No handler: an empty 200.
  reply = Get(address, "/other");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos);

  reply = Get(address, "/notify", "Origin: http://example.test\r\n");
  EXPECT_NE(reply.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_NE(reply.find("Access-Control-Allow-Headers: Origin, X-Requested-With, Content-Type, "
                       "Accept\r\n"),
            std::string::npos);
  EXPECT_NE(reply.find("Access-Control-Allow-Methods: GET, POST\r\n"), std::string::npos);

  // A preflight is answered by the filter alone.
  size_t before = calls_.size();
  reply = Get(address, "/notify", "Origin: http://example.test\r\n", "OPTIONS");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(calls_.size(), before);
  service_.Stop();
}

TEST_F(HttpServiceTest, OversizedBodyAndBadRequestsAreRefused) {
  ASSERT_FALSE(service_.Listen("127.0.0.1:0"));
  service_.Serve(nullptr);
  std::string big(HttpService::kMaxBody + 1, 'x');
  std::string reply = Request(service_.Address(),
                              "POST /notify HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              "Content-Length: " +
                                  std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 100);
  EXPECT_EQ(Request(service_.Address(), "garbage\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(Get(service_.Address(), "/notify%zz").rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_TRUE(calls_.empty());
  service_.Stop();
}

TEST_F(HttpServiceTest, UnixSocketWithMode) {
  std::string path = testing::TempDir() + "tarnwell-http-" + std::to_string(getpid()) + ".sock";
  ::unlink(path.c_str());
  ASSERT_FALSE(service_.Listen(path + ",600"));
  service_.Serve(nullptr);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Get(path, "/hook/x").find("hooked"), std::string::npos);
  service_.Stop();
}

TEST(HttpServiceListen, BadAddressesAreErrors) {
  HttpService first;
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  HttpService second;
  exchange::Error in_use = second.Listen(first.Address());
  ASSERT_TRUE(in_use);
  EXPECT_NE(in_use.Message().find("in use"), std::string::npos) << in_use.Message();
  HttpService third;
  EXPECT_TRUE(third.Listen("no-port"));
  HttpService fourth;
  EXPECT_TRUE(fourth.Listen("/no/such/dir/x.sock,600"));
}

}  // namespace
}  // namespace runner
