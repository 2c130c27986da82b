// The message-queue service: messages from the outside world to the worker.
//
// One bounded first-in-first-out queue is shared by every producer (Notify, from the HTTP handlers)
// and consumer (Pop calls and Monitor streams). Notify and Pop never block; each message goes to
// exactly one consumer. The queue holds at most 1024 messages and, since anyone who reaches the
// HTTP endpoint can fill it, at most 16 MiB of keys and values; past either bound a message is
// dropped. A Monitor stream that waits for a message is parked in a list and handed the next
// notified message directly, so the queue itself is only non-empty while no stream is waiting.
// lock_ guards the queue, the list of waiting streams and every stream's state; gRPC writes start
// outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "runner/proto/runner.grpc.pb.h"

namespace runner {

class MessageImpl final : public MessageQueue::CallbackService {
 public:
  static constexpr size_t kCapacity = 1024;
  static constexpr size_t kMaxBytes = 16 << 20;

  explicit MessageImpl(size_t capacity = kCapacity, size_t max_bytes = kMaxBytes)
      : capacity_(capacity), max_bytes_(max_bytes) {}

  // Queues the message without waiting; when the queue is full it is dropped.
  void Notify(Message message);

  // Takes the oldest message without waiting; false when there is none.
  bool TryPop(Message& message);

  // Messages queued, their bytes, and streams waiting for one (for tests).
  size_t Size();
  size_t Bytes();
  size_t WaitingStreams();
  // Messages dropped because the queue was full, since the start.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  grpc::ServerUnaryReactor* Pop(grpc::CallbackServerContext* context, const Void* request,
                                Message* reply) override;
  grpc::ServerWriteReactor<Message>* Monitor(grpc::CallbackServerContext* context,
                                             const Void* request) override;

 private:
  class MonitorStream;
  friend class MonitorStream;

  // Gives the stream its next message or parks it; called with lock_ held.
  // Returns whether a write must be started (after lock_ is released).
  bool NextLocked(MonitorStream* stream);
  // Takes the oldest queued message; lock_ held and the queue not empty.
  Message TakeLocked();

  const size_t capacity_;
  const size_t max_bytes_;
  std::mutex lock_;
  std::deque<Message> queue_;           // guarded by lock_
  size_t bytes_ = 0;                    // keys and values in queue_; guarded by lock_
  std::deque<MonitorStream*> waiting_;  // streams with nothing to send; guarded by lock_
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace runner
