// The server side of WebSocket connections: sockets an HTTP server accepted
// and read an upgrade request from are handed over here, answered with the
// handshake and served with the same codec and frame limit as the keeper's
// client connections.
//
// Threads. One I/O thread per WsServer runs every connection asynchronously:
// it reads frames and calls the connection's handler (OnMessage, OnClosed)
// there, one call at a time, so handlers must not block. Send and Close may
// be called from any thread. A connection's `lock_` guards its queue of
// outgoing frames; the I/O thread writes them whole, one at a time, in the
// order they were queued. A send never waits for the peer: a connection whose
// queue would grow past `max_queue_bytes`, or whose frame takes longer than
// `write_timeout` to go out, is closed, so one client that never reads cannot
// hold up the sender.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/model/error.h"
#include "exchange/net/ws.h"

namespace exchange {

// What an HTTP server hands over after reading an upgrade request.
struct WsUpgrade {
  int fd = -1;  // the accepted socket; the receiver owns it
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote;  // the peer's address, for log lines
};

struct WsServerLimits {
  size_t max_queue_bytes = 8 << 20;  // outgoing bytes waiting for one client
  std::chrono::milliseconds write_timeout{10'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  size_t max_connections = 1024;  // beyond it an upgrade is refused by closing the socket
};

class WsServerConn;

// The owner of accepted connections: told of each message and of the end.
class WsServerHandler {
 public:
  virtual ~WsServerHandler() = default;
  // After the handshake, before the first message.
  virtual void OnOpen(const std::shared_ptr<WsServerConn>& conn) = 0;
  // A text or binary frame; an error closes the connection.
  virtual Error OnMessage(const std::shared_ptr<WsServerConn>& conn, std::string_view payload) = 0;
  // Once, after OnOpen, when the connection has ended, with the reason.
  virtual void OnClosed(const std::shared_ptr<WsServerConn>& conn, const Error& why) = 0;
};

// One accepted connection.
class WsServerConn : public std::enable_shared_from_this<WsServerConn> {
 public:
  struct Impl;
  explicit WsServerConn(std::unique_ptr<Impl> impl);
  ~WsServerConn();

  // Queues one frame (the keeper's codec: "PING"/"PONG" as control frames,
  // other texts as they are, values as JSON text) and returns at once.
  // "send not connected" once closed; a full queue closes the connection.
  Error Send(const WsCommand& value);
  // Sends what is queued, then a close frame, then ends the connection.
  void Close();
  // Ends the connection at once, dropping what is queued.
  void Abort();
  bool Closed() const { return closed_.load(); }
  const std::string& Remote() const;
  // Outgoing bytes waiting now.
  size_t Queued() const;

  // When the last message was received (the accept time at first).
  std::atomic<std::chrono::system_clock::time_point> LastRecv;

 private:
  friend class WsServer;
  std::atomic<bool> closed_{false};
  std::unique_ptr<Impl> impl_;
};

class WsServer {
 public:
  explicit WsServer(WsServerLimits limits = {});
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Takes over the socket, answers the upgrade and serves the connection
  // for the handler. A failed handshake closes the socket without a call.
  void Accept(WsUpgrade upgrade, std::shared_ptr<WsServerHandler> handler);
  // Ends every connection (each handler hears OnClosed) and the I/O thread.
  void Stop();
  size_t Connections() const { return connections_.load(); }

  struct Impl;

 private:
  const WsServerLimits limits_;
  std::atomic<size_t> connections_{0};
  std::unique_ptr<Impl> impl_;
};

}  // namespace exchange
