// Tests of the host's HTTP service over real sockets: filters, routing, Unix
// sockets, address checks, and the limits a stranger runs into.
#include "runner/http_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace runner {
namespace {

using namespace std::chrono_literals;

// A raw client connection, for requests sent whole, in pieces or never.
class Client {
 public:
  explicit Client(const std::string& address) {
    if (address[0] == '/') {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      address.copy(addr.sun_path, sizeof addr.sun_path - 1);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      size_t colon = address.rfind(':');
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
      inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // A server that never answers fails the test instead of hanging it.
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { close(fd_); }

  bool connected() const { return connected_; }
  void Send(const std::string& data) {
    ssize_t ignored = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    (void)ignored;
  }
  // Reads until the server closes; false when it did not within 5 s.
  bool ReadToClose(std::string* reply = nullptr) {
    char buf[4096];
    while (true) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        if (reply) reply->append(buf, size_t(n));
        continue;
      }
      return n == 0 || errno == ECONNRESET;
    }
  }
  // Reads until `end` has arrived (or the server closes).
  std::string ReadUntil(const std::string& end) {
    std::string reply;
    char c;
    while (reply.find(end) == std::string::npos && recv(fd_, &c, 1, 0) == 1) reply += c;
    return reply;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Sends one request with "Connection: close" and returns the whole reply.
std::string Request(const std::string& address, const std::string& request) {
  Client client(address);
  client.Send(request);
  std::string reply;
  client.ReadToClose(&reply);
  return reply;
}

std::string Get(const std::string& address, const std::string& target,
                const std::string& extra_headers = "", const std::string& method = "GET") {
  return Request(address, method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                              extra_headers + "\r\n");
}

template <class F>
bool Eventually(F condition) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    if (condition()) return true;
  }
  return condition();
}

std::string TempSocket(const std::string& name) {
  return testing::TempDir() + "tarnwell-" + name + "-" + std::to_string(getpid()) + ".sock";
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class HttpServiceTest : public testing::Test {
 protected:
  void Start(HttpLimits limits = {}, const std::string& address = "127.0.0.1:0") {
    service_ = std::make_unique<HttpService>(limits);
    service_->Handle("/notify", [this](const HttpRequest& r, HttpResponse& w) {
      std::lock_guard<std::mutex> guard(calls_lock_);
      calls_.push_back("notify " + r.path + "?" + r.query);
      w.body = "notified";
    });
    service_->Handle("/hook", [this](const HttpRequest& r, HttpResponse& w) {
      std::lock_guard<std::mutex> guard(calls_lock_);
      calls_.push_back("hook " + r.path);
      w.body = "hooked";
    });
    ASSERT_FALSE(service_->Listen(address));
    service_->Serve(nullptr);
  }
  std::string Address() const { return service_->Address(); }
  size_t Calls() {
    std::lock_guard<std::mutex> guard(calls_lock_);
    return calls_.size();
  }

  std::unique_ptr<HttpService> service_;
  std::mutex calls_lock_;  // guards calls_, written on the service's thread
  std::vector<std::string> calls_;
};

TEST_F(HttpServiceTest, FiltersAndRoutingOverTcp) {
  Start();
  const std::string address = Address();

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
  size_t before = Calls();
  reply = Get(address, "/notify", "Origin: http://example.test\r\n", "OPTIONS");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(Calls(), before);

  // Requests kept alive on one connection, the second sent behind the first.
  Client client(address);
  client.Send(
      "GET /notify?n=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /notify?n=2 HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\n\r\n");
  std::string both;
  EXPECT_TRUE(client.ReadToClose(&both));
  EXPECT_NE(both.find("notified"), both.rfind("notified")) << both;
}

TEST_F(HttpServiceTest, OversizedAndBadRequestsAreRefused) {
  HttpLimits limits;
  limits.max_body = 1000;
  limits.max_header = 1000;
  Start(limits);
  const std::string big(1001, 'x');
  const std::string post = "POST /notify HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {post + "Content-Length: 1001\r\n\r\n" + big, "HTTP/1.1 413"},
      {post + "Transfer-Encoding: chunked\r\n\r\n3e9\r\n" + big + "\r\n0\r\n\r\n", "HTTP/1.1 413"},
      // Refused before the body is sent: the client waits for "100 Continue".
      {post + "Content-Length: 1001\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 413"},
      {post + "X-Big: " + big + "\r\n\r\n", "HTTP/1.1 431"},
      {"garbage\r\n\r\n", "HTTP/1.1 400"},
      {"GET /notify%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
      {post + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Request(Address(), c.request).rfind(c.status, 0), 0u) << c.request.substr(0, 80);
  }
  EXPECT_EQ(Calls(), 1u);
}

TEST_F(HttpServiceTest, DeadlinesCloseSlowAndIdleClients) {
  HttpLimits limits;
  limits.header_timeout = 200ms;
  limits.body_timeout = 200ms;
  limits.idle_timeout = 200ms;
  Start(limits);
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"silent", ""},
      {"header in pieces", "POST /notify HTTP/1.1\r\nHost: x\r\n"},
      {"body in pieces", "POST /notify HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhal"},
      {"kept alive and idle", "GET /notify HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    Client client(Address());
    client.Send(c.sent);
    EXPECT_TRUE(client.ReadToClose()) << c.name << ": still open after 5 s";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms) << c.name;
  }
  EXPECT_TRUE(Eventually([&] { return service_->Connections() == 0; }));
}

TEST_F(HttpServiceTest, ConnectionLimitEvictsWaitersAndRefusesWhenAllAreBusy) {
  HttpLimits limits;
  limits.max_connections = 4;
  Start(limits);
  // Slow clients that never finish a header hold every place...
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Client>(Address()));
    slow.back()->Send("GET /notify HTTP/1.1\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return service_->Connections() == 4; }));
  // ... yet a newcomer is served, in the place of the one waiting longest.
  EXPECT_NE(Get(Address(), "/notify?k=1").find("notified"), std::string::npos);
  EXPECT_TRUE(slow.front()->ReadToClose());
  EXPECT_LE(service_->Connections(), 4u);

  // Clients in the middle of a request are not given up for newcomers.
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Client>(Address()));
    busy.back()->Send(
        "POST /notify HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer shows the header was read: the connection is busy now.
    ASSERT_NE(busy.back()->ReadUntil("\r\n\r\n").find("100 Continue"), std::string::npos);
  }
  std::string refused = Get(Address(), "/notify?k=2");
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  for (auto& client : busy) client->Send("body");
  for (auto& client : busy)
    EXPECT_NE(client->ReadUntil("notified").find("200 OK"), std::string::npos);
}

TEST_F(HttpServiceTest, BlockingCallsRunBesideTheIoThreadAndUpgradesLeaveIt) {
  service_ = std::make_unique<HttpService>();
  std::mutex gate_lock;
  std::condition_variable gate;
  bool open = false;
  std::atomic<int> entered{0};
  std::atomic<int> upgraded_fd{-1};
  service_->Handle("/notify", [](const HttpRequest&, HttpResponse& w) { w.body = "notified"; });
  service_->HandleCall("^/slow", [&](const exchange::HttpCall& call) {
    ++entered;
    std::unique_lock guard(gate_lock);
    gate.wait(guard, [&] { return open; });
    return exchange::HttpAnswer{200, "application/json", "{\"query\":\"" + call.query + "\"}"};
  });
  service_->HandleUpgrade("^/ws$", [&](exchange::WsUpgrade upgrade) {
    EXPECT_EQ(upgrade.target, "/ws?x=1");
    upgraded_fd = upgrade.fd;
  });
  ASSERT_FALSE(service_->Listen("127.0.0.1:0"));
  service_->Serve(nullptr);

  std::string slow;
  std::thread caller([&] { slow = Get(Address(), "/slow?a=1", "Origin: http://o\r\n"); });
  ASSERT_TRUE(Eventually([&] { return entered == 1; }));
  // A handler stuck on an exchange holds up no one else.
  EXPECT_NE(Get(Address(), "/notify").find("notified"), std::string::npos);
  {
    std::lock_guard guard(gate_lock);
    open = true;
  }
  gate.notify_all();
  caller.join();
  EXPECT_NE(slow.find("{\"query\":\"a=1\"}"), std::string::npos) << slow;
  EXPECT_NE(slow.find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_NE(slow.find("Pragma: no-cache"), std::string::npos);

  // An upgrade hands the socket over and the connection leaves the count.
  Client client(Address());
  client.Send(
      "GET /ws?x=1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return upgraded_fd >= 0 && service_->Connections() == 0; }));
  close(upgraded_fd);
  EXPECT_TRUE(client.ReadToClose());
}

TEST_F(HttpServiceTest, UnixSocketWithModeIsRemovedOnStop) {
  const std::string path = TempSocket("http");
  ::unlink(path.c_str());
  Start({}, path + ",600");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Get(path, "/hook/x").find("hooked"), std::string::npos);
  service_->Stop();
  EXPECT_FALSE(Exists(path));
}

TEST(HttpServiceListen, AStaleSocketFileIsReplacedALiveOneIsNot) {
  const std::string path = TempSocket("stale");
  ::unlink(path.c_str());
  // A socket file whose listener is gone, as a killed host leaves it.
  int dead = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(dead);
  ASSERT_TRUE(Exists(path));

  HttpService first;
  ASSERT_FALSE(first.Listen(path + ",600"));
  HttpService second;
  exchange::Error in_use = second.Listen(path);
  ASSERT_TRUE(in_use);
  EXPECT_NE(in_use.Message().find("address already in use"), std::string::npos) << in_use.Message();
  first.Stop();
  EXPECT_FALSE(Exists(path));
}

TEST(HttpServiceListen, BadAddressesAreErrorsThatLeaveNothingBehind) {
  HttpService first;
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  const std::string socket_path = TempSocket("bad");
  ::unlink(socket_path.c_str());
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {first.Address(), "listen tcp " + first.Address() + ": bind: address already in use"},
      {"no-port", "listen tcp no-port: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port \"99999\" (0 to 65535)"},
      {"127.0.0.1:-1", "listen tcp 127.0.0.1:-1: invalid port \"-1\" (0 to 65535)"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port \"http\" (0 to 65535)"},
      {":", "listen tcp :: invalid port \"\" (0 to 65535)"},
      {socket_path + ",999",
       "listen unix " + socket_path + ": invalid mode \"999\" (octal, at most 0777)"},
      {socket_path + ",1777",
       "listen unix " + socket_path + ": invalid mode \"1777\" (octal, at most 0777)"},
      {socket_path + ",",
       "listen unix " + socket_path + ": invalid mode \"\" (octal, at most 0777)"},
      {"/no/such/dir/x.sock,600",
       "listen unix /no/such/dir/x.sock: bind: no such file or directory"},
  };
  for (const auto& c : cases) {
    HttpService service;
    exchange::Error err = service.Listen(c.address);
    ASSERT_TRUE(err) << c.address;
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_FALSE(Exists(socket_path)) << c.address;
  }
}

}  // namespace
}  // namespace runner
