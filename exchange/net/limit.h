// LimitCaller spaces the calls made through it: each starts at least Per
// after the previous one started, in the order they arrived.
//
// It does not serialise them: a call that hangs (an exchange that does not
// answer) delays the next one by Per at most, never for as long as it hangs.
// The lock is held only to take a start time, never while sleeping or calling.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace exchange {

class LimitCaller {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LimitCaller(Clock::duration per = Clock::duration::zero()) : Per(per) {}

  // Minimum time between the starts of two calls.
  Clock::duration Per;

  template <class F>
  decltype(auto) Call(F&& function) {
    std::this_thread::sleep_until(TakeStart());
    return std::forward<F>(function)();
  }

 private:
  Clock::time_point TakeStart() {
    std::lock_guard<std::mutex> lock(start_lock_);
    Clock::time_point start = Clock::now();
    if (last_start_ && *last_start_ + Per > start) start = *last_start_ + Per;
    last_start_ = start;
    return start;
  }

  std::mutex start_lock_;                        // guards last_start_
  std::optional<Clock::time_point> last_start_;  // start time given to the previous call
};

}  // namespace exchange
