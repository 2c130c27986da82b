// A real SOCKS5 server (Debian's microsocks) on a loopback port, for tests
// that check every connection really goes through the proxy.
#pragma once

#include <sys/types.h>

#include <string>

namespace testkit {

class Socks5Proxy {
 public:
  // Starts microsocks and waits until it accepts connections.
  Socks5Proxy();
  // Ends it.
  ~Socks5Proxy();
  Socks5Proxy(const Socks5Proxy&) = delete;
  Socks5Proxy& operator=(const Socks5Proxy&) = delete;

  bool Started() const { return pid_ > 0; }
  // "127.0.0.1:port"
  std::string Address() const;

 private:
  int port_;
  pid_t pid_ = 0;
};

}  // namespace testkit
