// A bounded wait for an answer on a stream: a stream's connect hook that
// reads until the exchange answers its login or subscription arms one, and
// the watchdog ends that read (by calling `expire`, which reconnects the
// keeper) when no answer came in time.
//
// Threads: the watchdog's own thread waits for the limit and calls `expire`
// with no lock held; the owner destroys it when the answer came (or the read
// ended) and then asks Expired() to tell a time-out from other failures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace exchange::base {

// Runs `expire` unless it is destroyed within `limit`.
class Watchdog {
 public:
  Watchdog(std::chrono::nanoseconds limit, std::function<void()> expire)
      : thread_([this, limit, expire = std::move(expire)] {
          std::unique_lock<std::mutex> guard(lock_);
          if (cond_.wait_for(guard, limit, [this] { return done_; })) return;
          expired_ = true;
          guard.unlock();
          expire();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      done_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool Expired() {
    std::lock_guard<std::mutex> guard(lock_);
    return expired_;
  }

 private:
  std::mutex lock_;  // guards done_ and expired_
  std::condition_variable cond_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace exchange::base
