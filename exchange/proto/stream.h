// Server streams fed by monitors: the bridge between a connector's stream
// thread, which pushes records, and a gRPC call, which allows one write in
// flight per stream: a callback-API reactor (Open), or an asynchronous call
// completed on a service's own thread (OpenOn with async_stream.h).
//
// A sender never waits for a client. Send queues the message (StreamQueue:
// bounded, conflating for market data, ending the stream for wallet events)
// and returns; the writes are chained from gRPC's write-done reaction, and
// when several messages wait they go out back to back with the buffer hint,
// so they share HTTP/2 frames and system calls, the last one without it so
// that the batch is flushed. A stream holds no thread and no timer while it
// waits.
//
// Threads: Send is called by monitors on connector threads (several
// connectors may feed one all-symbols stream); WriteDone and Cancel run on
// gRPC's threads (or the service's stream thread). lock_ guards every member
// below it; gRPC and the close action are called with it released, because
// gRPC may run a reaction inline and the close action takes the loader's
// locks.
//
// Close order: on cancel, a failed write or an overflow the stream stops
// taking messages, drops the waiting ones, runs its close action once (it
// removes the monitor from its loader; on an overflow at once, on the
// sender's thread, so the connector stops feeding a dead stream) and
// finishes the call only when both the close action and the write in flight
// are done, so the registration never outlives the call. Finish is called
// exactly once.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "exchange/model/error.h"
#include "exchange/proto/adaptive_mutex.h"
#include "exchange/proto/stream_metrics.h"
#include "exchange/proto/stream_queue.h"

namespace exchange::proto {

inline const Error ErrStreamClosed = Error::New("stream is closed");
inline const Error ErrStreamOverflow = Error::New("stream queue overflowed");

// What a stream did, for its close line.
struct StreamStats {
  int64_t sent = 0;       // messages the client's connection took
  int64_t conflated = 0;  // messages replaced by a newer one of their key
  int64_t dropped = 0;    // messages dropped at the queue's hard cap
};

// The two calls a stream makes on its gRPC call; tests stand in for gRPC.
template <class Msg>
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Starts the write of msg; `more` says that another write follows at once.
  virtual void WriteMessage(const Msg* msg, bool more) = 0;
  virtual void FinishCall(grpc::Status status) = 0;
};

template <class Msg>
class StreamState {
 public:
  using MsgPtr = std::shared_ptr<const Msg>;

  struct Options {
    size_t limit = 1024;  // messages waiting behind the write in flight
    // Conflation key of market data; null for a stream that must lose
    // nothing, which ends with `overflow` instead.
    typename StreamQueue<Msg>::KeyOf conflate = nullptr;
    grpc::Status overflow;
    // The host's counters of this kind of stream; none in tests.
    StreamCounters* counters = nullptr;
  };

  explicit StreamState(const Options& options)
      : queue_(options.limit, options.conflate),
        overflow_(options.overflow),
        counters_(options.counters) {
    if (counters_) counters_->open.fetch_add(1, std::memory_order_relaxed);
  }

  // A stream on its own gRPC reactor, to return from the rpc handler; the
  // reactor owns itself and ends in OnDone, while the state lives as long as
  // the reactor or a sender holds it.
  static std::shared_ptr<StreamState> Open(const Options& options) {
    auto state = std::make_shared<StreamState>(options);
    auto* reactor = new Reactor(state);
    state->writer_ = reactor;
    state->reactor_ = reactor;
    return state;
  }

  // A stream on another writer (an asynchronous call, or a test's); the
  // writer must outlive the call.
  static std::shared_ptr<StreamState> OpenOn(StreamWriter<Msg>* writer, const Options& options) {
    auto state = std::make_shared<StreamState>(options);
    state->writer_ = writer;
    return state;
  }

  // Closes the stream with this status right away (before it is returned).
  static grpc::ServerWriteReactor<Msg>* Fail(const grpc::Status& status) {
    auto* reactor = new Reactor(nullptr);
    reactor->Finish(status);
    return reactor;
  }

  grpc::ServerWriteReactor<Msg>* reactor() const { return reactor_; }

  // Runs once, after the stream stopped taking messages and before Finish.
  // Set it before the stream is handed to gRPC or to any sender.
  void OnClose(std::function<void(const StreamStats&)> close) { close_ = std::move(close); }

  // Queues the message for the client without waiting: ErrStreamClosed once
  // the stream is closing, ErrStreamOverflow when this message overflowed a
  // queue that must lose nothing (the stream is then ending).
  Error Send(MsgPtr msg) {
    std::unique_lock<AdaptiveMutex> lock(lock_);
    if (closing_) return ErrStreamClosed;
    if (writing_) {
      const int64_t dropped = queue_.dropped();
      const auto pushed = queue_.Push(std::move(msg));
      if (counters_) Count(pushed, queue_.dropped() - dropped);
      if (pushed != StreamQueue<Msg>::Pushed::kOverflow) return {};
      status_ = overflow_;
      CloseLocked();
      lock.unlock();
      Settle();
      return ErrStreamOverflow;
    }
    writing_ = true;
    in_flight_ = std::move(msg);
    const Msg* first = in_flight_.get();
    lock.unlock();
    // in_flight_ keeps the message alive: only WriteDone replaces it.
    writer_->WriteMessage(first, false);
    return {};
  }

  // gRPC's reaction to the end of a write: chains the next waiting message.
  void WriteDone(bool ok) {
    MsgPtr done;
    const Msg* next = nullptr;
    bool more = false;
    {
      std::lock_guard<AdaptiveMutex> lock(lock_);
      done = std::move(in_flight_);
      if (ok) {
        ++sent_;
        if (counters_) counters_->sent.fetch_add(1, std::memory_order_relaxed);
      } else {
        CloseLocked();
      }
      if (closing_ || queue_.empty()) {
        writing_ = false;
      } else {
        in_flight_ = queue_.Pop();
        next = in_flight_.get();
        more = !queue_.empty();
      }
    }
    if (next) return writer_->WriteMessage(next, more);
    Settle();
  }

  // gRPC's reaction to the client's cancel or a broken connection.
  void Cancel() {
    {
      std::lock_guard<AdaptiveMutex> lock(lock_);
      CloseLocked();
    }
    Settle();
  }

  StreamStats Stats() const {
    std::lock_guard<AdaptiveMutex> lock(lock_);
    return StatsLocked();
  }

 private:
  class Reactor final : public grpc::ServerWriteReactor<Msg>, public StreamWriter<Msg> {
   public:
    explicit Reactor(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
    void WriteMessage(const Msg* msg, bool more) override {
      grpc::WriteOptions options;
      if (more) options.set_buffer_hint();
      this->StartWrite(msg, options);
    }
    void FinishCall(grpc::Status status) override { this->Finish(std::move(status)); }
    void OnWriteDone(bool ok) override { state_->WriteDone(ok); }
    void OnCancel() override {
      if (state_) state_->Cancel();
    }
    void OnDone() override { delete this; }

   private:
    std::shared_ptr<StreamState> state_;  // null for a stream failed at once
  };

  enum class Detach { kNone, kRunning, kDone };

  void CloseLocked() {
    if (closing_) return;
    closing_ = true;
    queue_.Clear();  // keeps its counts
  }

  StreamStats StatsLocked() const { return {sent_, queue_.conflated(), queue_.dropped()}; }

  void Count(typename StreamQueue<Msg>::Pushed pushed, int64_t dropped) {
    constexpr auto relaxed = std::memory_order_relaxed;
    if (pushed == StreamQueue<Msg>::Pushed::kConflated) counters_->conflated.fetch_add(1, relaxed);
    if (pushed == StreamQueue<Msg>::Pushed::kOverflow) counters_->overflowed.fetch_add(1, relaxed);
    if (dropped > 0) counters_->dropped.fetch_add(dropped, relaxed);
  }

  // Runs the close action, then finishes the call, each once the stream is
  // closing; whichever thread completes the last condition finishes.
  void Settle() {
    std::unique_lock<AdaptiveMutex> lock(lock_);
    if (!closing_) return;
    if (detach_ == Detach::kNone) {
      detach_ = Detach::kRunning;
      if (counters_) counters_->open.fetch_sub(1, std::memory_order_relaxed);
      StreamStats stats = StatsLocked();
      auto close = std::move(close_);
      close_ = nullptr;
      lock.unlock();
      // Drops the monitor and, with it, its hold on this state.
      if (close) close(stats);
      lock.lock();
      detach_ = Detach::kDone;
    }
    if (detach_ != Detach::kDone || writing_ || finished_) return;
    finished_ = true;
    grpc::Status status = status_;
    lock.unlock();
    writer_->FinishCall(std::move(status));
  }

  mutable AdaptiveMutex lock_;
  StreamQueue<Msg> queue_;                         // messages behind the write in flight
  const grpc::Status overflow_;                    // set once
  MsgPtr in_flight_;                               // the message being written
  bool writing_ = false;                           // a write is in flight (in_flight_ set)
  bool closing_ = false;                           // no more messages are taken
  bool finished_ = false;                          // Finish was called or is being called
  Detach detach_ = Detach::kNone;                  // the close action's progress
  grpc::Status status_;                            // the status to finish with
  int64_t sent_ = 0;                               // writes completed
  std::function<void(const StreamStats&)> close_;  // set before the stream starts
  StreamWriter<Msg>* writer_ = nullptr;            // set once, before any Send
  Reactor* reactor_ = nullptr;                     // set once by Open
  StreamCounters* const counters_;                 // set once; may be null
};

}  // namespace exchange::proto
