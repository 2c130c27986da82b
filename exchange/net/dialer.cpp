// The shared dialer: direct TCP and a SOCKS5 client without authentication.
#include "exchange/net/dialer.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace exchange {

namespace asio = boost::asio;
using boost::system::error_code;

NetDialer SharedDialer;

namespace {

asio::io_context& ContextOf(TcpSocket& socket) {
  return static_cast<asio::io_context&>(socket.get_executor().context());
}

Error FromCode(const error_code& ec) { return Error::New(ec.message()); }

Error CanceledError() { return Error::New("dial canceled"); }

bool Raised(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_acquire);
}

// Closes the socket when the caller cancels, aborting its pending operations.
std::function<void()> Closer(TcpSocket& socket) {
  return [&socket] {
    error_code ignored;
    socket.close(ignored);
  };
}

Error CheckNetwork(std::string_view network) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Errorf("dial %v: unknown network %v", network, network);
  }
  return {};
}

// Runs one asynchronous step to completion on the socket's context.
template <class Start>
error_code RunStep(TcpSocket& socket, const std::atomic<bool>* cancel, Start start) {
  bool done = false;
  error_code result;
  start([&](const error_code& ec, auto&&...) {
    result = ec;
    done = true;
  });
  RunUntil(ContextOf(socket), done, cancel, Closer(socket));
  return result;
}

}  // namespace

void RunUntil(asio::io_context& ioc, const bool& done, const std::atomic<bool>* cancel,
              const std::function<void()>& on_cancel, std::chrono::milliseconds poll) {
  // An operation that completed inside its own start needs no run (nor the
  // context's lock that a restart takes).
  if (done) return;
  bool cancel_sent = false;
  ioc.restart();
  while (!done) {
    if (!cancel_sent && Raised(cancel)) {
      cancel_sent = true;
      on_cancel();
    }
    ioc.run_one_for(poll);
    if (ioc.stopped()) ioc.restart();
  }
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Errorf("address %v: missing port in address", address);
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') {
      return Errorf("address %v: missing ']' in address", address);
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Errorf("address %v: too many colons in address", address);
  }
  if (port.empty()) return Errorf("address %v: missing port in address", address);
  return std::make_pair(std::string(host), std::string(port));
}

Error DirectDialer::Dial(TcpSocket& socket, std::string_view network, std::string_view address,
                         const std::atomic<bool>* cancel) {
  if (Error err = CheckNetwork(network)) return err;
  auto parts = SplitHostPort(address);
  if (!parts.ok()) return parts.err();
  auto [host, port] = parts.value();
  if (host.empty()) host = "127.0.0.1";
  if (Raised(cancel)) return CanceledError();

  // Name resolution runs on asio's own resolver thread; a cancel arriving
  // meanwhile is noticed as soon as it completes.
  asio::ip::tcp::resolver resolver(socket.get_executor());
  bool done = false;
  error_code ec;
  asio::ip::tcp::resolver::results_type endpoints;
  resolver.async_resolve(host, port,
                         [&](const error_code& e, asio::ip::tcp::resolver::results_type r) {
                           ec = e;
                           endpoints = std::move(r);
                           done = true;
                         });
  RunUntil(ContextOf(socket), done, cancel, [&] { resolver.cancel(); });
  if (Raised(cancel)) return CanceledError();
  if (ec) return Errorf("dial tcp %v: %v", address, ec.message());

  ec = RunStep(socket, cancel, [&](auto handler) {
    asio::async_connect(
        socket, endpoints,
        [handler](const error_code& e, const asio::ip::tcp::endpoint&) mutable { handler(e); });
  });
  if (Raised(cancel)) {
    error_code ignored;
    socket.close(ignored);
    return CanceledError();
  }
  if (ec) return Errorf("dial tcp %v: %v", address, ec.message());
  return {};
}

Socks5Dialer::Socks5Dialer(std::string proxy_address, std::shared_ptr<RawDialer> forward)
    : proxy_address_(std::move(proxy_address)), forward_(std::move(forward)) {}

namespace {

// The SOCKS5 exchange after TCP is up: greeting without authentication, then
// CONNECT by domain name so that the proxy resolves the target.
Error Socks5Handshake(TcpSocket& socket, const std::string& host, uint16_t port,
                      const std::atomic<bool>* cancel) {
  auto write = [&](const std::vector<uint8_t>& bytes) {
    return RunStep(socket, cancel,
                   [&](auto handler) { asio::async_write(socket, asio::buffer(bytes), handler); });
  };
  auto read = [&](uint8_t* data, size_t size) {
    return RunStep(socket, cancel, [&](auto handler) {
      asio::async_read(socket, asio::buffer(data, size), handler);
    });
  };

  if (error_code ec = write({0x05, 0x01, 0x00})) return FromCode(ec);
  std::array<uint8_t, 2> method{};
  if (error_code ec = read(method.data(), method.size())) return FromCode(ec);
  if (method[0] != 0x05) return Error::New("socks connect: unexpected protocol version");
  if (method[1] != 0x00) return Error::New("socks connect: no acceptable authentication methods");

  // CONNECT, reserved byte, address type "domain name", length, name, port.
  std::vector<uint8_t> request;
  request.reserve(7 + host.size());
  for (uint8_t byte : {0x05, 0x01, 0x00, 0x03}) request.push_back(byte);
  request.push_back(static_cast<uint8_t>(host.size()));
  for (char c : host) request.push_back(static_cast<uint8_t>(c));
  request.push_back(static_cast<uint8_t>(port >> 8));
  request.push_back(static_cast<uint8_t>(port & 0xff));
  if (error_code ec = write(request)) return FromCode(ec);

  std::array<uint8_t, 4> reply{};
  if (error_code ec = read(reply.data(), reply.size())) return FromCode(ec);
  if (reply[0] != 0x05) return Error::New("socks connect: unexpected protocol version");
  if (reply[1] != 0x00) {
    static const char* const kReasons[] = {"succeeded",
                                           "general SOCKS server failure",
                                           "connection not allowed by ruleset",
                                           "network unreachable",
                                           "host unreachable",
                                           "connection refused",
                                           "TTL expired",
                                           "command not supported",
                                           "address type not supported"};
    const char* reason = reply[1] < 9 ? kReasons[reply[1]] : "unknown error";
    return Errorf("socks connect %v:%v: %v", host, port, reason);
  }
  // Skip the bound address the proxy reports.
  size_t rest = 0;
  if (reply[3] == 0x01) {
    rest = 4 + 2;
  } else if (reply[3] == 0x04) {
    rest = 16 + 2;
  } else if (reply[3] == 0x03) {
    uint8_t length = 0;
    if (error_code ec = read(&length, 1)) return FromCode(ec);
    rest = size_t(length) + 2;
  } else {
    return Error::New("socks connect: unknown address type");
  }
  std::vector<uint8_t> skip(rest);
  if (error_code ec = read(skip.data(), skip.size())) return FromCode(ec);
  return {};
}

}  // namespace

Error Socks5Dialer::Dial(TcpSocket& socket, std::string_view network, std::string_view address,
                         const std::atomic<bool>* cancel) {
  if (Error err = CheckNetwork(network)) return err;
  auto parts = SplitHostPort(address);
  if (!parts.ok()) return parts.err();
  const auto& [host, port_text] = parts.value();
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9' || port > 65535) return Errorf("dial %v: invalid port", address);
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return Errorf("dial %v: invalid port", address);
  if (host.size() > 255) return Errorf("dial %v: host name too long", address);

  if (Error err = forward_->Dial(socket, "tcp", proxy_address_, cancel)) {
    return Errorf("socks connect tcp %v->%v: %v", proxy_address_, address, err);
  }
  Error err = Socks5Handshake(socket, host, static_cast<uint16_t>(port), cancel);
  if (Raised(cancel)) err = CanceledError();
  if (err) {
    error_code ignored;
    socket.close(ignored);
    return Errorf("socks connect tcp %v->%v: %v", proxy_address_, address, err);
  }
  return {};
}

Error NetDialer::Dial(TcpSocket& socket, std::string_view network, std::string_view address,
                      const std::atomic<bool>* cancel) {
  if (Proxy) return Proxy->Dial(socket, network, address, cancel);
  return Direct->Dial(socket, network, address, cancel);
}

}  // namespace exchange
