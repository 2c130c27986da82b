// The simulated exchange's clock: wall time for the simulator program, a
// hand-driven clock for tests so that order times, k-line buckets and event
// times are exact and repeatable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace testkit::sim {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in milliseconds. Any thread.
  virtual int64_t NowMs() const = 0;
};

class SystemClock : public Clock {
 public:
  int64_t NowMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// Stands still until a test moves it. Any thread.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start_ms = 1658800000000) : now_(start_ms) {}
  int64_t NowMs() const override { return now_; }
  void Set(int64_t ms) { now_ = ms; }
  void Advance(std::chrono::milliseconds by) { now_ += by.count(); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace testkit::sim
