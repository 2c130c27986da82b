// One WebSocket connection: dialing (ws and wss), the codec, the queue of
// outgoing frames, and the loop that runs its I/O on the keeper's context.
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "exchange/model/json_parse.h"
#include "exchange/net/dialer.h"
#include "exchange/net/http.h"
#include "exchange/net/inline_executor.h"
#include "exchange/net/read_ahead.h"
#include "exchange/net/tls_client.h"
#include "exchange/net/ws_loop.h"

namespace exchange {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using Done = WsKeepper::Loop::Done;

// ---- Loop ----

error_code WsKeepper::Loop::Run(const std::function<void(Done)>& start,
                                const std::function<void()>& on_cancel) {
  // Run returns only once `done` has run (a cancel aborts the operation, which
  // still completes), so the operation's state can live on this stack, and
  // `done`, two pointers, fits in std::function without an allocation.
  struct Op {
    bool done = false;
    error_code ec;
  };
  Op op;
  Done done = [this, &op](error_code ec) {
    std::lock_guard<std::mutex> guard(lock);
    op.ec = ec;
    op.done = true;
    turn.notify_all();
  };
  bool started = false;
  std::unique_lock<std::mutex> guard(lock);
  if (driving) {
    asio::post(ioc, [start, done] { start(done); });
    started = true;
  }
  while (!op.done) {
    if (driving) {
      turn.wait(guard);
      continue;
    }
    driving = true;
    guard.unlock();
    if (!started) {
      start(done);
      started = true;
    }
    // Only this thread runs the context now, so only it writes op.done.
    RunUntil(ioc, op.done, cancel, on_cancel, kCancelCheck);
    guard.lock();
    driving = false;
    turn.notify_all();
  }
  return op.ec;
}

void WsKeepper::Loop::WakeUp() {
  asio::post(ioc, [] {});
}

void WsKeepper::Loop::Exclusive(const std::function<void()>& body) {
  std::unique_lock<std::mutex> guard(lock);
  turn.wait(guard, [this] { return !driving; });
  driving = true;
  guard.unlock();
  body();
  guard.lock();
  driving = false;
  turn.notify_all();
}

// ---- URL ----

std::string ParsedURL::Address() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

std::string ParsedURL::HostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return has_port ? h + ":" + port : h;
}

Result<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Errorf("parse %v: missing scheme", ShownURL(url));
  for (char c : url.substr(0, sep)) u.scheme += static_cast<char>(std::tolower(c));
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target.front() == '?') u.target.insert(0, "/");
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  size_t colon = authority.rfind(':');
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Errorf("parse %v: missing ']' in host", ShownURL(url));
    }
    u.host = std::string(authority.substr(1, close - 1));
    colon = authority.size() > close + 1 && authority[close + 1] == ':' ? close + 1
                                                                        : std::string_view::npos;
  } else {
    u.host = std::string(authority.substr(0, colon));
  }
  if (u.host.empty()) return Errorf("parse %v: missing host", ShownURL(url));
  if (colon != std::string_view::npos) {
    u.port = std::string(authority.substr(colon + 1));
    u.has_port = true;
  } else if (u.scheme == "ws" || u.scheme == "http") {
    u.port = "80";
  } else {
    u.port = "443";
  }
  return u;
}

// ---- streams ----

namespace {

// The operations WsConn needs, over a plain or a TLS stream.
class WsStream {
 public:
  virtual ~WsStream() = default;
  virtual void Read(beast::flat_buffer& buffer, Done done) = 0;
  virtual void Write(std::string_view text, Done done) = 0;
  virtual void Ping(Done done) = 0;
  virtual void Pong(Done done) = 0;
  virtual void Handshake(const std::string& host, const std::string& target, Done done) = 0;
  virtual void Configure(const std::string& origin, const WsHeader& header) = 0;
  // Called for every ping, pong and close frame read.
  virtual void OnControl(std::function<void()> seen) = 0;
  // Closes the socket without a close frame; pending operations abort.
  virtual void Shut() = 0;
};

template <class Next>
class WsStreamOf : public WsStream {
 public:
  template <class... Args>
  explicit WsStreamOf(Args&&... args) : ws(std::forward<Args>(args)...) {}

  // A frame already in Beast's buffer completes inside this call.
  void Read(beast::flat_buffer& buffer, Done done) override {
    ws.async_read(buffer, asio::bind_executor(InlineExecutor(ws.get_executor().context()),
                                              [done](error_code ec, size_t) { done(ec); }));
  }
  void Write(std::string_view text, Done done) override {
    ws.text(true);
    ws.async_write(asio::buffer(text.data(), text.size()),
                   [done](error_code ec, size_t) { done(ec); });
  }
  void Ping(Done done) override { ws.async_ping({}, done); }
  void Pong(Done done) override { ws.async_pong({}, done); }
  void Handshake(const std::string& host, const std::string& target, Done done) override {
    ws.async_handshake(host, target, done);
  }
  void Configure(const std::string& origin, const WsHeader& header) override {
    ws.read_message_max(kWsMaxFrame);
    ws.set_option(websocket::stream_base::decorator([origin, header](websocket::request_type& req) {
      req.set(beast::http::field::origin, origin);
      for (const auto& [name, value] : header) req.set(name, value);
    }));
  }
  void OnControl(std::function<void()> seen) override {
    ws.control_callback(
        [seen = std::move(seen)](websocket::frame_type, beast::string_view) { seen(); });
  }
  void Shut() override {
    error_code ignored;
    beast::get_lowest_layer(ws).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
  }

  websocket::stream<Next> ws;
};

// Under TLS the read buffer holds decrypted bytes.
using PlainWs = WsStreamOf<ReadAhead<asio::ip::tcp::socket>>;
using TlsWs = WsStreamOf<ReadAhead<ssl::stream<asio::ip::tcp::socket>>>;

// A frame buffer that grew past this for a large frame is given back afterwards.
constexpr size_t kKeepBuffer = 1 << 20;

}  // namespace

struct WsConn::Impl {
  // One frame waiting to go out, and how to tell its sender it went.
  struct Outgoing {
    enum class Kind { kText, kPing, kPong };
    Kind kind;
    std::string text;
    Done done;
  };

  Impl(WsKeepper::Loop& l, std::unique_ptr<ssl::context> ctx) : loop(l), tls(std::move(ctx)) {}

  error_code Run(const std::function<void(Done)>& start) {
    return loop.Run(start, [this] { stream->Shut(); });
  }

  // Beast allows one write in flight per stream, pings included, and senders
  // of several threads meet on the driving thread: a frame that finds another
  // one going out waits in the queue, and each completion starts the next.
  // Runs on the driving thread only.
  void Enqueue(Outgoing out) {
    outbox.push_back(std::move(out));
    if (outbox.size() == 1) WriteFront();
  }

  void WriteFront() {
    Outgoing& out = outbox.front();
    Done next = [this](error_code ec) {
      Done done = std::move(outbox.front().done);
      outbox.pop_front();
      if (!outbox.empty()) WriteFront();
      // Last: the sender may drop the connection as soon as it is told.
      done(ec);
    };
    switch (out.kind) {
      case Outgoing::Kind::kText:
        return stream->Write(out.text, std::move(next));
      case Outgoing::Kind::kPing:
        return stream->Ping(std::move(next));
      case Outgoing::Kind::kPong:
        return stream->Pong(std::move(next));
    }
  }

  WsKeepper::Loop& loop;
  std::unique_ptr<ssl::context> tls;  // outlives the stream that uses it
  std::unique_ptr<WsStream> stream;
  beast::flat_buffer buffer;
  // Frames to write, the one in flight first; only the driving thread touches it.
  std::deque<Outgoing> outbox;
};

// A pong answering the keeper's ping is the only sign of life of a quiet
// stream, so control frames count as received.
WsConn::WsConn(std::unique_ptr<Impl> impl)
    : LastRecv(std::chrono::system_clock::now()), impl_(std::move(impl)) {
  if (impl_ && impl_->stream) {
    impl_->stream->OnControl([this] { LastRecv = std::chrono::system_clock::now(); });
  }
}

WsConn::~WsConn() = default;

Error WsConn::Send(const WsCommand& value) {
  if (!impl_) return Error::New("send not connected");
  using Kind = Impl::Outgoing::Kind;
  Impl::Outgoing out{Kind::kText, {}, nullptr};
  if (value.is_text && value.text == "PING") {
    out.kind = Kind::kPing;
  } else if (value.is_text && value.text == "PONG") {
    out.kind = Kind::kPong;
  } else {
    out.text = value.String();
  }
  error_code ec = impl_->Run([&](Done done) {
    out.done = std::move(done);
    impl_->Enqueue(std::move(out));
  });
  return ec ? Error::New(ec.message()) : Error();
}

Error WsConn::Receive(WsValue& value) {
  if (!impl_) return Error::New("recv not connected");
  beast::flat_buffer& buffer = impl_->buffer;
  buffer.consume(buffer.size());
  if (buffer.capacity() > kKeepBuffer) buffer.shrink_to_fit();
  error_code ec = impl_->Run([&](Done done) { impl_->stream->Read(buffer, done); });
  if (ec) return Error::New(ec.message());
  const auto now = std::chrono::system_clock::now();
  LastRecv = now;
  if (Stats) {
    Stats->frames.fetch_add(1, std::memory_order_relaxed);
    Stats->last_frame_ns.store(now.time_since_epoch() / std::chrono::nanoseconds(1),
                               std::memory_order_relaxed);
  }
  // Room after the payload, so that a parser may read ahead without a copy.
  buffer.prepare(kWsPayloadPadding);
  std::string_view payload(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::string inflated;
  if (Decompress) {
    auto out = Decompress(payload);
    if (!out.ok()) {
      if (Stats) Stats->decode_failures.fetch_add(1, std::memory_order_relaxed);
      return out.err();
    }
    inflated = std::move(out).value();
    if (inflated.capacity() < inflated.size() + kWsPayloadPadding) {
      inflated.reserve(inflated.size() + kWsPayloadPadding);
    }
    payload = inflated;
  }
  if (Error err = value.Decode(payload)) {
    if (Stats) Stats->decode_failures.fetch_add(1, std::memory_order_relaxed);
    return err;
  }
  if (!Message) return {};
  Handling = true;
  Error err = Message->OnMessage(payload, value);
  // The time the handler took was not the peer's silence.
  LastRecv = std::chrono::system_clock::now();
  Handling = false;
  return err;
}

void WsConn::Close() {
  if (!impl_) return;
  impl_->Run([this](Done done) {
    impl_->stream->Shut();
    done({});
  });
}

Error JsonValue::Decode(std::string_view payload) {
  auto doc = ParseJSON<nlohmann::json>(payload);
  if (!doc.ok()) return doc.err();
  Value = std::move(doc).value();
  return {};
}

// ---- dialing ----

namespace {

// Runs one handshake step, abandoned with "timeout" after `limit` (the
// socket is shut, which aborts the step).
Error WithDeadline(WsConn::Impl& conn, std::chrono::nanoseconds limit,
                   const std::function<void(Done)>& step) {
  struct State {
    explicit State(asio::io_context& ioc) : timer(ioc) {}
    asio::steady_timer timer;
    bool timed_out = false;
  };
  auto state = std::make_shared<State>(conn.loop.ioc);
  error_code ec = conn.Run([&](Done done) {
    state->timer.expires_after(limit);
    state->timer.async_wait([state, &conn](error_code e) {
      if (e) return;
      state->timed_out = true;
      conn.stream->Shut();
    });
    step([state, done](error_code e) {
      state->timer.cancel();
      done(e);
    });
  });
  // Let the timer's aborted wait run before the state can outlive the connection.
  conn.Run([state](Done done) { asio::post(state->timer.get_executor(), [done] { done({}); }); });
  if (state->timed_out) return Error::New("timeout");
  if (ec) return Error::New(ec.message());
  return {};
}

}  // namespace

Result<std::shared_ptr<WsConn>> DialWs(WsKeepper::Loop& loop, RawDialer& dialer,
                                       const std::string& url, const WsHeader& header,
                                       std::chrono::nanoseconds handshake_timeout) {
  auto parsed = ParseURL(url);
  if (!parsed.ok()) return parsed.err();
  const ParsedURL& u = *parsed;
  if (u.scheme != "ws" && u.scheme != "wss") {
    return Errorf("bad scheme %v in %v", u.scheme, ShownURL(url));
  }
  bool secure = u.scheme == "wss";

  asio::ip::tcp::socket socket(loop.ioc);
  Error err;
  loop.Exclusive([&] { err = dialer.Dial(socket, "tcp", u.Address(), loop.cancel); });
  if (err) return err;

  std::unique_ptr<WsConn::Impl> impl;
  if (secure) {
    impl = std::make_unique<WsConn::Impl>(loop, NewTlsClientContext());
    auto stream = std::make_unique<TlsWs>(std::move(socket), *impl->tls);
    auto& tls = stream->ws.next_layer().next_layer();
    PrepareTlsClient(tls, u.host);
    impl->stream = std::move(stream);
    Error e = WithDeadline(*impl, handshake_timeout,
                           [&](Done done) { tls.async_handshake(ssl::stream_base::client, done); });
    if (e) return e;
  } else {
    impl = std::make_unique<WsConn::Impl>(loop, nullptr);
    impl->stream = std::make_unique<PlainWs>(std::move(socket));
  }
  impl->stream->Configure((secure ? "https://" : "http://") + u.HostHeader(), header);
  WsStream& stream = *impl->stream;
  Error e = WithDeadline(*impl, handshake_timeout,
                         [&](Done done) { stream.Handshake(u.HostHeader(), u.target, done); });
  if (e) {
    stream.Shut();
    return e;
  }
  return std::make_shared<WsConn>(std::move(impl));
}

}  // namespace exchange
