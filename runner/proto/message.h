// The message-queue service: messages from the outside world to the worker.
//
// One bounded first-in-first-out queue of 1024 messages is shared by every
// producer (Notify, from the HTTP handlers) and consumer (Pop calls and
// Monitor streams). Notify and Pop never block; each message goes to exactly
// one consumer. A Monitor stream that waits for a message is parked in a list
// and handed the next notified message directly, so the queue itself is only
// non-empty while no stream is waiting. lock_ guards the queue, the list of
// waiting streams and every stream's state; gRPC writes start outside it.
#pragma once

#include <deque>
#include <mutex>

#include "runner/proto/runner.grpc.pb.h"

namespace runner {

class MessageImpl final : public MessageQueue::CallbackService {
 public:
  static constexpr size_t kCapacity = 1024;

  // Queues the message without waiting; when the queue is full it is dropped.
  void Notify(Message message);

  // Takes the oldest message without waiting; false when there is none.
  bool TryPop(Message& message);

  // Messages queued, and streams waiting for one (for tests).
  size_t Size();
  size_t WaitingStreams();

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

  std::mutex lock_;
  std::deque<Message> queue_;           // guarded by lock_
  std::deque<MonitorStream*> waiting_;  // streams with nothing to send; guarded by lock_
};

}  // namespace runner
