// Reads a gRPC server stream (MonitorTicker, Monitor, ...) on a thread of
// its own, for tests that talk to the services as a worker would. Header
// only, and the only test-kit header that includes gRPC: tests without gRPC
// never see it.
//
// Threads: the reading thread appends items under `lock_` and signals
// `changed_`; tests read and wait from any thread. Destruction cancels the
// call and joins the thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testkit {

template <class Item>
class GrpcStreamReader {
 public:
  // `open(context)` starts the call and returns its reader.
  template <class Open>
  explicit GrpcStreamReader(Open open) {
    reader_ = open(&context_);
    thread_ = std::thread([this] {
      Item item;
      while (reader_->Read(&item)) {
        std::lock_guard<std::mutex> lock(lock_);
        items_.push_back(item);
        changed_.notify_all();
      }
      grpc::Status status = reader_->Finish();
      std::lock_guard<std::mutex> lock(lock_);
      status_ = status;
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~GrpcStreamReader() {
    context_.TryCancel();
    thread_.join();
  }
  GrpcStreamReader(const GrpcStreamReader&) = delete;
  GrpcStreamReader& operator=(const GrpcStreamReader&) = delete;

  void Cancel() { context_.TryCancel(); }
  std::vector<Item> Items() const {
    std::lock_guard<std::mutex> lock(lock_);
    return items_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(lock_);
    return items_.size();
  }
  bool Ended() const {
    std::lock_guard<std::mutex> lock(lock_);
    return ended_;
  }
  grpc::Status Status() const {
    std::lock_guard<std::mutex> lock(lock_);
    return status_;
  }

  // Waits until `count` items have come; false when the deadline passes or
  // the stream ends first.
  bool WaitCount(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5)) const {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, deadline, [&] { return items_.size() >= count || ended_; });
    return items_.size() >= count;
  }
  // Waits until an item that satisfies `match` has come.
  bool WaitItem(const std::function<bool(const Item&)>& match,
                std::chrono::milliseconds deadline = std::chrono::seconds(5)) const {
    std::unique_lock<std::mutex> lock(lock_);
    auto found = [&] {
      for (const Item& item : items_) {
        if (match(item)) return true;
      }
      return false;
    };
    changed_.wait_for(lock, deadline, [&] { return found() || ended_; });
    return found();
  }
  bool WaitEnded(std::chrono::milliseconds deadline = std::chrono::seconds(5)) const {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, deadline, [&] { return ended_; });
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<Item>> reader_;
  std::thread thread_;
  mutable std::mutex lock_;  // guards items_, status_, ended_
  mutable std::condition_variable changed_;
  std::vector<Item> items_;
  grpc::Status status_;
  bool ended_ = false;
};

}  // namespace testkit
