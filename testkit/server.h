// A fake exchange on loopback: HTTP handlers per method and path, WebSocket
// endpoints per path, optional TLS, and faults on demand.
//
// A test drives it like a conversation:
//
//   testkit::FakeServer ex;
//   ex.Handle("GET", "/api/v3/time", testkit::Json({{"serverTime", 1}}));
//   auto& ws = ex.Ws("/stream");
//   ws.OnFrame([](testkit::WsPeer& peer, const std::string& frame) {
//     if (frame.find("SUBSCRIBE") != std::string::npos) peer.Send(R"({"result":null,"id":1})");
//   });
//   ... start the connector at ex.WsUrl("/stream") ...
//   ASSERT_TRUE(ws.WaitReceived(1));
//   ws.Push(R"({"e":"24hrTicker","s":"BTCUSDT"})");
//   ws.Drop();  // the connector must reconnect and subscribe again
//
// Threads: all network work runs on the server's own I/O thread. Handlers and
// frame callbacks run on that thread, one at a time, and must not block. Every
// other member may be called from any thread; recorded requests and frames are
// guarded by the server's lock (`state_lock` in the implementation).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/tls.h"

namespace testkit {

using namespace std::chrono_literals;

// One HTTP request (or WebSocket handshake) as the server received it.
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;                                         // without '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;

  // The first value of a header, matched without regard to case; empty if absent.
  std::string Header(std::string_view name) const;
  // A query parameter's value (not percent-decoded); empty if absent.
  std::string Param(std::string_view name) const;
};

// An HTTP reply. A reply without body length (chunked, or closed at the end)
// and delays are faults the tests ask for explicitly.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool close_without_length = false;  // no Content-Length: the body ends when the connection closes
  bool drop = false;  // the request was read (and handled), the connection closes without an answer
};

using HttpHandler = std::function<Reply(const Request&)>;

// A handler answering every request with this JSON value and status.
HttpHandler Json(const nlohmann::json& value, int status = 200);
// A handler answering with this text as it is.
HttpHandler Text(std::string body, int status = 200, std::string content_type = "application/json");

// The server side of one WebSocket connection, handed to frame callbacks.
// Valid only during the callback; sends are queued and written in order.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void Send(std::string text) = 0;
  virtual void SendJson(const nlohmann::json& value) { Send(value.dump()); }
  virtual void SendBinary(std::string bytes) = 0;
  // A binary frame holding the gzip compression of the text.
  virtual void SendGzip(std::string_view text) = 0;
  virtual void Ping(std::string payload = {}) = 0;
  // A clean WebSocket close.
  virtual void Close() = 0;
  // Cuts the TCP connection without a close frame.
  virtual void Drop() = 0;
  // Which connection of the endpoint this is: 1 for the first accepted, and so on.
  virtual int Id() const = 0;
};

using FrameHandler = std::function<void(WsPeer& peer, const std::string& frame)>;
using ConnectHandler = std::function<void(WsPeer& peer)>;

// A WebSocket path of the server: records what clients send and acts on
// every open connection of this path.
class WsEndpoint {
 public:
  virtual ~WsEndpoint() = default;

  // Called for each data frame received (after it is recorded).
  virtual void OnFrame(FrameHandler handler) = 0;
  // Called after each handshake, before reading starts.
  virtual void OnConnect(ConnectHandler handler) = 0;
  // Every outgoing data frame is sent as a gzip-compressed binary frame.
  virtual void CompressFrames(bool on) = 0;

  // Data frames received on this path, from all connections, in arrival order.
  virtual std::vector<std::string> Received() const = 0;
  // Waits until at least `count` frames were received in all.
  virtual bool WaitReceived(size_t count, std::chrono::milliseconds deadline = 5s) const = 0;
  // Forgets the received frames.
  virtual void ClearReceived() = 0;
  // Handshake requests, in order (for headers such as Origin).
  virtual std::vector<Request> Handshakes() const = 0;
  // Number of connections accepted so far, and of those still open.
  virtual int Accepted() const = 0;
  virtual int Open() const = 0;
  // Waits until at least `count` connections have been accepted in all.
  virtual bool WaitAccepted(int count, std::chrono::milliseconds deadline = 5s) const = 0;
  virtual bool WaitOpen(int count, std::chrono::milliseconds deadline = 5s) const = 0;

  // Pushes to every open connection.
  virtual void Push(std::string text) = 0;
  virtual void PushJson(const nlohmann::json& value) { Push(value.dump()); }
  // Pushes to the one connection whose WsPeer::Id is `connection`, if it is still open.
  virtual void PushTo(int connection, std::string text) = 0;
  virtual void PushBinary(std::string bytes) = 0;
  virtual void PushGzip(std::string_view text) = 0;
  // Pushes already encoded frames (AppendServerTextFrame) to every open
  // connection in one write, below the WebSocket layer: a load bench's way
  // to cost a copy per frame rather than a write.
  virtual void PushEncoded(std::string bytes) = 0;
  virtual void Ping(std::string payload = {}) = 0;

  // Faults, on every open connection.
  virtual void Drop() = 0;           // cut TCP without a close frame
  virtual void Close() = 0;          // clean WebSocket close
  virtual void GoSilent() = 0;       // stop reading, answering and pushing; keep TCP open
  virtual void SendGarbage() = 0;    // bytes that are no WebSocket frame
  virtual void CloseMidFrame() = 0;  // half a frame, then cut TCP
};

class FakeServer {
 public:
  struct Options {
    // The listening address; port 0 lets the system choose.
    std::string host = "127.0.0.1";
    int port = 0;
    bool tls = false;
    // The certificate served with tls; LocalhostIdentity() when empty.
    std::optional<TlsIdentity> identity;
  };

  FakeServer();
  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int Port() const;
  // "host:port", such as "127.0.0.1:port"
  std::string Address() const;
  // "http://host:port" + path, or https with tls.
  std::string Url(std::string_view path = "") const;
  // "ws://host:port" + path, or wss with tls.
  std::string WsUrl(std::string_view path) const;

  // Handler for a method ("GET", "POST", ...; "*" for any) and a path
  // without query. A path ending in "/*" also takes every longer path under
  // it that has no handler of its own (identifiers in the path: "/v1/order/*").
  // Unhandled requests get 404 with {"error":"no handler"}.
  void Handle(std::string method, std::string path, HttpHandler handler);
  // HTTP requests received, in order (WebSocket handshakes excluded).
  std::vector<Request> Requests() const;
  bool WaitRequests(size_t count, std::chrono::milliseconds deadline = 5s) const;
  // Number of TCP connections accepted so far.
  int Connections() const;

  // The WebSocket endpoint at this path, created on first use.
  WsEndpoint& Ws(const std::string& path);

  // Faults for new connections: refuse closes each one at once after accept;
  // hang accepts and then never reads or answers.
  void Refuse(bool on);
  void Hang(bool on);
  // Cuts every open connection, HTTP and WebSocket.
  void DropAll();
  // Ends the I/O thread: no handler runs after this returns. A fake calls it
  // first in its destructor, since its handlers use members that are gone
  // before the server is.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Options for a TLS server with the given certificate (LocalhostIdentity() by default).
inline FakeServer::Options WithTls(std::optional<TlsIdentity> identity = std::nullopt) {
  FakeServer::Options options;
  options.tls = true;
  options.identity = std::move(identity);
  return options;
}

// Waits until `condition` holds, polling; false when the deadline passes first.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 5s);

// The gzip compression of data.
std::string Gzip(std::string_view data);

// Appends one unmasked, final text frame carrying `text`, as a server sends it.
void AppendServerTextFrame(std::string& out, std::string_view text);

// A loopback port on which nothing listens (connections are refused).
int ClosedPort();

}  // namespace testkit
