// The connector base's HTTP client: REST calls to exchanges over http and
// https, dialled through SharedDialer so a SOCKS5 proxy applies.
//
// Every header value goes out as its text form under the canonical header
// name; the body is read whole, up to MaxBody; a status other than 200 fails
// with "status code is %v" while the body read is still returned, so the
// caller can log it. Connections are kept alive and reused per scheme, host
// and port.
//
// Money is at stake in every POST, PUT and DELETE: such a request is never
// sent twice by the client. A kept-alive connection the server has closed
// is noticed before it is used; when a request fails after its bytes were
// written, a GET or HEAD is sent once more over a fresh connection, any other
// method fails with an error that wraps ErrOutcomeUnknown (the exchange may
// have executed it), as does a 5xx answer to it. Every call has one deadline,
// Timeout, that covers the dial (and a SOCKS5 handshake), TLS, writing and
// reading; its error says which step ran out of time.
//
// Threads: any number of threads may call one client at once; each call uses
// a connection of its own (taken from the idle pool or dialled), and
// `pool_lock` in the implementation guards the idle pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "exchange/model/error.h"
#include "exchange/model/json_parse.h"
#include "log/format.h"

namespace exchange {

class RawDialer;

// The request was sent (or may have been) and no answer says what the server
// did with it: the caller must find out before it acts again.
inline const Error ErrOutcomeUnknown = Error::New("outcome unknown");

// A header value in its text form (numbers, texts, anything with a natural text).
struct HeaderValue {
  template <class T>
  HeaderValue(const T& value) : text(logging::Text(value)) {}  // NOLINT: implicit by design
  std::string text;
};

using HttpHeader = std::map<std::string, HeaderValue>;

// "x-mbx-apikey" → "X-Mbx-Apikey": each dash-separated word capitalised.
// A name holding a space or other invalid character is left as it is.
std::string CanonicalHeaderKey(std::string_view name);

// A URL as errors quote it: any password in the authority and the value of
// every query parameter whose name holds "sign", "key", "secret", "token",
// "pass", "auth" or "mnemonic" (in any case) are masked.
std::string ShownURL(std::string_view url);

class HttpClient {
 public:
  // dialer: SharedDialer when null.
  explicit HttpClient(RawDialer* dialer = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The largest response body accepted; a longer one fails the call.
  size_t MaxBody = 64 << 20;
  // Idle connections kept per host.
  size_t MaxIdlePerHost = 4;
  // The deadline of a whole call; zero for none.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);

  // A request with any method; gives the body (also with a status error).
  Result<std::string> Do(std::string_view method, const std::string& url, const HttpHeader& header,
                         std::string_view body) {
    return Send(method, url, header, body, Idempotent(method));
  }
  // Like Do, for a request that acts whatever its method (a peer whose GET
  // places an order): never sent twice, and a failure after sending, or a
  // 5xx, wraps ErrOutcomeUnknown.
  Result<std::string> DoOnce(std::string_view method, const std::string& url,
                             const HttpHeader& header, std::string_view body) {
    return Send(method, url, header, body, false);
  }
  // Methods a server treats the same however often they arrive.
  static bool Idempotent(std::string_view method) { return method == "GET" || method == "HEAD"; }

  template <class... Args>
  Result<std::string> GetBytes(const HttpHeader& header, std::string_view format,
                               const Args&... args) {
    return Do("GET", logging::Sprintf(format, args...), header, {});
  }

  template <class... Args>
  Result<std::string> PostBytes(const HttpHeader& header, std::string_view body,
                                std::string_view format, const Args&... args) {
    return Do("POST", logging::Sprintf(format, args...), header, body);
  }

  template <class... Args>
  Result<std::string> DoBytes(std::string_view method, const HttpHeader& header,
                              std::string_view body, std::string_view format, const Args&... args) {
    return Do(method, logging::Sprintf(format, args...), header, body);
  }

  // GET, decoding the JSON body into out (a model record with FromJSON, or
  // any type nlohmann::json converts to). Gives the body for logging.
  template <class T, class... Args>
  Result<std::string> GetJSON(const HttpHeader& header, T& out, std::string_view format,
                              const Args&... args) {
    auto res = Do("GET", logging::Sprintf(format, args...), header, {});
    if (!res.ok()) return res;
    return Result<std::string>(std::move(res).value(), DecodeInto(*res, out));
  }

  // POST of a JSON body (Content-Type application/json unless the header
  // names one), decoding the JSON reply into reply.
  template <class T, class... Args>
  Result<std::string> PostJSON(const HttpHeader& header, const nlohmann::json& body, T& reply,
                               std::string_view format, const Args&... args) {
    HttpHeader h = header;
    if (!HasHeader(h, "Content-Type")) h.emplace("Content-Type", "application/json");
    auto res = Do("POST", logging::Sprintf(format, args...), h, body.dump());
    if (!res.ok()) return res;
    return Result<std::string>(std::move(res).value(), DecodeInto(*res, reply));
  }

  struct Impl;

 private:
  Result<std::string> Send(std::string_view method, const std::string& url,
                           const HttpHeader& header, std::string_view body, bool idempotent);
  static bool HasHeader(const HttpHeader& header, std::string_view name);

  template <class T>
  static Error DecodeInto(const std::string& body, T& out) {
    if constexpr (requires {
                    { FromJSON(std::string_view(body), out) } -> std::same_as<Error>;
                  }) {
      return FromJSON(std::string_view(body), out);
    } else {
      auto doc = ParseJSON<nlohmann::json>(body);
      if (!doc.ok()) return doc.err();
      try {
        doc->get_to(out);
      } catch (const nlohmann::json::exception& e) {
        return Error::New(e.what());
      }
      return {};
    }
  }

  std::unique_ptr<Impl> impl_;
};

}  // namespace exchange
