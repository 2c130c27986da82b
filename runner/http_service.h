// The host's HTTP service: push endpoints for the outside world.
//
// Every request first passes the cross-origin and no-cache filters, then the
// handlers are tried in registration order, each matched by a regular
// expression searched in the request path; a request that no handler takes
// gets an empty 200. The service listens on TCP ("host:port", ":port") or on a
// Unix-domain socket ("/path,mode" with the mode in octal).
//
// Strangers can reach it, so everything a client can hold is bounded (see
// HttpLimits): the number of connections, the time to send a request header,
// the time to send the body and take the response, the idle time of a kept
// connection, and the sizes of header and body.
//
// It is also the market's router (exchange::HttpMux): the market's query
// handlers may block on exchanges, so they run on a small pool of threads
// beside the I/O thread, and a WebSocket upgrade on a matching path hands
// the socket to the market and leaves the connection bookkeeping (the
// limits above apply to plain requests only).
//
// Threads: one I/O thread serves the listener and every connection
// asynchronously (no thread per connection); Handle handlers run on it, must
// not block and are never called concurrently. HandleCall handlers run on the
// pool, several at once. Handle, HandleCall, HandleUpgrade, Listen and Serve
// are called before serving starts; Stop and Connections from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "exchange/http_mux.h"
#include "exchange/model/error.h"
#include "runner/proto/http_handler.h"

namespace runner {

struct HttpLimits {
  // Open connections. A connection past this closes the one that has waited
  // longest for a request (a slow or idle client); when every connection is
  // busy with a request, the newcomer is refused at once with 503.
  size_t max_connections = 128;
  size_t max_header = 16 << 10;  // bytes; a larger header is refused with 431
  size_t max_body = 1 << 20;     // bytes; a larger body is refused with 413
  // From a connection's first byte (or its accept) to the end of the header.
  std::chrono::milliseconds header_timeout{10'000};
  // From the end of the header to the end of the body; again for the response.
  std::chrono::milliseconds body_timeout{30'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // Threads that run blocking handlers, and requests that may wait for one;
  // beyond that a request gets 503 at once.
  size_t blocking_threads = 4;
  size_t blocking_queue = 64;
};

class HttpService : public exchange::HttpMux {
 public:
  explicit HttpService(HttpLimits limits = {});
  ~HttpService() override;

  void Handle(const std::string& pattern, HttpHandler handler);
  void HandleCall(const std::string& pattern, CallHandler handler) override;
  void HandleUpgrade(const std::string& pattern, UpgradeHandler handler) override;

  // Checks the address and binds the listener (close-on-exec); nothing is
  // served until Serve. A Unix socket file is created with its mode before
  // anyone can connect, and removed again when a later step fails.
  exchange::Error Listen(const std::string& address);
  // The bound address ("127.0.0.1:43121", or the socket path).
  std::string Address() const;
  // Serves on a thread of its own; on_fail is called if the listener fails.
  void Serve(std::function<void(const exchange::Error&)> on_fail);
  // Stops accepting, closes every connection, waits for the I/O thread and
  // removes the socket file of a Unix listener.
  void Stop();
  // Connections open now.
  size_t Connections() const;

  // The filters and routing for one request (no network involved); a
  // blocking handler runs on the caller's thread.
  HttpResponse Dispatch(const HttpRequest& request) const;

  // The first route for the request, when it is a blocking one: its work,
  // filters included, to run off the I/O thread.
  std::function<HttpResponse()> Blocking(const HttpRequest& request) const;
  // The upgrade route for the request, when one matches: it takes the
  // socket and the peer's address.
  std::function<void(int fd, std::string remote)> Upgrade(const HttpRequest& request) const;

 private:
  struct Route {
    std::regex pattern;
    HttpHandler handler;   // served on the I/O thread
    CallHandler call;      // blocking, served on the pool
    UpgradeHandler upgrade;
  };
  // The first route of a plain request (upgrade routes are skipped).
  const Route* Match(const std::string& path) const;
  struct Impl;

  const HttpLimits limits_;
  std::vector<Route> routes_;  // filled before Serve, read-only afterwards
  std::unique_ptr<Impl> impl_;
};

}  // namespace runner
