// microsocks as a child process of the test.
#include "testkit/socks.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "testkit/server.h"

extern char** environ;

namespace testkit {

Socks5Proxy::Socks5Proxy() : port_(ClosedPort()) {
  std::string port = std::to_string(port_);
  const char* argv[] = {"microsocks", "-i", "127.0.0.1", "-p", port.c_str(), nullptr};
  if (posix_spawnp(&pid_, "microsocks", nullptr, nullptr, const_cast<char**>(argv), environ)) {
    pid_ = 0;
    return;
  }
  namespace asio = boost::asio;
  WaitFor([&] {
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)}, ec);
    return !ec;
  });
}

Socks5Proxy::~Socks5Proxy() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Socks5Proxy::Address() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace testkit
