// One connection of the fake server: TLS (when asked), HTTP requests with
// keep-alive, and the upgrade to a WebSocket session with a write queue.
//
// All of it runs on the server's I/O thread; a session lives as long as an
// operation of its own is pending (each handler holds a shared pointer to it).
// Destructors touch nothing but their own members, because the server's
// io_context destroys pending handlers only after the endpoints are gone.
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <deque>

#include "testkit/server_impl.h"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
void CutStream(Stream& stream) {
  error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).socket().close(ignored);
}

template <class Stream>
class WsSessionImpl : public WsSession, public std::enable_shared_from_this<WsSessionImpl<Stream>> {
 public:
  WsSessionImpl(Stream stream, Endpoint& endpoint) : ws_(std::move(stream)), endpoint_(endpoint) {}

  void Accept(http::request<http::string_body> req) {
    auto self = this->shared_from_this();
    Request handshake = FakeServer::Impl::MakeRequest(req);
    auto owned = std::make_shared<http::request<http::string_body>>(std::move(req));
    ws_.async_accept(*owned, [self, owned, handshake](error_code ec) mutable {
      if (ec) return;
      self->id_ = self->endpoint_.Attach(self, std::move(handshake));
      self->endpoint_.Connected(*self);
      self->Start();
    });
  }

  void Start() override { Read(); }

  // WsPeer
  void Send(std::string text) override {
    if (endpoint_.compress()) return SendBinary(Gzip(text));
    Queue({Kind::kText, std::move(text)});
  }
  void SendBinary(std::string bytes) override { Queue({Kind::kBinary, std::move(bytes)}); }
  void SendGzip(std::string_view text) override { SendBinary(Gzip(text)); }
  void Ping(std::string payload) override { Queue({Kind::kPing, std::move(payload)}); }
  void Close() override { Queue({Kind::kClose, {}}); }
  void Drop() override { Cut(); }
  int Id() const override { return id_; }

  void Cut() override {
    if (!ended_) CutStream(ws_.next_layer());
  }
  // Beast answers pings inside a pending read: that read is cancelled and
  // the bytes that arrive from then on are read and thrown away below the
  // WebSocket layer, so a client's pings go unanswered while the TCP
  // connection stays, as on a black-holed path.
  void Silence() override {
    silent_ = true;
    queue_.clear();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().cancel(ignored);
  }
  void SendRaw(std::string bytes) override { Queue({Kind::kRaw, std::move(bytes)}); }
  void SendThenCut(std::string bytes) override {
    Queue({Kind::kRaw, std::move(bytes)});
    Queue({Kind::kCut, {}});
  }

 private:
  enum class Kind { kText, kBinary, kPing, kClose, kRaw, kCut };
  struct Out {
    Kind kind;
    std::string data;
  };

  void Read() {
    if (silent_ || ended_) return;
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](error_code ec, size_t) {
      if (ec && self->silent_) return self->Discard();  // cancelled by Silence
      if (ec) return self->End();
      std::string frame = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->silent_) return self->Discard();
      self->endpoint_.Record(*self, frame);
      self->Read();
    });
  }

  // Reads and drops raw bytes until the connection ends; each pending read
  // keeps the session alive.
  void Discard() {
    if (ended_) return;
    auto self = this->shared_from_this();
    beast::get_lowest_layer(ws_).socket().async_read_some(
        asio::buffer(discard_), [self](error_code ec, size_t) {
          if (ec) return self->End();
          self->Discard();
        });
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    CutStream(ws_.next_layer());
    endpoint_.Detach();
  }

  void Queue(Out out) {
    if (silent_ || ended_) return;
    queue_.push_back(std::move(out));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (queue_.empty() || ended_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    auto self = this->shared_from_this();
    auto next = [self](error_code ec, size_t = 0) {
      if (ec) {
        self->writing_ = false;
        // A write cancelled by Silence leaves the connection to Discard.
        return self->silent_ ? void() : self->End();
      }
      self->WriteNext();
    };
    switch (current_.kind) {
      case Kind::kText:
      case Kind::kBinary:
        ws_.text(current_.kind == Kind::kText);
        return ws_.async_write(asio::buffer(current_.data), next);
      case Kind::kPing:
        return ws_.async_ping(websocket::ping_data(current_.data.data(), current_.data.size()),
                              next);
      case Kind::kClose:
        return ws_.async_close(websocket::close_code::normal, next);
      case Kind::kRaw:
        return asio::async_write(ws_.next_layer(), asio::buffer(current_.data), next);
      case Kind::kCut:
        writing_ = false;
        return Cut();
    }
  }

  websocket::stream<Stream> ws_;
  Endpoint& endpoint_;
  beast::flat_buffer buffer_;
  std::array<char, 4096> discard_;
  std::deque<Out> queue_;
  Out current_{Kind::kText, {}};
  bool writing_ = false;
  bool silent_ = false;
  bool ended_ = false;
  int id_ = 0;
};

template <class Stream>
class HttpSession : public Cuttable, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(FakeServer::Impl& server, Stream stream)
      : server_(server), stream_(std::move(stream)) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      auto self = this->shared_from_this();
      stream_.async_handshake(asio::ssl::stream_base::server, [self](error_code ec) {
        if (!ec) self->Read();
      });
    } else {
      Read();
    }
  }

  void Cut() override { CutStream(stream_); }

 private:
  void Read() {
    auto self = this->shared_from_this();
    req_ = {};
    http::async_read(stream_, buffer_, req_, [self](error_code ec, size_t) {
      if (ec) return self->Cut();
      self->Dispatch();
    });
  }

  void Dispatch() {
    if (websocket::is_upgrade(req_)) return Upgrade();
    Request request = FakeServer::Impl::MakeRequest(req_);
    Reply reply = server_.Serve(request);
    if (reply.drop) return Cut();
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), req_.version());
    res->set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) res->set(name, value);
    res->body() = std::move(reply.body);
    bool keep = req_.keep_alive() && !reply.close_without_length;
    if (reply.close_without_length) {
      res->keep_alive(false);
    } else {
      res->keep_alive(keep);
      res->prepare_payload();
    }
    auto self = this->shared_from_this();
    http::async_write(stream_, *res, [self, res, keep](error_code ec, size_t) {
      if (ec || !keep) return self->Cut();
      self->Read();
    });
  }

  void Upgrade() {
    Endpoint* endpoint =
        server_.FindEndpoint(std::string(req_.target().substr(0, req_.target().find('?'))));
    if (endpoint == nullptr) {
      server_.Serve(FakeServer::Impl::MakeRequest(req_));
      return Cut();
    }
    auto session = std::make_shared<WsSessionImpl<Stream>>(std::move(stream_), *endpoint);
    server_.Track(session);
    session->Accept(std::move(req_));
  }

  FakeServer::Impl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
};

}  // namespace

void StartSession(FakeServer::Impl& server, tcp::socket socket) {
  if (server.tls) {
    auto session = std::make_shared<HttpSession<TlsStream>>(
        server, TlsStream(beast::tcp_stream(std::move(socket)), *server.tls));
    server.Track(session);
    session->Start();
  } else {
    auto session =
        std::make_shared<HttpSession<PlainStream>>(server, PlainStream(std::move(socket)));
    server.Track(session);
    session->Start();
  }
}

}  // namespace testkit
