// The asynchronous HTTP/1.1 server behind HttpService: accepting, the
// connection limit, and one connection's requests under their deadlines.
#include "runner/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "log/logger.h"
#include "runner/errno_text.h"

namespace runner {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;

namespace {

// Percent-decoding of a path ("+" stays as it is); nullopt on a bad escape.
std::optional<std::string> PathUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

HttpResponse PlainError(int status, const std::string& text) {
  HttpResponse response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = text;
  return response;
}

// Malformed requests, as opposed to connections that broke or timed out.
bool IsParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The peer's "ip:port" (or the socket path's side of a Unix connection), for log lines.
std::string PeerText(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return "?";
  char ip[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (peer.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &in->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in->sin6_port));
  }
  return "unix";
}

}  // namespace

// Threads for handlers that may block, with a bounded queue of waiting work.
class BlockingPool {
 public:
  BlockingPool(size_t threads, size_t queue) : max_queue_(queue) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~BlockingPool() { Stop(); }

  // False when the queue is full.
  bool Push(std::function<void()> job) {
    std::lock_guard guard(lock_);
    if (stopping_ || jobs_.size() >= max_queue_) return false;
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

  // Drops the waiting work and joins the threads once the running work ends.
  void Stop() {
    {
      std::lock_guard guard(lock_);
      if (stopping_) return;
      stopping_ = true;
      jobs_.clear();
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const size_t max_queue_;
  std::mutex lock_;  // guards jobs_ and stopping_
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

HttpServer::HttpServer(const HttpLimits& limits, Dispatcher dispatch)
    : limits_(limits), dispatch_(std::move(dispatch)) {}

HttpServer::~HttpServer() { Stop(); }

// One client connection. Its operations run one after another on the I/O
// thread; every completion first checks closed_, since a deadline, the
// connection limit or Stop may have closed the socket under it.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(HttpServer& server, Socket socket)
      : server_(server), limits_(server.limits_), socket_(std::move(socket)), timer_(server.ioc_) {
    server_.open_.insert(this);
    ++server_.connections_;
  }
  ~HttpConnection() { Close(); }

  void Start() {
    Waiting(true);
    Arm(limits_.header_timeout);
    ReadHeader();
  }

  // Closes the socket, which ends every operation of the connection; once.
  void Close() {
    if (closed_) return;
    closed_ = true;
    Waiting(false);
    server_.open_.erase(this);
    --server_.connections_;
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }

 private:
  // Files the connection among those waiting for a request, or takes it out.
  void Waiting(bool on) {
    if (on == waiting_.has_value()) return;
    if (on) {
      waiting_ = server_.waiting_.insert(server_.waiting_.end(), this);
    } else {
      server_.waiting_.erase(*waiting_);
      waiting_.reset();
    }
  }

  // The deadline of the current step; a later Arm replaces it.
  void Arm(std::chrono::milliseconds after) {
    if (closed_) return;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), armed = ++armed_](error_code ec) {
      if (!ec && armed == self->armed_) self->Close();
    });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(limits_.max_header));
    parser_->body_limit(limits_.max_body);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (closed_) return;
    if (ec) return Refuse(ec);
    Waiting(false);
    Arm(limits_.body_timeout);
    // Clients that ask wait for this before sending a large body.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (self->closed_) return;
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(error_code ec) {
    if (closed_) return;
    if (ec) return Refuse(ec);
    auto& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    std::string_view target(message.target().data(), message.target().size());
    size_t question = target.find('?');
    auto path = PathUnescape(target.substr(0, question));
    if (question != std::string_view::npos) request.query = target.substr(question + 1);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    bool keep_alive = message.keep_alive();
    if (!path) return Answer(PlainError(400, "invalid URL escape"), keep_alive, false);
    request.path = std::move(*path);
    if (server_.upgrade_ && websocket::is_upgrade(message)) {
      if (auto take = server_.upgrade_(request)) return HandOver(std::move(take));
    }
    if (server_.blocking_) {
      if (auto work = server_.blocking_(request)) return Offload(std::move(work), keep_alive);
    }
    HttpResponse reply;
    try {
      reply = server_.dispatch_(request);
    } catch (const std::exception& e) {
      logging::Errorf("tarnwell http handler of %v fail with %v", request.path, e.what());
      reply = PlainError(500, "internal error");
    }
    Answer(std::move(reply), keep_alive, false);
  }

  // The socket goes to the upgrade's taker; the connection is done here.
  void HandOver(std::function<void(int, std::string)> take) {
    std::string remote = PeerText(socket_.native_handle());
    error_code ec;
    int fd = socket_.release(ec);
    Close();
    if (ec || fd < 0) return;
    take(fd, std::move(remote));
  }

  // Runs a blocking handler on the pool; its answer is written on the I/O
  // thread, unless the body deadline closed the connection meanwhile.
  void Offload(std::function<HttpResponse()> work, bool keep_alive) {
    asio::io_context& ioc = server_.ioc_;
    auto job = [self = shared_from_this(), work = std::move(work), keep_alive, &ioc]() mutable {
      HttpResponse reply;
      try {
        reply = work();
      } catch (const std::exception& e) {
        logging::Errorf("tarnwell http handler fail with %v", e.what());
        reply = PlainError(500, "internal error");
      }
      // The connection goes back whole, so it is never released off the I/O thread.
      asio::post(ioc, [self = std::move(self), reply = std::move(reply), keep_alive]() mutable {
        if (!self->closed_) self->Answer(std::move(reply), keep_alive, false);
      });
    };
    if (!server_.pool_->Push(std::move(job))) {
      Answer(PlainError(503, "busy"), false, false);
    }
  }

  // A request that cannot be served: a refusal for a malformed or oversized
  // one, a plain close for a connection that broke, ended or timed out.
  void Refuse(const error_code& ec) {
    if (ec == http::error::body_limit) {
      return Answer(PlainError(413, "request body too large"), false, true);
    }
    if (ec == http::error::header_limit) {
      return Answer(PlainError(431, "request header too large"), false, false);
    }
    if (IsParseError(ec)) return Answer(PlainError(400, "bad request"), false, false);
    Close();
  }

  void Answer(HttpResponse reply, bool keep_alive, bool linger) {
    Waiting(false);
    response_ = {};
    response_.result(static_cast<http::status>(reply.status));
    response_.version(11);
    for (const auto& [name, value] : reply.headers) response_.set(name, value);
    response_.body() = std::move(reply.body);
    response_.keep_alive(keep_alive);
    response_.prepare_payload();
    Arm(limits_.body_timeout);
    http::async_write(socket_, response_,
                      [self = shared_from_this(), keep_alive, linger](error_code ec, size_t) {
                        self->OnWritten(ec, keep_alive, linger);
                      });
  }

  void OnWritten(error_code ec, bool keep_alive, bool linger) {
    if (closed_) return;
    if (ec) return Close();
    if (linger) return Linger();
    if (!keep_alive) {
      error_code ignored;
      socket_.shutdown(Socket::shutdown_send, ignored);
      return Close();
    }
    WaitForRequest();
  }

  // A kept connection waits for its next request under the idle time, then
  // reads it under the header deadline.
  void WaitForRequest() {
    Waiting(true);
    if (buffer_.size() > 0) {  // already sent behind the previous request
      Arm(limits_.header_timeout);
      return ReadHeader();
    }
    Arm(limits_.idle_timeout);
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->closed_) return;
      if (ec) return self->Close();
      self->Arm(self->limits_.header_timeout);
      self->ReadHeader();
    });
  }

  // After refusing a body, reads and drops what the client still sends (a
  // bounded amount, under the body deadline), so that closing does not reset
  // the connection before the client has read the refusal.
  void Linger() {
    error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    Drain();
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (self->closed_) return;
                              self->drained_ += n;
                              if (ec || self->drained_ > 4 * self->limits_.max_body) {
                                return self->Close();
                              }
                              self->Drain();
                            });
  }

  HttpServer& server_;
  const HttpLimits& limits_;
  Socket socket_;
  asio::steady_timer timer_;
  uint64_t armed_ = 0;  // which Arm the pending deadline belongs to
  bool closed_ = false;
  std::optional<std::list<HttpConnection*>::iterator> waiting_;  // place in server_.waiting_
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  std::array<char, 8192> scratch_{};
  size_t drained_ = 0;
};

namespace {

// A newcomer past the limit is told so at once, without a connection object.
void Refuse(int fd) {
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ssize_t ignored = send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
  close(fd);
}

constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

void HttpServer::Start(Listener listener, std::function<void(const exchange::Error&)> on_fail) {
  listener_ = std::move(listener);
  on_fail_ = std::move(on_fail);
  if (blocking_) pool_ = std::make_unique<BlockingPool>(limits_.blocking_threads, limits_.blocking_queue);
  protocol_ = asio::generic::stream_protocol(listener_.family,
                                             listener_.family == AF_UNIX ? 0 : IPPROTO_TCP);
  acceptor_ = std::make_unique<asio::posix::stream_descriptor>(ioc_);
  error_code ec;
  acceptor_->assign(listener_.fd, ec);
  if (!ec) listener_.fd = -1;  // the acceptor owns it now
  if (!ec) acceptor_->non_blocking(true, ec);
  if (ec) {
    Fail(exchange::Errorf("http serve %v: %v", listener_.address, ec.message()));
    return;
  }
  WaitForClients();
  thread_ = std::thread([this] {
    try {
      ioc_.run();
    } catch (const std::exception& e) {
      logging::Errorf("tarnwell http service fail with %v", e.what());
    }
  });
}

void HttpServer::WaitForClients() {
  acceptor_->async_wait(asio::posix::descriptor_base::wait_read, [this](error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) return Fail(exchange::Errorf("http serve %v: %v", listener_.address, ec.message()));
    AcceptReady();
  });
}

void HttpServer::AcceptReady() {
  // A bounded batch per wake-up, so that a flood does not starve the connections.
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      Admit(fd);
      continue;
    }
    int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) break;
    if (code == EINTR || code == ECONNABORTED || code == EPROTO) continue;
    if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
      if (CloseOldestWaiting()) continue;
      // Nothing of ours to give back: the clients wait in the backlog meanwhile.
      pause_.expires_after(kAcceptPause);
      pause_.async_wait([this](error_code ec) {
        if (!ec) WaitForClients();
      });
      return;
    }
    return Fail(exchange::Errorf("http serve %v: accept: %v", listener_.address, ErrnoText(code)));
  }
  WaitForClients();
}

void HttpServer::Admit(int fd) {
  if (connections_.load() >= limits_.max_connections && !CloseOldestWaiting()) {
    Refuse(fd);
    return;
  }
  Socket socket(ioc_);
  error_code ec;
  socket.assign(protocol_, fd, ec);
  if (ec) {
    close(fd);
    return;
  }
  std::make_shared<HttpConnection>(*this, std::move(socket))->Start();
}

bool HttpServer::CloseOldestWaiting() {
  if (waiting_.empty()) return false;
  waiting_.front()->Close();
  return true;
}

void HttpServer::Fail(const exchange::Error& err) {
  error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  CloseListener(listener_);
  if (on_fail_) on_fail_(err);
}

void HttpServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    asio::post(ioc_, [this] {
      error_code ignored;
      acceptor_->close(ignored);
      pause_.cancel();
      std::vector<HttpConnection*> open(open_.begin(), open_.end());
      for (HttpConnection* connection : open) connection->Close();
    });
    thread_.join();
  }
  if (pool_) {
    pool_->Stop();
    // Answers the pool posted after the I/O thread ended: their connections
    // are released here, while the server still stands.
    ioc_.restart();
    ioc_.poll();
  }
  CloseListener(listener_);
}

}  // namespace runner
