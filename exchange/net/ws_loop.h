// The keeper's I/O context and the rule for driving it (internal to the
// network layer; includes Asio).
//
// Blocking calls of the keeper (dial, read, send, close) run as asynchronous
// operations on one io_context per keeper. Whoever waits for an operation
// drives the context until its own operation completes, but only one thread
// drives at a time (`lock` guards `driving`); the others queue their
// operation with post and wait, taking over the driving when it is free. So
// the stream objects are only ever touched by the one driving thread, a send
// from another thread still completes while the read thread sits in a
// handler, and a send from the handler itself never waits for itself.
#pragma once

#include <atomic>
#include <chrono>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "exchange/net/ws.h"

namespace exchange {

struct WsKeepper::Loop {
  using Done = std::function<void(boost::system::error_code)>;

  explicit Loop(const std::atomic<bool>* cancel_flag) : cancel(cancel_flag) {}

  // Whoever raises the cancel flag wakes the context with WakeUp, so the
  // driving thread needs no frequent look at the flag: a quiet stream's
  // thread sleeps until a frame, a send or the stop.
  static constexpr std::chrono::milliseconds kCancelCheck{1000};
  void WakeUp();

  // Starts an operation with `start(done)` and drives the context until done
  // is called. When the cancel flag is raised, on_cancel runs (it closes the
  // socket, which aborts the pending operations).
  boost::system::error_code Run(const std::function<void(Done)>& start,
                                const std::function<void()>& on_cancel);

  // Holds the driving for the whole of `body`, which runs the context itself
  // (the dialer does).
  void Exclusive(const std::function<void()>& body);

  boost::asio::io_context ioc;
  const std::atomic<bool>* cancel;
  std::mutex lock;
  std::condition_variable turn;
  bool driving = false;
};

// Dials a "ws" or "wss" address through the dialer and makes the connection;
// the TLS handshake and the WebSocket upgrade each get handshake_timeout.
Result<std::shared_ptr<WsConn>> DialWs(WsKeepper::Loop& loop, RawDialer& dialer,
                                       const std::string& url, const WsHeader& header,
                                       std::chrono::nanoseconds handshake_timeout);

// Splits a ws/wss/http/https address into its parts.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  std::string port;    // the default of the scheme when the address names none
  bool has_port = false;
  std::string target;  // path and query, "/" at least
  // "host:port" for dialing (IPv6 hosts in brackets).
  std::string Address() const;
  // The host as the address wrote it, with its port when it named one.
  std::string HostHeader() const;
};
Result<ParsedURL> ParseURL(std::string_view url);

}  // namespace exchange
