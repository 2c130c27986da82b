// The clock the connector base reads time through: the system clock in
// production, a manual clock in tests, so order expiry, progress lines and
// server-time round trips can be checked without waiting for them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "exchange/model/json.h"

namespace exchange::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

// The platform's wall clock and a real sleep; one shared instance.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told. Sleep advances it at once and records
// the pause. Any thread may use it; `lock_` guards the time and the pauses.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time(std::chrono::hours(24 * 365 * 50))) : now_(start) {}

  Time Now() override {
    std::lock_guard<std::mutex> guard(lock_);
    return now_;
  }
  void Sleep(std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> guard(lock_);
    sleeps_.push_back(d);
    now_ += std::chrono::duration_cast<Time::duration>(d);
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> guard(lock_);
    now_ += std::chrono::duration_cast<Time::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard<std::mutex> guard(lock_);
    return sleeps_;
  }

 private:
  std::mutex lock_;
  Time now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace exchange::base
