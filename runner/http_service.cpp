// The host's HTTP service on Beast: filters, routing, TCP and Unix sockets.
#include "runner/http_service.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

namespace runner {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

std::string HttpDate(std::time_t when) {
  std::tm gmt{};
  gmtime_r(&when, &gmt);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return text;
}

void ApplyFilters(const HttpRequest& request, HttpResponse& response) {
  if (!request.Header("Origin").empty()) {
    response.SetHeader("Access-Control-Allow-Origin", "*");
    response.SetHeader("Access-Control-Allow-Headers",
                       "Origin, X-Requested-With, Content-Type, Accept");
    response.SetHeader("Access-Control-Allow-Methods", "GET, POST");
  }
  response.SetHeader("Expires", "Tue, 01 Jan 1980 00:00:00 GMT");
  response.SetHeader("Last-Modified", HttpDate(std::time(nullptr)));
  response.SetHeader("Cache-Control", "no-cache, must-revalidate, post-check=0, pre-check=0");
  response.SetHeader("Pragma", "no-cache");
}

// Percent-decoding of a path ("+" stays as it is); nullopt on a bad escape.
std::optional<std::string> PathUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isxdigit(text[i + 1]) || !isxdigit(text[i + 2])) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// "listen tcp 127.0.0.1:80: bind: address already in use", as the platform says it.
exchange::Error ListenError(const char* network, const std::string& address, const char* step,
                            const error_code& ec) {
  std::string reason = ec.message();
  if (!reason.empty() && isupper(static_cast<unsigned char>(reason[0])) &&
      !(reason.size() > 1 && isupper(static_cast<unsigned char>(reason[1])))) {
    reason[0] = static_cast<char>(tolower(static_cast<unsigned char>(reason[0])));
  }
  return exchange::Errorf("listen %v %v: %v%v", network, address, step, reason);
}

HttpResponse PlainError(int status, const std::string& text) {
  HttpResponse response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = text;
  return response;
}

}  // namespace

struct HttpService::Impl {
  asio::io_context ioc;
  std::unique_ptr<asio::ip::tcp::acceptor> tcp;
  std::unique_ptr<asio::local::stream_protocol::acceptor> unix_socket;
  std::string address;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};

  std::mutex lock;               // guards open_fds and connections
  std::condition_variable idle;  // signalled when a connection ends
  std::set<int> open_fds;
  int connections = 0;
};

HttpService::HttpService() : impl_(std::make_unique<Impl>()) {}

HttpService::~HttpService() { Stop(); }

void HttpService::Handle(const std::string& pattern, HttpHandler handler) {
  routes_.push_back({std::regex(pattern), std::move(handler)});
}

HttpResponse HttpService::Dispatch(const HttpRequest& request) const {
  HttpResponse response;
  ApplyFilters(request, response);
  if (request.method == "OPTIONS" && !request.Header("Origin").empty()) return response;
  for (const auto& route : routes_) {
    if (std::regex_search(request.path, route.pattern)) {
      route.handler(request, response);
      break;
    }
  }
  return response;
}

exchange::Error HttpService::Listen(const std::string& address) {
  error_code ec;
  if (!address.empty() && address[0] == '/') {
    size_t comma = address.find(',');
    std::string path = address.substr(0, comma);
    auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(impl_->ioc);
    acceptor->open(asio::local::stream_protocol(), ec);
    if (ec) return ListenError("unix", path, "socket: ", ec);
    acceptor->bind(asio::local::stream_protocol::endpoint(path), ec);
    if (ec) return ListenError("unix", path, "bind: ", ec);
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ListenError("unix", path, "listen: ", ec);
    if (comma != std::string::npos) {
      std::string mode_text = address.substr(comma + 1);
      char* end = nullptr;
      long mode = strtol(mode_text.c_str(), &end, 8);
      if (mode_text.empty() || *end != '\0' || mode < 0 || mode > 07777) {
        return exchange::Errorf("listen unix %v: invalid mode %v", path, mode_text);
      }
      if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        return exchange::Errorf("chmod %v: %v", path, strerror(errno));
      }
    }
    impl_->unix_socket = std::move(acceptor);
    impl_->address = path;
    return {};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return exchange::Errorf("listen tcp %v: missing port in address", address);
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  asio::ip::tcp::resolver resolver(impl_->ioc);
  auto endpoints =
      resolver.resolve(host.empty() ? "0.0.0.0" : host, port, asio::ip::tcp::resolver::passive, ec);
  if (ec) return ListenError("tcp", address, "lookup: ", ec);
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(impl_->ioc);
  asio::ip::tcp::endpoint endpoint = *endpoints.begin();
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ListenError("tcp", address, "socket: ", ec);
  acceptor->bind(endpoint, ec);
  if (ec) return ListenError("tcp", address, "bind: ", ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenError("tcp", address, "listen: ", ec);
  auto bound = acceptor->local_endpoint();
  impl_->address = bound.address().to_string() + ":" + std::to_string(bound.port());
  impl_->tcp = std::move(acceptor);
  return {};
}

std::string HttpService::Address() const { return impl_->address; }

namespace {

// After refusing an oversized body, reads and drops what the client still
// sends (up to a bound), so that closing does not reset the connection before
// the client has read the refusal.
template <class Socket>
void DrainBeforeClose(Socket& socket) {
  error_code ec;
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  char sink[16384];
  size_t drained = 0;
  while (!ec && drained < 4 * HttpService::kMaxBody)
    drained += socket.read_some(asio::buffer(sink), ec);
}

// Reads requests from one connection and answers them until it closes.
template <class Socket>
void ServeConnection(Socket& socket, const HttpService& service) {
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(HttpService::kMaxBody);
    error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return;
    HttpResponse reply;
    bool keep_alive = false;
    HttpRequest request;
    if (ec == http::error::body_limit) {
      reply = PlainError(413, "request body too large");
    } else if (ec) {
      if (!parser.is_header_done()) {
        reply = PlainError(400, "bad request");
      } else {
        return;  // the connection broke mid-body; nobody is left to answer
      }
    } else {
      auto& message = parser.get();
      request.method = std::string(message.method_string());
      std::string_view target(message.target().data(), message.target().size());
      size_t question = target.find('?');
      auto path = PathUnescape(target.substr(0, question));
      if (question != std::string_view::npos) request.query = target.substr(question + 1);
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = std::move(message.body());
      keep_alive = message.keep_alive();
      if (!path) {
        reply = PlainError(400, "invalid URL escape");
      } else {
        request.path = std::move(*path);
        reply = service.Dispatch(request);
      }
    }
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = std::move(reply.body);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    http::write(socket, response, ec);
    if (!ec && reply.status == 413) DrainBeforeClose(socket);
    if (ec || !keep_alive) return;
  }
}

}  // namespace

void HttpService::Serve(std::function<void(const exchange::Error&)> on_fail) {
  Impl& impl = *impl_;
  impl.accept_thread = std::thread([this, &impl, on_fail] {
    while (!impl.stopping) {
      error_code ec;
      auto run = [&](auto& acceptor) {
        auto socket = std::make_shared<std::decay_t<decltype(acceptor.accept())>>(impl.ioc);
        acceptor.accept(*socket, ec);
        if (ec) return;
        std::lock_guard<std::mutex> lock(impl.lock);
        impl.open_fds.insert(socket->native_handle());
        ++impl.connections;
        std::thread([this, &impl, socket] {
          ServeConnection(*socket, *this);
          std::lock_guard<std::mutex> lock(impl.lock);
          impl.open_fds.erase(socket->native_handle());
          error_code ignored;
          socket->close(ignored);
          --impl.connections;
          impl.idle.notify_all();
        }).detach();
      };
      if (impl.tcp) run(*impl.tcp);
      if (impl.unix_socket) run(*impl.unix_socket);
      if (ec && !impl.stopping) {
        if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
            ec == asio::error::no_buffer_space) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        if (on_fail) on_fail(exchange::Errorf("http serve %v: %v", impl.address, ec.message()));
        return;
      }
    }
  });
}

void HttpService::Stop() {
  Impl& impl = *impl_;
  if (impl.stopping.exchange(true)) return;
  // shutdown() wakes a blocked accept or read without racing on the objects.
  if (impl.tcp) ::shutdown(impl.tcp->native_handle(), SHUT_RDWR);
  if (impl.unix_socket) ::shutdown(impl.unix_socket->native_handle(), SHUT_RDWR);
  if (impl.accept_thread.joinable()) impl.accept_thread.join();
  std::unique_lock<std::mutex> lock(impl.lock);
  for (int fd : impl.open_fds) ::shutdown(fd, SHUT_RDWR);
  impl.idle.wait(lock, [&] { return impl.connections == 0; });
  if (impl.unix_socket) ::unlink(impl.address.c_str());
}

}  // namespace runner
