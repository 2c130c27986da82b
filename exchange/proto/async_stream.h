// Server streams on gRPC's asynchronous API, completed by one thread.
//
// gRPC's callback API hands every write completion to its own threads, with
// a thread hop per message (measured by bench/grpc_write_floor: about twice
// the CPU per message of one thread on a queue of its own). A service whose
// streams write at a high rate (the market service) takes its stream calls
// on the asynchronous API instead: one StreamDriver thread waits on the
// service's completion queue and runs every completion of every stream, so
// a chain of writes stays on that one thread, and the thread sleeps in the
// queue while the streams are idle.
//
// The stream itself is the same StreamState as on the callback API: a
// sender still starts the first write of an idle stream on its own thread,
// and the close order (close action, then Finish once no write is in flight)
// is the state's.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "exchange/proto/stream.h"

namespace exchange::proto {

// A service with streams on the asynchronous API. Whoever builds its server
// calls AddQueue before BuildAndStart and Start after it; and Stop after the
// server's Shutdown and before the server goes, because the streams' last
// reactions still call on the server.
class QueuedService {
 public:
  virtual void AddQueue(grpc::ServerBuilder& builder) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;

 protected:
  ~QueuedService() = default;
};

// What the driver finds on its queue: each completion names its reaction.
class Completion {
 public:
  virtual void Done(bool ok) = 0;

 protected:
  ~Completion() = default;
};

// The completion queue of a service's streams and the thread that drains it.
class StreamDriver {
 public:
  StreamDriver() = default;
  StreamDriver(const StreamDriver&) = delete;
  StreamDriver& operator=(const StreamDriver&) = delete;
  ~StreamDriver() { Stop(); }

  void AddQueue(grpc::ServerBuilder& builder) { cq_ = builder.AddCompletionQueue(); }
  grpc::ServerCompletionQueue* queue() const { return cq_.get(); }

  void Start() {
    thread_ = std::thread([this] { Drain(); });
  }

  // After the server's Shutdown, which cancels every call: waits until each
  // call has run its last reaction (a cancelled stream still finishes its
  // call, which needs the queue open), then closes the queue and ends the
  // thread. Called by the owner's thread; once is enough.
  void Stop() {
    if (!cq_) return;
    for (int n = calls_.load(); n != 0; n = calls_.load()) calls_.wait(n);
    cq_->Shutdown();
    if (thread_.joinable()) {
      thread_.join();
    } else {
      Drain();
    }
    cq_.reset();
  }

  // Calls that have not ended, waiting ones included.
  void CallBegan() { calls_.fetch_add(1); }
  void CallEnded() {
    if (calls_.fetch_sub(1) == 1) calls_.notify_all();
  }

 private:
  void Drain() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) static_cast<Completion*>(tag)->Done(ok);
  }

  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::thread thread_;
  std::atomic<int> calls_{0};
};

// One server-streaming call of a method, from its request to its end; it
// requests the method's next call as soon as it has one. It owns itself and
// ends when gRPC has both finished the call and reported it done.
template <class Msg, class Arg>
class AsyncStream final : public StreamWriter<Msg> {
 public:
  // Asks gRPC for the method's next call (the generated RequestX).
  using Request = std::function<void(grpc::ServerContext*, Arg*, grpc::ServerAsyncWriter<Msg>*,
                                     grpc::ServerCompletionQueue*, void* tag)>;
  // Opens the stream of a call that arrived, writing through `writer`: its
  // state, or no state and the status that ends the call at once.
  struct Opened {
    std::shared_ptr<StreamState<Msg>> state;
    grpc::Status failed;
  };
  using Open = std::function<Opened(const Arg& request, const std::string& peer,
                                    StreamWriter<Msg>* writer)>;
  // What every call of the method shares.
  struct Method {
    Request request;
    Open open;
    StreamDriver* driver;
  };

  // Waits for the method's next call.
  static void Listen(std::shared_ptr<const Method> method) {
    auto* call = new AsyncStream(std::move(method));
    const Method& m = *call->method_;
    call->context_.AsyncNotifyWhenDone(Tag(call->done_));
    m.request(&call->context_, &call->arg_, &call->writer_, m.driver->queue(),
              Tag(call->arrived_));
  }

  void WriteMessage(const Msg* msg, bool more) override {
    grpc::WriteOptions options;
    if (more) options.set_buffer_hint();
    writer_.Write(*msg, options, Tag(wrote_));
  }
  void FinishCall(grpc::Status status) override { writer_.Finish(status, Tag(finished_)); }

 private:
  // A completion that calls one of the call's reactions.
  class Event final : public Completion {
   public:
    Event(AsyncStream* call, void (AsyncStream::*react)(bool)) : call_(call), react_(react) {}
    void Done(bool ok) override { (call_->*react_)(ok); }

   private:
    AsyncStream* call_;
    void (AsyncStream::*react_)(bool);
  };

  explicit AsyncStream(std::shared_ptr<const Method> method) : method_(std::move(method)) {
    method_->driver->CallBegan();
  }
  ~AsyncStream() override { method_->driver->CallEnded(); }

  // The queue's tag of an event: the driver reads it back as a Completion.
  static void* Tag(Event& event) { return static_cast<Completion*>(&event); }

  // The reactions below all run on the driver's thread.
  void Arrived(bool ok) {
    // Not ok: the server is shutting down, and the call never started (so
    // gRPC reports it neither finished nor done).
    if (!ok) {
      delete this;
      return;
    }
    Listen(method_);
    Opened opened = method_->open(arg_, context_.peer(), this);
    state_ = std::move(opened.state);
    if (!state_) FinishCall(std::move(opened.failed));
  }

  void Wrote(bool ok) { state_->WriteDone(ok); }

  void CallDone(bool) {
    // Reported before the finish only when the call was cancelled; after the
    // finish, the stream is closed already and Cancel does nothing.
    if (state_) state_->Cancel();
    Ended();
  }

  void Finished(bool) { Ended(); }

  void Ended() {
    if (--pending_ == 0) delete this;
  }

  std::shared_ptr<const Method> method_;
  grpc::ServerContext context_;
  Arg arg_;
  grpc::ServerAsyncWriter<Msg> writer_{&context_};
  std::shared_ptr<StreamState<Msg>> state_;
  int pending_ = 2;  // the finish and the done report
  Event arrived_{this, &AsyncStream::Arrived};
  Event wrote_{this, &AsyncStream::Wrote};
  Event done_{this, &AsyncStream::CallDone};
  Event finished_{this, &AsyncStream::Finished};
};

}  // namespace exchange::proto
