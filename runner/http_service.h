// The host's HTTP service: push endpoints for the outside world.
//
// Every request first passes the cross-origin and no-cache filters, then the
// handlers are tried in registration order, each matched by a regular
// expression searched in the request path; a request that no handler takes
// gets an empty 200. The service listens on TCP ("host:port", ":port") or on a
// Unix-domain socket ("/path,mode" with the mode in octal).
//
// Threads: one accept thread, one thread per connection; handlers run on the
// connection's thread and must be safe to call concurrently. lock_ guards the
// set of open connections, which Stop shuts down before joining.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "exchange/model/error.h"
#include "runner/proto/http_handler.h"

namespace runner {

class HttpService {
 public:
  // Bodies larger than this are refused with status 413 before any handler runs.
  static constexpr size_t kMaxBody = 1 << 20;

  HttpService();
  ~HttpService();

  void Handle(const std::string& pattern, HttpHandler handler);

  // Binds the listener; nothing is served until Serve.
  exchange::Error Listen(const std::string& address);
  // The bound address ("127.0.0.1:43121", or the socket path).
  std::string Address() const;
  // Serves in a thread of its own; on_fail is called if the accept loop fails.
  void Serve(std::function<void(const exchange::Error&)> on_fail);
  // Stops accepting, shuts open connections down and waits for their threads.
  void Stop();

  // The filters and routing for one request (no network involved).
  HttpResponse Dispatch(const HttpRequest& request) const;

 private:
  struct Route {
    std::regex pattern;
    HttpHandler handler;
  };
  struct Impl;

  std::vector<Route> routes_;  // filled before Serve, read-only afterwards
  std::unique_ptr<Impl> impl_;
};

}  // namespace runner
