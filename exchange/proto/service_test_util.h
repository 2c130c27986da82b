// Test helpers of the exchange services: an in-process gRPC server on a free
// loopback port, captured log lines, a client that stops reading, and
// waiting on a condition with a deadline.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchange/model/log.h"
#include "exchange/proto/async_stream.h"
#include "testkit/grpc_stream.h"

namespace exchange::proto::testing {

// Polls the condition until it holds or the deadline passes.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Collects the messages of one of the model's log levels (errors unless told)
// while it lives.
class ErrorLines {
 public:
  explicit ErrorLines(logging::LevelLogger& logger = ErrorLogf) : logger_(logger) {
    Lines().clear();
    logger_.SetSink(&Collect);
  }
  ~ErrorLines() { logger_.SetSink(&logging::WriteLine); }

  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> lock(Lock());
    return Lines();
  }
  bool Has(std::string_view message) const {
    for (const std::string& line : Get())
      if (line == message) return true;
    return false;
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Collect(logging::Level, const std::source_location&, std::string_view message) {
    std::lock_guard<std::mutex> lock(Lock());
    Lines().emplace_back(message);
  }

  logging::LevelLogger& logger_;
};
using LogLines = ErrorLines;

// One service on 127.0.0.1 with a port chosen by the system.
class TestServer {
 public:
  using Interceptors =
      std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>;

  explicit TestServer(grpc::Service* service, Interceptors interceptors = {}) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(service);
    queued_ = dynamic_cast<QueuedService*>(service);
    if (queued_) queued_->AddQueue(builder);
    if (!interceptors.empty()) builder.experimental().SetInterceptorCreators(std::move(interceptors));
    server_ = builder.BuildAndStart();
    if (queued_) queued_->Start();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  ~TestServer() {
    Shutdown();
    if (queued_) queued_->Stop();
  }

  // Returns once every call the server took has ended, or once the grace
  // has passed and the server has cancelled the calls still open.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    server_->Shutdown(std::chrono::system_clock::now() + grace);
  }

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

  // A channel of its own whose streams take only a few KiB before the
  // client reads (no window growth), so a client that does not read stalls
  // the server's writes at once.
  std::shared_ptr<grpc::Channel> SlowChannel() const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8 * 1024);
    args.SetInt("tarnwell.test.slow", 1);  // never shares a connection with channel()
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                     grpc::InsecureChannelCredentials(), args);
  }

 private:
  int port_ = 0;
  QueuedService* queued_ = nullptr;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Reads a server stream on its own thread until it ends; the test cancels it.
template <class Msg>
using StreamReader = testkit::GrpcStreamReader<Msg>;

// A client that opens its stream at once but reads it only after Resume:
// a worker that stops reading for a while.
template <class Msg>
class PausedReader {
 public:
  // `open(context)` starts the call and returns its reader.
  template <class Open>
  explicit PausedReader(Open open) : call_(open(&context_)) {
    thread_ = std::thread([this] {
      {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [&] { return resumed_; });
      }
      Msg item;
      while (call_->Read(&item)) {
        std::lock_guard<std::mutex> lock(lock_);
        items_.push_back(item);
        changed_.notify_all();
      }
      grpc::Status status = call_->Finish();
      std::lock_guard<std::mutex> lock(lock_);
      status_ = status;
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~PausedReader() {
    context_.TryCancel();
    Resume();
    thread_.join();
  }

  void Resume() {
    std::lock_guard<std::mutex> lock(lock_);
    resumed_ = true;
    changed_.notify_all();
  }
  std::vector<Msg> Items() const {
    std::lock_guard<std::mutex> lock(lock_);
    return items_;
  }
  grpc::Status Status() const {
    std::lock_guard<std::mutex> lock(lock_);
    return status_;
  }
  // Waits until the stream ends or an item satisfies `match`; whether one did.
  bool WaitItem(const std::function<bool(const Msg&)>& match,
                std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> lock(lock_);
    auto found = [&] { return !items_.empty() && match(items_.back()); };
    changed_.wait_for(lock, deadline, [&] { return found() || ended_; });
    return found();
  }
  bool WaitEnded(std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, deadline, [&] { return ended_; });
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<Msg>> call_;
  std::thread thread_;
  mutable std::mutex lock_;  // guards the members below
  mutable std::condition_variable changed_;
  bool resumed_ = false;
  std::vector<Msg> items_;
  grpc::Status status_;
  bool ended_ = false;
};

}  // namespace exchange::proto::testing
