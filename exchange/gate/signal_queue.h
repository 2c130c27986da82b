// A bounded queue of signals: one side puts without ever waiting (a signal
// that finds the queue full is dropped), the other takes one, waiting at
// most a given time. A signal nobody waits for stays queued and lets a later
// wait end at once.
//
// Threads: any; `lock_` guards `signals_`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace exchange::gate {

class SignalQueue {
 public:
  explicit SignalQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue was full and the signal dropped.
  bool TryPut(int signal) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (signals_.size() >= capacity_) return false;
      signals_.push_back(signal);
    }
    cond_.notify_one();
    return true;
  }

  // The oldest signal, or nothing when none came within timeout.
  std::optional<int> Take(std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!cond_.wait_for(guard, timeout, [this] { return !signals_.empty(); })) return std::nullopt;
    int signal = signals_.front();
    signals_.pop_front();
    return signal;
  }

  size_t Size() {
    std::lock_guard<std::mutex> guard(lock_);
    return signals_.size();
  }

 private:
  const size_t capacity_;
  std::mutex lock_;
  std::condition_variable cond_;
  std::deque<int> signals_;
};

}  // namespace exchange::gate
