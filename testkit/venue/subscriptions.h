// Who is subscribed to what on a venue's market stream: the stream names
// held by each connection of one WebSocket path, as the venue's handshake
// and command handlers record them.
//
// Threads: any thread; `lock_` guards the map. The engine's listener reads it
// with the engine lock held, so nothing here calls the engine.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testkit/server.h"

namespace testkit {

class Subscriptions {
 public:
  explicit Subscriptions(WsEndpoint& stream) : stream_(stream) {}

  WsEndpoint& stream() { return stream_; }

  // Sets a connection's streams (from its handshake).
  void Set(int connection, std::set<std::string> streams);
  // Changes a connection's streams under the lock; returns what `change` returns.
  template <class Change>
  auto Update(int connection, Change change) {
    std::lock_guard<std::mutex> lock(lock_);
    return change(streams_[connection]);
  }
  std::set<std::string> Of(int connection) const;

  // Whether a connection not dropped by the venue holds this stream.
  bool Subscribed(const std::string& stream) const;
  bool WaitSubscribed(const std::string& stream, std::chrono::milliseconds deadline = 5s) const;
  // (connection, stream) of every stream whose name starts with `prefix`.
  std::vector<std::pair<int, std::string>> WithPrefix(const std::string& prefix) const;

  // Cuts every connection of the path and forgets their subscriptions.
  void DropAll();

 private:
  WsEndpoint& stream_;
  mutable std::mutex lock_;
  std::map<int, std::set<std::string>> streams_;  // connection → stream names
};

}  // namespace testkit
