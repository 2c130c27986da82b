// The watchdog that raises the flags of expired deadlines.
#include "exchange/net/deadline.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace exchange {
namespace {

using Clock = std::chrono::steady_clock;

class Watchdog {
 public:
  Watchdog() : thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void Arm(std::atomic<bool>* flag, Clock::time_point when) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      armed_.emplace(flag, when);
    }
    wake_.notify_all();
  }

  void Disarm(std::atomic<bool>* flag) {
    std::lock_guard<std::mutex> guard(lock_);
    armed_.erase(flag);
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
      Clock::time_point next = Clock::time_point::max();
      Clock::time_point now = Clock::now();
      for (auto it = armed_.begin(); it != armed_.end();) {
        if (it->second <= now) {
          it->first->store(true);
          it = armed_.erase(it);
        } else {
          next = std::min(next, it->second);
          ++it;
        }
      }
      if (next == Clock::time_point::max()) {
        wake_.wait(guard);
      } else {
        wake_.wait_until(guard, next);
      }
    }
  }

  std::mutex lock_;  // guards armed_ and stopping_
  std::condition_variable wake_;
  std::map<std::atomic<bool>*, Clock::time_point> armed_;
  bool stopping_ = false;
  std::thread thread_;
};

Watchdog& TheWatchdog() {
  static Watchdog watchdog;
  return watchdog;
}

}  // namespace

Deadline::Deadline(std::chrono::nanoseconds d) : length_(d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  TheWatchdog().Arm(&raised_, Clock::now() + d);
  armed_ = true;
}

Deadline::~Deadline() {
  if (armed_) TheWatchdog().Disarm(&raised_);
}

}  // namespace exchange
