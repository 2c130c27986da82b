// Tests of the shared dialer: direct dials, SOCKS5 through a real proxy, cancellation.
#include "exchange/net/dialer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "testkit/server.h"

extern char** environ;

namespace exchange {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A loopback TCP server on its own thread: echoes, or accepts and stays silent.
class LoopbackServer {
 public:
  explicit LoopbackServer(bool echo) : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, echo] { Serve(echo); });
  }
  ~LoopbackServer() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  void Serve(bool echo) {
    acceptor_.async_accept([this, echo](boost::system::error_code ec, TcpSocket socket) {
      if (ec) return;
      held_.push_back(std::make_unique<TcpSocket>(std::move(socket)));
      ++accepted_;
      if (echo) Echo(*held_.back());
      Serve(echo);
    });
    if (held_.empty()) ioc_.run();
  }
  void Echo(TcpSocket& socket) {
    socket.async_read_some(asio::buffer(buffer_), [this, &socket](auto ec, size_t n) {
      if (ec) return;
      asio::write(socket, asio::buffer(buffer_, n));
      Echo(socket);
    });
  }

  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<TcpSocket>> held_;
  char buffer_[1024];
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

uint16_t FreePort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Runs Debian's microsocks on a loopback port for the test's lifetime.
class Microsocks {
 public:
  Microsocks() : port_(FreePort()) {
    std::string port = std::to_string(port_);
    const char* argv[] = {"microsocks", "-i", "127.0.0.1", "-p", port.c_str(), nullptr};
    if (posix_spawnp(&pid_, "microsocks", nullptr, nullptr, const_cast<char**>(argv), environ)) {
      pid_ = 0;
      return;
    }
    ready_ = testkit::WaitFor([&] {
      asio::io_context ioc;
      TcpSocket s(ioc);
      return DirectDialer().Dial(s, "tcp", address()).ok();
    });
  }
  ~Microsocks() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Running and accepting connections.
  bool started() const { return pid_ > 0 && ready_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

std::string EchoThrough(TcpSocket& socket, const std::string& text) {
  asio::write(socket, asio::buffer(text));
  std::string reply(text.size(), '\0');
  asio::read(socket, asio::buffer(reply));
  return reply;
}

TEST(Dialer, DirectDialReachesServerAndRefusalIsAnError) {
  LoopbackServer echo(true);
  NetDialer dialer;
  asio::io_context ioc;
  TcpSocket socket(ioc);
  ASSERT_FALSE(dialer.Dial(socket, "tcp", "127.0.0.1:" + std::to_string(echo.port())));
  EXPECT_EQ(EchoThrough(socket, "hello"), "hello");

  TcpSocket refused(ioc);
  Error err = dialer.Dial(refused, "tcp", "127.0.0.1:1");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("refused"), std::string::npos) << err.Message();
}

TEST(Dialer, BadAddressesAreErrors) {
  struct Case {
    const char* network;
    const char* address;
    const char* want;
  } cases[] = {
      {"tcp", "127.0.0.1", "missing port in address"},
      {"tcp", "1:2:3", "too many colons"},
      {"udp", "127.0.0.1:80", "unknown network udp"},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    TcpSocket socket(ioc);
    Error err = DirectDialer().Dial(socket, c.network, c.address);
    ASSERT_TRUE(err) << c.address;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

TEST(Dialer, Socks5ProxyConnectsByName) {
  Microsocks proxy;
  ASSERT_TRUE(proxy.started()) << "microsocks is not installed or does not accept connections";
  LoopbackServer echo(true);
  NetDialer dialer;
  dialer.Proxy = std::make_shared<Socks5Dialer>(proxy.address(), dialer.Direct);
  asio::io_context ioc;
  TcpSocket socket(ioc);
  // "localhost" is resolved by the proxy, not by us.
  ASSERT_FALSE(dialer.Dial(socket, "tcp", "localhost:" + std::to_string(echo.port())));
  EXPECT_EQ(EchoThrough(socket, "through the proxy"), "through the proxy");

  TcpSocket refused(ioc);
  Error err = dialer.Dial(refused, "tcp", "127.0.0.1:1");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("socks connect"), std::string::npos) << err.Message();
}

TEST(Dialer, CancelInterruptsABlockedDial) {
  LoopbackServer silent(false);  // accepts TCP, never answers the SOCKS greeting
  Socks5Dialer dialer("127.0.0.1:" + std::to_string(silent.port()),
                      std::make_shared<DirectDialer>());
  asio::io_context ioc;
  TcpSocket socket(ioc);
  std::atomic<bool> cancel{false};
  // Raised once the proxy has the connection, when the dial waits for its answer.
  std::thread canceller([&] {
    testkit::WaitFor([&] { return silent.accepted() == 1; });
    cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  Error err = dialer.Dial(socket, "tcp", "example.invalid:443", &cancel);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("dial canceled"), std::string::npos) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace exchange
