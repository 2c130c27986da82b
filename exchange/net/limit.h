// LimitCaller serialises calls and keeps a minimum pause between them.
//
// Calls through one limiter never overlap, run in the order in which they got
// the lock, and start at least Per after the previous one ended. The lock is
// held while sleeping and while the call runs. A call that unwinds does not
// count as ended, so the next one does not wait for it.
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

  // Minimum pause between the end of one call and the start of the next.
  Clock::duration Per;

  template <class F>
  decltype(auto) Call(F&& function) {
    std::lock_guard<std::mutex> lock(call_lock_);
    if (last_end_) {
      auto elapsed = Clock::now() - *last_end_;
      if (elapsed < Per) std::this_thread::sleep_for(Per - elapsed);
    }
    if constexpr (std::is_void_v<decltype(function())>) {
      std::forward<F>(function)();
      last_end_ = Clock::now();
    } else {
      decltype(auto) result = std::forward<F>(function)();
      last_end_ = Clock::now();
      return result;
    }
  }

 private:
  std::mutex call_lock_;                       // held for the whole of each call
  std::optional<Clock::time_point> last_end_;  // end of the previous call; guarded by call_lock_
};

}  // namespace exchange
