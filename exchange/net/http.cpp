// The HTTP client: pooled keep-alive connections, each with its own
// io_context, driven synchronously by the calling thread.
#include "exchange/net/http.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <variant>
#include <vector>

#include "exchange/codec/query.h"
#include "exchange/codec/text.h"
#include "exchange/net/deadline.h"
#include "exchange/net/dialer.h"
#include "exchange/net/tls_client.h"
#include "exchange/net/ws_loop.h"
#include "log/mask.h"

namespace exchange {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Whether a query parameter's name says it carries a signature, key, secret,
// token, password or mnemonic (in any case).
bool NamesACredential(std::string_view name) {
  static constexpr std::string_view kWords[] = {"sign", "key",  "secret",  "token",
                                                "pass", "auth", "mnemonic"};
  const std::string lower = Lower(name);
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

}  // namespace

std::string ShownURL(std::string_view url) {
  std::string out(url);
  // A password in the authority: "scheme://user:password@host".
  if (size_t scheme = out.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?#", start);
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end);
    size_t colon =
        at == std::string::npos || at < start ? std::string::npos : out.find(':', start);
    if (colon != std::string::npos && colon < at) {
      out.replace(colon + 1, at - colon - 1, logging::Mask(out.substr(colon + 1, at - colon - 1)));
    }
  }
  size_t query = out.find('?');
  if (query == std::string::npos) return out;
  std::string fragment;
  if (size_t hash = out.find('#', query); hash != std::string::npos) {
    fragment = out.substr(hash);
    out.resize(hash);
  }
  return MaskQueryValues(std::move(out), NamesACredential) + fragment;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    bool token = std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

bool HttpClient::HasHeader(const HttpHeader& header, std::string_view name) {
  std::string canonical = CanonicalHeaderKey(name);
  for (const auto& [key, value] : header) {
    if (CanonicalHeaderKey(key) == canonical) return true;
  }
  return false;
}

namespace {

// One connection with its own context; only the thread that took it from the
// pool touches it.
struct Conn {
  asio::io_context ioc;
  std::variant<std::monostate, tcp::socket, ssl::stream<tcp::socket>> stream;
  beast::flat_buffer buffer;

  // Runs one asynchronous step to completion on this thread; a raised
  // cancel flag (the call's deadline) closes the socket, which aborts it.
  // `bytes` receives what a write reports as transferred.
  template <class Start>
  error_code Step(const std::atomic<bool>* cancel, Start start, size_t* bytes = nullptr) {
    bool done = false;
    error_code result;
    start([&](error_code ec, auto&&... rest) {
      result = ec;
      if constexpr (sizeof...(rest) == 1) {
        if (bytes) *bytes = static_cast<size_t>((rest, ...));
      }
      done = true;
    });
    RunUntil(ioc, done, cancel, [this] { Close(); });
    return result;
  }

  // True when the server has closed this idle connection, or sent bytes
  // nobody asked for: it is not used again.
  bool Stale() {
    int fd = -1;
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            fd = beast::get_lowest_layer(s).native_handle();
          }
        },
        stream);
    if (fd < 0) return true;
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }

  void Close() {
    error_code ignored;
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            beast::get_lowest_layer(s).close(ignored);
          }
        },
        stream);
  }
};

}  // namespace

struct HttpClient::Impl {
  RawDialer* dialer;
  std::mutex pool_lock;  // guards idle and tls
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
  std::shared_ptr<ssl::context> tls;

  // An idle connection that is still open, or none.
  std::unique_ptr<Conn> TakeIdle(const std::string& key) {
    for (;;) {
      std::unique_ptr<Conn> conn;
      {
        std::lock_guard<std::mutex> guard(pool_lock);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        conn = std::move(it->second.back());
        it->second.pop_back();
      }
      if (!conn->Stale()) return conn;
      conn->Close();
    }
  }

  void PutIdle(const std::string& key, std::unique_ptr<Conn> conn, size_t max) {
    std::lock_guard<std::mutex> guard(pool_lock);
    auto& list = idle[key];
    if (list.size() < max) list.push_back(std::move(conn));
  }

  std::shared_ptr<ssl::context> Tls() {
    std::lock_guard<std::mutex> guard(pool_lock);
    if (!tls) {
      tls = NewTlsClientContext();
    }
    return tls;
  }

  Result<std::unique_ptr<Conn>> Dial(const ParsedURL& u, const std::atomic<bool>* cancel) {
    auto conn = std::make_unique<Conn>();
    tcp::socket socket(conn->ioc);
    if (Error err = dialer->Dial(socket, "tcp", u.Address(), cancel)) return err;
    if (u.scheme == "http") {
      conn->stream.emplace<tcp::socket>(std::move(socket));
      return conn;
    }
    auto ctx = Tls();
    auto& s = conn->stream.emplace<ssl::stream<tcp::socket>>(std::move(socket), *ctx);
    PrepareTlsClient(s, u.host);
    error_code ec =
        conn->Step(cancel, [&](auto done) { s.async_handshake(ssl::stream_base::client, done); });
    if (ec) return Error::New(ec.message());
    return conn;
  }
};

HttpClient::HttpClient(RawDialer* dialer) : impl_(std::make_unique<Impl>()) {
  impl_->dialer = dialer != nullptr ? dialer : &SharedDialer;
}

HttpClient::~HttpClient() = default;

namespace {

struct Exchange {
  error_code write_ec;
  error_code read_ec;
  size_t written = 0;
  bool got_bytes = false;
};

template <class Stream>
Exchange RoundTrip(Conn& conn, Stream& stream, http::request<http::string_body>& req,
                   http::response_parser<http::string_body>& parser, size_t max_body,
                   const std::atomic<bool>* cancel) {
  Exchange x;
  x.write_ec =
      conn.Step(cancel, [&](auto done) { http::async_write(stream, req, done); }, &x.written);
  if (x.write_ec) return x;
  size_t before = conn.buffer.size();
  x.read_ec = conn.Step(
      cancel, [&](auto done) { http::async_read_header(stream, conn.buffer, parser, done); });
  x.got_bytes = parser.got_some() || conn.buffer.size() > before;
  if (x.read_ec) return x;
  // The parser's own limit is not applied to a declared Content-Length in
  // this Beast version, so a declared length is checked here before reading.
  if (auto length = parser.content_length(); length && *length > max_body) {
    x.read_ec = http::error::body_limit;
    return x;
  }
  x.read_ec =
      conn.Step(cancel, [&](auto done) { http::async_read(stream, conn.buffer, parser, done); });
  return x;
}

}  // namespace

Result<std::string> HttpClient::Send(std::string_view method, const std::string& url,
                                     const HttpHeader& header, std::string_view body,
                                     bool idempotent) {
  auto parsed = ParseURL(url);
  if (!parsed.ok()) return parsed.err();
  const ParsedURL& u = *parsed;
  if (u.scheme != "http" && u.scheme != "https") {
    return Errorf("%v %q: unsupported protocol scheme %q", method, ShownURL(url), u.scheme);
  }
  http::request<http::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(u.target);
  req.version(11);
  req.set(http::field::host, u.HostHeader());
  req.set(http::field::user_agent, "tarnwell");
  for (const auto& [name, value] : header) req.set(CanonicalHeaderKey(name), value.text);
  req.body() = std::string(body);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.prepare_payload();
  }
  req.keep_alive(true);

  const std::string key = u.scheme + "://" + u.Address();
  // Errors quote the URL with its credentials masked: they reach log lines
  // and the worker. Made only when a call fails.
  auto shown = [&url] { return ShownURL(url); };
  Deadline deadline(Timeout);
  auto timed_out = [&](const char* step) {
    return Errorf("%v %q: deadline %v exceeded %v", method, shown(), Timeout, step);
  };
  // A failure once the request may have reached the server.
  auto unknown = [&](std::string message) {
    return idempotent ? Error::New(std::move(message))
                      : Error::Wrap(ErrOutcomeUnknown, message + ", outcome unknown");
  };
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn = impl_->TakeIdle(key);
    bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = impl_->Dial(u, deadline.Flag());
      if (deadline.Expired()) return timed_out("before the request was sent");
      if (!dialed.ok()) return Errorf("%v %q: %v", method, shown(), dialed.err());
      conn = std::move(dialed).value();
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(MaxBody);
    parser.header_limit(64 << 10);
    conn->buffer.consume(conn->buffer.size());
    Exchange x = std::visit(
        [&](auto& s) -> Exchange {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            return {};
          } else {
            return RoundTrip(*conn, s, req, parser, MaxBody, deadline.Flag());
          }
        },
        conn->stream);
    if (deadline.Expired() && (x.write_ec || x.read_ec)) {
      conn->Close();
      if (x.written == 0 && x.write_ec) return timed_out("before the request was sent");
      return Error::Wrap(idempotent ? Error() : ErrOutcomeUnknown,
                         timed_out(idempotent ? "waiting for the reply"
                                              : "waiting for the reply, outcome unknown")
                             .Message());
    }
    // A kept-alive connection that fails before any reply was closed by the
    // server meanwhile: the request goes once more over a fresh connection,
    // unless it may have reached the server and is not safe to repeat.
    bool nothing_sent = x.write_ec && x.written == 0;
    if (reused && attempt == 0 && (x.write_ec || (x.read_ec && !x.got_bytes)) &&
        (idempotent || nothing_sent)) {
      conn->Close();
      continue;
    }
    error_code ec = x.write_ec ? x.write_ec : x.read_ec;
    if (ec == http::error::body_limit) {
      conn->Close();
      return Errorf("%v %q: response body exceeds %v bytes", method, shown(), MaxBody);
    }
    if (ec) {
      conn->Close();
      std::string message = logging::Sprintf("%v %q: %v", method, shown(), ec.message());
      return nothing_sent ? Error::New(message) : unknown(message);
    }
    auto& res = parser.get();
    int status = res.result_int();
    std::string reply = std::move(res.body());
    if (res.keep_alive() && !parser.need_eof()) {
      impl_->PutIdle(key, std::move(conn), MaxIdlePerHost);
    } else {
      conn->Close();
    }
    if (status >= 500 && !idempotent) {
      return Result<std::string>(std::move(reply), Error::Wrap(ErrOutcomeUnknown,
                                                               logging::Sprintf("status code is %v", status)));
    }
    if (status != 200)
      return Result<std::string>(std::move(reply), Errorf("status code is %v", status));
    return reply;
  }
}

}  // namespace exchange
