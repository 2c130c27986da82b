// Network access: the shared dialer through which every outgoing connection opens.
//
// Every dial is synchronous for its caller but runs as asynchronous operations
// on the socket's own io_context, polled in short slices, so that another
// thread can cancel a dial in progress by raising the caller's cancel flag:
// the dial then closes the socket and returns "dial canceled" within one
// slice. The io_context must not be run by any other thread meanwhile.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "exchange/model/error.h"

namespace exchange {

using TcpSocket = boost::asio::ip::tcp::socket;

// Opens a TCP connection on the given (unopened) socket.
class RawDialer {
 public:
  virtual ~RawDialer() = default;
  // network is "tcp"; address is "host:port" (IPv6 hosts in brackets).
  virtual Error Dial(TcpSocket& socket, std::string_view network, std::string_view address,
                     const std::atomic<bool>* cancel = nullptr) = 0;
};

// The platform's plain TCP dialer: resolve, then connect to the first address that answers.
class DirectDialer : public RawDialer {
 public:
  Error Dial(TcpSocket& socket, std::string_view network, std::string_view address,
             const std::atomic<bool>* cancel = nullptr) override;
};

// A SOCKS5 client without authentication: reaches the proxy through `forward`
// and asks it to connect to the target by name (the proxy resolves it).
class Socks5Dialer : public RawDialer {
 public:
  Socks5Dialer(std::string proxy_address, std::shared_ptr<RawDialer> forward);
  Error Dial(TcpSocket& socket, std::string_view network, std::string_view address,
             const std::atomic<bool>* cancel = nullptr) override;

 private:
  std::string proxy_address_;
  std::shared_ptr<RawDialer> forward_;
};

// Dials through Proxy when it is set, else through Direct.
struct NetDialer : RawDialer {
  std::shared_ptr<RawDialer> Proxy;
  std::shared_ptr<RawDialer> Direct = std::make_shared<DirectDialer>();

  Error Dial(TcpSocket& socket, std::string_view network, std::string_view address,
             const std::atomic<bool>* cancel = nullptr) override;
};

// The one process-wide dialer. Its Proxy is set once at start-up, before any
// connector exists, so readers need no lock.
extern NetDialer SharedDialer;

// Splits "host:port" (or "[v6]:port"); an error names the bad address.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// How often RunUntil looks at the cancel flag by default.
inline constexpr std::chrono::milliseconds kCancelPoll{20};

// Runs `ioc` until `done` is set. When `cancel` is raised first, `on_cancel`
// runs (normally closing the socket, which aborts its pending operations) and
// the loop keeps going until the aborted operations have completed. The flag
// is looked at after every handler and at least every `poll`.
void RunUntil(boost::asio::io_context& ioc, const bool& done, const std::atomic<bool>* cancel,
              const std::function<void()>& on_cancel,
              std::chrono::milliseconds poll = kCancelPoll);

}  // namespace exchange
