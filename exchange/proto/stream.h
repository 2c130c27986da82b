// Server streams fed by monitors: the bridge between a connector's stream
// thread, which pushes records, and gRPC's callback API, which allows one
// write in flight per stream.
//
// A stream holds no thread while it waits. Threads:
//   - Send is called by monitors on connector threads (several connectors may
//     feed one all-symbols stream), at most one write goes out at a time;
//   - OnWriteDone and OnCancel run on gRPC's callback threads.
// lock_ guards every member of StreamState; StartWrite and Finish are called
// with it released because gRPC may run a reaction inline.
//
// A record that arrives while the previous write is still in flight waits for
// it, so a slow client slows the connector that feeds it. The wait is bounded
// by kSendWait: a client that takes no write for that long is lagging, and
// further records are dropped at once (not waited for) until its write
// completes, so a stuck client costs its connector one wait per stall.
//
// Close order: on cancel (or a failed write) the stream stops taking records,
// waits for the write in flight, runs its close action (which removes the
// monitor from its loader) and only then finishes the call, so the
// registration never outlives the stream. Finish is called exactly once.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "exchange/model/error.h"

namespace exchange::proto {

inline const Error ErrStreamClosed = Error::New("stream is closed");
inline const Error ErrStreamLagging = Error::New("stream client is lagging");

inline constexpr std::chrono::seconds kSendWait{2};

template <class Msg>
class StreamState {
 public:
  // The reactor to return from the rpc handler; it owns itself and ends in
  // OnDone, while the state lives as long as any monitor holds it.
  static std::shared_ptr<StreamState> Open();

  // Closes the stream with this status right away (before it is returned).
  static grpc::ServerWriteReactor<Msg>* Fail(const grpc::Status& status) {
    auto* reactor = new Reactor(nullptr);
    reactor->Finish(status);
    return reactor;
  }

  grpc::ServerWriteReactor<Msg>* reactor() const { return reactor_; }

  // Runs once, on a gRPC thread, after the last write and before Finish.
  // Set it before the reactor is handed to gRPC.
  void OnClose(std::function<void()> close) { close_ = std::move(close); }

  // Queues the message for the client: starts its write when none is in
  // flight, otherwise waits (bounded) for the one in flight.
  Error Send(Msg message) {
    std::unique_lock<std::mutex> lock(lock_);
    if (writing_ && lagging_ && !closing_) return ErrStreamLagging;
    if (!cv_.wait_for(lock, kSendWait, [this] { return !writing_ || closing_; })) {
      lagging_ = true;
      return ErrStreamLagging;
    }
    if (closing_) return ErrStreamClosed;
    lagging_ = false;
    writing_ = true;
    buffer_ = std::move(message);
    lock.unlock();
    // The reactor stays alive: it cannot finish while writing_ is set.
    reactor_->StartWrite(&buffer_);
    return {};
  }

 private:
  class Reactor final : public grpc::ServerWriteReactor<Msg> {
   public:
    explicit Reactor(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
    void OnWriteDone(bool ok) override { state_->WriteDone(ok); }
    void OnCancel() override {
      if (state_) state_->Cancel();
    }
    void OnDone() override { delete this; }

   private:
    std::shared_ptr<StreamState> state_;  // null for a stream failed at once
  };

  void WriteDone(bool ok) {
    bool finish;
    {
      std::lock_guard<std::mutex> lock(lock_);
      writing_ = false;
      if (!ok) closing_ = true;
      finish = TakeFinishLocked();
    }
    cv_.notify_all();
    if (finish) Close();
  }

  void Cancel() {
    bool finish;
    {
      std::lock_guard<std::mutex> lock(lock_);
      closing_ = true;
      finish = TakeFinishLocked();
    }
    cv_.notify_all();
    if (finish) Close();
  }

  // Whether the caller is the one to finish: closing with no write in flight.
  bool TakeFinishLocked() {
    if (!closing_ || writing_ || finished_) return false;
    finished_ = true;
    return true;
  }

  void Close() {
    if (close_) close_();
    close_ = nullptr;  // drops the monitor and, with it, its hold on this state
    reactor_->Finish(grpc::Status::OK);
  }

  std::mutex lock_;
  std::condition_variable cv_;   // signalled when a write completes or the stream closes
  bool writing_ = false;         // a write is in flight; guarded by lock_
  bool lagging_ = false;         // the last wait for a write timed out; guarded by lock_
  bool closing_ = false;         // no more writes start; guarded by lock_
  bool finished_ = false;        // Finish was called or is being called; guarded by lock_
  Msg buffer_;                   // the message in flight; written only when no write is
  Reactor* reactor_ = nullptr;   // set once by Open
  std::function<void()> close_;  // set before the stream starts, run once by the finisher
};

template <class Msg>
std::shared_ptr<StreamState<Msg>> StreamState<Msg>::Open() {
  auto state = std::make_shared<StreamState>();
  state->reactor_ = new Reactor(state);
  return state;
}

}  // namespace exchange::proto
