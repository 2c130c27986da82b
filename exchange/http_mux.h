// The router of an HTTP server, as the market sees it: the market registers
// its query endpoints and its WebSocket endpoint here, and the host's HTTP
// service implements it, so the exchange subsystem needs nothing of the host.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "exchange/net/ws_server.h"

namespace exchange {

struct HttpCall {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
};

class HttpMux {
 public:
  using CallHandler = std::function<HttpAnswer(const HttpCall&)>;
  using UpgradeHandler = std::function<void(WsUpgrade)>;

  virtual ~HttpMux() = default;
  // A request of any method whose path matches the regular expression
  // (searched). The handler may block (market calls reach exchanges), so the
  // server must not run it where it would hold up other clients.
  virtual void HandleCall(const std::string& pattern, CallHandler handler) = 0;
  // A WebSocket upgrade request whose path matches: the socket is handed
  // over with the request, and the server forgets the connection.
  virtual void HandleUpgrade(const std::string& pattern, UpgradeHandler handler) = 0;
};

}  // namespace exchange
