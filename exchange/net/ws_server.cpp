// The server side of WebSocket connections: the handshake on a handed-over
// socket, the read loop, the bounded outgoing queue and the close.
#include "exchange/net/ws_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

namespace exchange {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;
using ConnPtr = std::shared_ptr<WsServerConn>;

struct WsServer::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::set<ConnPtr> open;  // every connection not yet ended; I/O thread only
  std::mutex life_lock;    // guards stopped
  bool stopped = false;
};

struct WsServerConn::Impl {
  struct Frame {
    enum class Kind { kText, kPing, kPong };
    Kind kind;
    std::string text;
  };

  Impl(WsServer::Impl& s, const WsServerLimits& l, std::atomic<size_t>& n, Socket socket,
       std::string peer, std::shared_ptr<WsServerHandler> h)
      : server(s),
        limits(l),
        count(n),
        ws(std::move(socket)),
        timer(s.ioc),
        remote(std::move(peer)),
        handler(std::move(h)) {}

  // ---- I/O thread ----

  // A deadline for the step in progress; a later Arm or Disarm replaces it.
  void Arm(const ConnPtr& self, std::chrono::milliseconds after) {
    timer.expires_after(after);
    timer.async_wait([self, armed = ++armed_count](error_code ec) {
      if (!ec && armed == self->impl_->armed_count) self->impl_->End(self, Error::New("timeout"));
    });
  }
  void Disarm() {
    ++armed_count;
    timer.cancel();
  }

  void Start(const ConnPtr& self, const WsUpgrade& upgrade) {
    request.method_string(upgrade.method);
    request.target(upgrade.target);
    request.version(11);
    for (const auto& [name, value] : upgrade.headers) request.insert(name, value);
    ws.read_message_max(kWsMaxFrame);
    Arm(self, limits.handshake_timeout);
    ws.async_accept(request, [self](error_code ec) {
      Impl& impl = *self->impl_;
      if (impl.ended) return;
      impl.Disarm();
      if (ec) return impl.End(self, Error::New(ec.message()));
      impl.opened = true;
      impl.handler->OnOpen(self);
      impl.Read(self);
      impl.Pump(self);
    });
  }

  void Read(const ConnPtr& self) {
    ws.async_read(buffer, [self](error_code ec, size_t) {
      Impl& impl = *self->impl_;
      if (impl.ended) return;
      if (ec) return impl.End(self, Error::New(ec.message()));
      self->LastRecv = std::chrono::system_clock::now();
      std::string_view payload(static_cast<const char*>(impl.buffer.data().data()),
                               impl.buffer.size());
      Error err;
      try {
        err = impl.handler->OnMessage(self, payload);
      } catch (const std::exception& e) {
        err = Error::New(e.what());
      }
      impl.buffer.consume(impl.buffer.size());
      if (impl.ended) return;
      if (err) {
        // What the handler queued (its refusal) goes out before the close frame.
        impl.why = err;
        return self->Close();
      }
      impl.Read(self);
    });
  }

  // Starts writing the next queued frame, or the close frame once the queue
  // is empty and a close was asked for.
  void Pump(const ConnPtr& self) {
    Frame* next = nullptr;
    bool close = false;
    {
      std::lock_guard guard(lock);
      scheduled = false;
      if (ended || !opened || writing) return;
      if (!queue.empty()) {
        next = &queue.front();  // stays in place until written: deque keeps references
        writing = true;
      } else if (closing && !close_sent) {
        close = close_sent = writing = true;
      }
    }
    if (close) return SendClose(self);
    if (!next) return;
    Arm(self, limits.write_timeout);
    auto written = [self](error_code ec, size_t = 0) { self->impl_->Written(self, ec); };
    switch (next->kind) {
      case Frame::Kind::kText:
        ws.text(true);
        return ws.async_write(asio::buffer(next->text), written);
      case Frame::Kind::kPing:
        return ws.async_ping({}, [written](error_code ec) { written(ec); });
      case Frame::Kind::kPong:
        return ws.async_pong({}, [written](error_code ec) { written(ec); });
    }
  }

  void Written(const ConnPtr& self, error_code ec) {
    if (ended) return;
    Disarm();
    {
      std::lock_guard guard(lock);
      queued_bytes -= queue.front().text.size();
      queue.pop_front();
      writing = false;
    }
    if (ec) return End(self, Error::New(ec.message()));
    Pump(self);
  }

  void SendClose(const ConnPtr& self) {
    Arm(self, limits.write_timeout);
    ws.async_close(websocket::close_code::normal, [self](error_code ec) {
      Impl& impl = *self->impl_;
      if (impl.ended) return;
      impl.End(self, impl.why ? impl.why : ec ? Error::New(ec.message()) : Error::New("closed"));
    });
  }

  // Ends the connection once: the socket is closed (pending operations
  // abort), the handler is told, and the server forgets it.
  void End(const ConnPtr& self, const Error& reason) {
    if (ended) return;
    ended = true;
    self->closed_ = true;
    error_code ignored;
    ws.next_layer().shutdown(Socket::shutdown_both, ignored);
    ws.next_layer().close(ignored);
    Disarm();
    {
      std::lock_guard guard(lock);
      // A frame in flight stays: its aborted write may still refer to it.
      queue.erase(queue.begin() + (writing && !queue.empty() ? 1 : 0), queue.end());
      queued_bytes = 0;
    }
    server.open.erase(self);
    --count;
    if (opened) handler->OnClosed(self, why ? why : reason);
    handler.reset();  // the handler may hold the connection
  }

  WsServer::Impl& server;
  const WsServerLimits& limits;
  std::atomic<size_t>& count;
  websocket::stream<Socket> ws;
  asio::steady_timer timer;
  uint64_t armed_count = 0;
  http::request<http::empty_body> request;  // the upgrade, kept for the handshake's life
  beast::flat_buffer buffer;
  const std::string remote;
  std::shared_ptr<WsServerHandler> handler;
  bool opened = false;  // the handler heard OnOpen
  bool ended = false;
  Error why;  // the handler's reason for closing

  // ---- any thread ----
  mutable std::mutex lock;  // guards what follows
  std::deque<Frame> queue;  // the frame being written first
  size_t queued_bytes = 0;
  bool writing = false;    // a frame (or the close frame) is being written
  bool scheduled = false;  // a Pump is posted
  bool closing = false;    // Close was asked: no more frames, close after the queue
  bool close_sent = false;
};

WsServerConn::WsServerConn(std::unique_ptr<Impl> impl)
    : LastRecv(std::chrono::system_clock::now()), impl_(std::move(impl)) {}

WsServerConn::~WsServerConn() = default;

const std::string& WsServerConn::Remote() const { return impl_->remote; }

size_t WsServerConn::Queued() const {
  std::lock_guard guard(impl_->lock);
  return impl_->queued_bytes;
}

Error WsServerConn::Send(const WsCommand& value) {
  using Kind = Impl::Frame::Kind;
  if (closed_) return Error::New("send not connected");
  Impl::Frame frame{Kind::kText, {}};
  if (value.is_text && value.text == "PING") {
    frame.kind = Kind::kPing;
  } else if (value.is_text && value.text == "PONG") {
    frame.kind = Kind::kPong;
  } else {
    frame.text = value.String();
  }
  bool post = false;
  bool full = false;
  {
    std::lock_guard guard(impl_->lock);
    if (impl_->closing) return Error::New("send not connected");
    full = impl_->queued_bytes + frame.text.size() > impl_->limits.max_queue_bytes;
    if (!full) {
      impl_->queued_bytes += frame.text.size();
      impl_->queue.push_back(std::move(frame));
      post = !impl_->scheduled && !impl_->writing;
      if (post) impl_->scheduled = true;
    }
  }
  if (full) {
    Abort();
    return Error::New("send queue is full");
  }
  if (post) asio::post(impl_->server.ioc, [self = shared_from_this()] { self->impl_->Pump(self); });
  return {};
}

void WsServerConn::Close() {
  {
    std::lock_guard guard(impl_->lock);
    if (impl_->closing) return;
    impl_->closing = true;
  }
  asio::post(impl_->server.ioc, [self = shared_from_this()] { self->impl_->Pump(self); });
}

void WsServerConn::Abort() {
  closed_ = true;
  asio::post(impl_->server.ioc,
             [self = shared_from_this()] { self->impl_->End(self, Error::New("aborted")); });
}

WsServer::WsServer(WsServerLimits limits) : limits_(limits), impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

WsServer::~WsServer() { Stop(); }

void WsServer::Accept(WsUpgrade upgrade, std::shared_ptr<WsServerHandler> handler) {
  {
    std::lock_guard guard(impl_->life_lock);
    if (impl_->stopped || connections_.load() >= limits_.max_connections) {
      ::close(upgrade.fd);
      return;
    }
    ++connections_;
  }
  asio::post(impl_->ioc, [this, upgrade = std::move(upgrade), handler = std::move(handler)] {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    int family = getsockname(upgrade.fd, reinterpret_cast<sockaddr*>(&local), &size) == 0
                     ? local.ss_family
                     : AF_INET;
    Socket socket(impl_->ioc);
    error_code ec;
    socket.assign(asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP),
                  upgrade.fd, ec);
    if (ec) {
      ::close(upgrade.fd);
      --connections_;
      return;
    }
    auto conn = std::make_shared<WsServerConn>(std::make_unique<WsServerConn::Impl>(
        *impl_, limits_, connections_, std::move(socket), upgrade.remote, handler));
    impl_->open.insert(conn);
    conn->impl_->Start(conn, upgrade);
  });
}

void WsServer::Stop() {
  {
    std::lock_guard guard(impl_->life_lock);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  asio::post(impl_->ioc, [this] {
    std::vector<ConnPtr> open(impl_->open.begin(), impl_->open.end());
    for (const ConnPtr& conn : open) conn->impl_->End(conn, Error::New("server is stopped"));
  });
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace exchange
