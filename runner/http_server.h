// The asynchronous HTTP/1.1 server behind HttpService, on Beast and Asio.
//
// One I/O thread accepts and serves every connection. A connection reads a
// header under the header deadline, then its body and writes the answer under
// the body deadline, then waits for the next request for at most the idle
// time; any deadline closes it. Connections waiting for a request (reading a
// header, or idle) are kept in age order, so that a newcomer past the
// connection limit closes the oldest of them; when none waits, the newcomer
// is refused with 503. Running out of descriptors closes a waiting connection
// too, or pauses accepting for a moment.
//
// A request that `blocking_` takes runs on a pool of threads, under the body
// deadline, and its answer comes back to the I/O thread; a request that
// `upgrade_` takes (a WebSocket upgrade) gives up its socket and leaves the
// bookkeeping.
//
// Threads: everything but Start, Stop, Connections and the pool's work runs
// on the I/O thread, so the connection bookkeeping takes no lock;
// connections_ is atomic for Connections.
#pragma once

#include <atomic>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <list>
#include <set>
#include <thread>

#include "exchange/model/error.h"
#include "runner/http_service.h"
#include "runner/listener.h"

namespace runner {

class HttpConnection;
class BlockingPool;

class HttpServer {
 public:
  using Dispatcher = std::function<HttpResponse(const HttpRequest&)>;

  // Work to run off the I/O thread, or none to dispatch the request inline.
  using Blocking = std::function<std::function<HttpResponse()>(const HttpRequest&)>;
  // The taker of an upgrade request's socket (and peer address), or none.
  using Upgrade = std::function<std::function<void(int, std::string)>(const HttpRequest&)>;

  HttpServer(const HttpLimits& limits, Dispatcher dispatch);
  ~HttpServer();

  // Set before Start.
  Blocking blocking_;
  Upgrade upgrade_;

  // Serves the listener, which the server then owns, on the I/O thread.
  void Start(Listener listener, std::function<void(const exchange::Error&)> on_fail);
  void Stop();
  size_t Connections() const { return connections_.load(); }

 private:
  friend class HttpConnection;

  void WaitForClients();
  void AcceptReady();
  void Admit(int fd);
  // Closes the connection that has waited longest for a request; false when none waits.
  bool CloseOldestWaiting();
  void Fail(const exchange::Error& err);

  const HttpLimits limits_;
  const Dispatcher dispatch_;
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> acceptor_;  // the listening socket
  boost::asio::generic::stream_protocol protocol_{AF_INET, 0};
  boost::asio::steady_timer pause_{ioc_};  // accepting paused after running out of descriptors
  Listener listener_;
  std::function<void(const exchange::Error&)> on_fail_;
  std::thread thread_;
  std::unique_ptr<BlockingPool> pool_;
  bool stopped_ = false;  // Stop has run; touched by the caller of Start and Stop only

  std::atomic<size_t> connections_{0};
  std::set<HttpConnection*> open_;      // every open connection
  std::list<HttpConnection*> waiting_;  // connections waiting for a request, oldest first
};

}  // namespace runner
