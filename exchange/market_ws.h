// The market's WebSocket clients: their subscriptions (MarketConn), the
// client table, the accepting side (HandWs) and the push loop that sends each
// client the latest records of what it subscribed, once per NotifyDelay.
//
// Threads. The WebSocket server's I/O thread runs every client's messages
// (subscriptions and their replies) and the end of each connection; the push
// loop runs on a thread of its own between Start and Stop. Locks:
//   clients_lock_   clients_ (exclusive to add and remove, shared to snapshot)
//   loop_lock_      stop_, and the push thread's life
//   MarketConn::lock_  the client's subscription, replaced whole
// Sends never wait for a client (the server's queue is bounded), so one slow
// client cannot hold up a round.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchange/model/error.h"
#include "exchange/model/interval.h"
#include "exchange/net/ws_server.h"

namespace exchange {

class Market;

// What one client subscribed; symbol and interval texts as the client wrote them.
struct MarketSubscription {
  std::map<std::string, std::vector<std::string>> Intervals;
  std::map<std::string, int64_t> DepthMax;
  std::vector<std::string> Ticker;
};

// One WebSocket client of the market.
class MarketConn {
 public:
  explicit MarketConn(std::shared_ptr<WsServerConn> conn);

  // The client's identity text: its address in hexadecimal.
  std::string Key() const;

  std::shared_ptr<MarketSubscription const> Subscription() const;
  // Replaces the subscription and marks the client ready.
  void Subscribe(std::shared_ptr<MarketSubscription const> next);

  const std::shared_ptr<WsServerConn> Conn;
  std::atomic<bool> Ready{false};
  const std::chrono::steady_clock::time_point Latest;  // when the client connected

 private:
  mutable std::mutex lock_;
  std::shared_ptr<MarketSubscription const> sub_;
};

class MarketWs {
 public:
  MarketWs(Market& market, WsServerLimits limits = {});
  ~MarketWs();

  // Takes over an upgraded connection.
  void HandWs(WsUpgrade upgrade);
  // Answers one client message; an error ends the connection after the reply.
  Error OnMessage(MarketConn& client, std::string_view payload);

  void Start();
  void Stop();
  // One push round over every client.
  void Round();

  size_t Clients() const;
  WsServer& Server() { return *server_; }

 private:
  class Client;
  void Add(const std::shared_ptr<MarketConn>& client);
  void Remove(const std::string& key);
  void Loop();

  Market& market_;
  std::unique_ptr<WsServer> server_;

  mutable std::shared_mutex clients_lock_;
  std::map<std::string, std::shared_ptr<MarketConn>> clients_;

  std::mutex loop_lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread loop_;
};

}  // namespace exchange
