// Test helpers of the exchange services: an in-process gRPC server on a free
// loopback port, captured error-level log lines, and waiting on a condition
// with a deadline.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchange/model/log.h"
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

// Collects the messages of the model's error log while it lives.
class ErrorLines {
 public:
  ErrorLines() {
    Lines().clear();
    ErrorLogf.SetSink(&Collect);
  }
  ~ErrorLines() { ErrorLogf.SetSink(&logging::WriteLine); }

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
};

// One service on 127.0.0.1 with a port chosen by the system.
class TestServer {
 public:
  explicit TestServer(grpc::Service* service) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(service);
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  ~TestServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5)); }

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Reads a server stream on its own thread until it ends; the test cancels it.
template <class Msg>
using StreamReader = testkit::GrpcStreamReader<Msg>;

}  // namespace exchange::proto::testing
