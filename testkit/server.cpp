// The fake server's shell: listener, I/O thread, handlers, recordings, and the
// WebSocket endpoints' bookkeeping.
#include <zlib.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <cstdint>
#include <stdexcept>

#include "testkit/server_impl.h"

namespace testkit {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, boost::beast::string_view(name.data(), name.size())))
      return value;
  }
  return "";
}

std::string Request::Param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    }
  }
  return "";
}

HttpHandler Json(const nlohmann::json& value, int status) { return Text(value.dump(), status); }

HttpHandler Text(std::string body, int status, std::string content_type) {
  return [body = std::move(body), status, content_type = std::move(content_type)](const Request&) {
    Reply reply;
    reply.status = status;
    reply.body = body;
    reply.content_type = content_type;
    return reply;
  };
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("testkit: deflateInit2");
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("testkit: deflate");
  return out;
}

void AppendServerTextFrame(std::string& out, std::string_view text) {
  out.push_back(static_cast<char>(0x81));  // final fragment, text
  const uint64_t size = text.size();
  if (size < 126) {
    out.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    out.push_back(126);
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  }
  out.append(text);
}

int ClosedPort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// ---- Endpoint ----

void Endpoint::OnFrame(FrameHandler handler) {
  std::lock_guard<std::mutex> lock(state_lock_);
  on_frame_ = std::move(handler);
}

void Endpoint::OnConnect(ConnectHandler handler) {
  std::lock_guard<std::mutex> lock(state_lock_);
  on_connect_ = std::move(handler);
}

std::vector<std::string> Endpoint::Received() const {
  std::lock_guard<std::mutex> lock(state_lock_);
  return received_;
}

bool Endpoint::WaitReceived(size_t count, std::chrono::milliseconds deadline) const {
  return WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(state_lock_);
        return received_.size() >= count;
      },
      deadline);
}

void Endpoint::ClearReceived() {
  std::lock_guard<std::mutex> lock(state_lock_);
  received_.clear();
}

std::vector<Request> Endpoint::Handshakes() const {
  std::lock_guard<std::mutex> lock(state_lock_);
  return handshakes_;
}

bool Endpoint::WaitAccepted(int count, std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return accepted_ >= count; }, deadline);
}

bool Endpoint::WaitOpen(int count, std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return open_ == count; }, deadline);
}

void Endpoint::ForEach(std::function<void(WsSession&)> action) {
  asio::post(ioc_, [this, action = std::move(action)] {
    for (auto& weak : sessions_) {
      if (auto session = weak.lock()) action(*session);
    }
  });
}

void Endpoint::Push(std::string text) {
  ForEach([text = std::move(text)](WsSession& s) { s.Send(text); });
}

void Endpoint::PushTo(int connection, std::string text) {
  ForEach([connection, text = std::move(text)](WsSession& s) {
    if (s.Id() == connection) s.Send(text);
  });
}

void Endpoint::PushBinary(std::string bytes) {
  ForEach([bytes = std::move(bytes)](WsSession& s) { s.SendBinary(bytes); });
}

void Endpoint::PushGzip(std::string_view text) {
  ForEach([bytes = Gzip(text)](WsSession& s) { s.SendBinary(bytes); });
}

void Endpoint::Ping(std::string payload) {
  ForEach([payload = std::move(payload)](WsSession& s) { s.Ping(payload); });
}

void Endpoint::Drop() {
  ForEach([](WsSession& s) { s.Drop(); });
}

void Endpoint::Close() {
  ForEach([](WsSession& s) { s.Close(); });
}

void Endpoint::GoSilent() {
  ForEach([](WsSession& s) { s.Silence(); });
}

void Endpoint::SendGarbage() {
  // 0xff opens a frame with all reserved bits set, which no client accepts.
  ForEach([](WsSession& s) { s.SendRaw(std::string("\xff\xff garbage, not a frame", 24)); });
}

void Endpoint::PushEncoded(std::string bytes) {
  ForEach([bytes = std::move(bytes)](WsSession& s) { s.SendRaw(bytes); });
}

void Endpoint::CloseMidFrame() {
  // A text frame header announcing 100 bytes, followed by only 10 of them.
  ForEach([](WsSession& s) { s.SendThenCut(std::string("\x81\x64", 2) + "0123456789"); });
}

int Endpoint::Attach(const std::shared_ptr<WsSession>& session, Request handshake) {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    handshakes_.push_back(std::move(handshake));
  }
  std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
  sessions_.push_back(session);
  ++open_;
  return ++accepted_;
}

void Endpoint::Record(WsPeer& peer, const std::string& frame) {
  FrameHandler handler;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    received_.push_back(frame);
    handler = on_frame_;
  }
  if (handler) handler(peer, frame);
}

void Endpoint::Connected(WsPeer& peer) {
  ConnectHandler handler;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    handler = on_connect_;
  }
  if (handler) handler(peer);
}

// ---- FakeServer ----

FakeServer::Impl::Impl(Options opts)
    : options(std::move(opts)),
      acceptor(ioc, {asio::ip::make_address(options.host), static_cast<uint16_t>(options.port)}) {
  if (options.tls) {
    const TlsIdentity& id = options.identity ? *options.identity : LocalhostIdentity();
    tls.emplace(asio::ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(id.cert_pem));
    tls->use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
  }
}

FakeServer::Impl::~Impl() {
  ioc.stop();
  if (thread.joinable()) thread.join();
}

void FakeServer::Impl::Accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    ++connections;
    if (refuse) {
      socket.close(ec);
    } else if (hang) {
      hung.push_back(std::move(socket));
    } else {
      StartSession(*this, std::move(socket));
    }
    Accept();
  });
}

Request FakeServer::Impl::MakeRequest(const http::request<http::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : req) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = req.body();
  return r;
}

Reply FakeServer::Impl::Serve(const Request& request) {
  HttpHandler handler;
  {
    std::lock_guard<std::mutex> lock(state_lock);
    requests.push_back(request);
    auto it = handlers.find({request.method, request.path});
    if (it == handlers.end()) it = handlers.find({"*", request.path});
    // A path with an identifier in it ("/v1/order/42") goes to its prefix route ("/v1/order/*").
    for (size_t slash = request.path.rfind('/');
         it == handlers.end() && slash != std::string::npos && slash > 0;
         slash = request.path.rfind('/', slash - 1)) {
      std::string prefix = request.path.substr(0, slash + 1) + "*";
      it = handlers.find({request.method, prefix});
      if (it == handlers.end()) it = handlers.find({"*", prefix});
    }
    if (it != handlers.end()) handler = it->second;
  }
  if (!handler) return Json({{"error", "no handler"}}, 404)(request);
  return handler(request);
}

Endpoint* FakeServer::Impl::FindEndpoint(const std::string& path) {
  std::lock_guard<std::mutex> lock(state_lock);
  auto it = endpoints.find(path);
  return it == endpoints.end() ? nullptr : it->second.get();
}

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeServer::~FakeServer() = default;

void FakeServer::Stop() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeServer::Address() const {
  return impl_->options.host + ":" + std::to_string(Port());
}

std::string FakeServer::Url(std::string_view path) const {
  return (impl_->options.tls ? "https://" : "http://") + Address() + std::string(path);
}

std::string FakeServer::WsUrl(std::string_view path) const {
  return (impl_->options.tls ? "wss://" : "ws://") + Address() + std::string(path);
}

void FakeServer::Handle(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->state_lock);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<Request> FakeServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->state_lock);
  return impl_->requests;
}

bool FakeServer::WaitRequests(size_t count, std::chrono::milliseconds deadline) const {
  return WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(impl_->state_lock);
        return impl_->requests.size() >= count;
      },
      deadline);
}

int FakeServer::Connections() const { return impl_->connections; }

WsEndpoint& FakeServer::Ws(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->state_lock);
  auto& slot = impl_->endpoints[path];
  if (!slot) slot = std::make_unique<Endpoint>(impl_->ioc);
  return *slot;
}

void FakeServer::Refuse(bool on) { impl_->refuse = on; }

void FakeServer::Hang(bool on) { impl_->hang = on; }

void FakeServer::DropAll() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    for (auto& weak : impl->conns) {
      if (auto conn = weak.lock()) conn->Cut();
    }
    impl->conns.clear();
    for (auto& socket : impl->hung) {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
    impl->hung.clear();
  });
}

}  // namespace testkit
