// Waits for the exchange's acknowledgement of a stream command, matched by
// the command's id. The stream handler calls Ack on the keeper's thread; the
// caller that sent the command waits on its own thread.
//
// Only the last `capacity` acknowledgements are kept, the oldest dropped
// first: waits look for their own id, so a queue full of acknowledgements
// nobody waits for (replays after a reconnect) never hides a new one; waits
// of concurrent commands each take only their own id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace exchange::base {

class AckWaiter {
 public:
  explicit AckWaiter(size_t capacity = 8) : capacity_(capacity) {}

  void Ack(uint64_t id);
  // True when id is acknowledged within timeout.
  bool Wait(uint64_t id, std::chrono::nanoseconds timeout);

 private:
  const size_t capacity_;
  std::mutex lock_;  // guards acks_
  std::condition_variable cond_;
  std::deque<uint64_t> acks_;
};

}  // namespace exchange::base
