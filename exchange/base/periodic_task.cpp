// The connector's stoppable periodic task.
#include "exchange/base/periodic_task.h"

#include <exception>

#include "exchange/model/log.h"

namespace exchange::base {

void PeriodicTask::Arm() {
  std::lock_guard<std::mutex> guard(lock_);
  stopping_ = false;
}

void PeriodicTask::Start(std::chrono::nanoseconds period, std::function<void()> round,
                         std::string name) {
  Stop();
  Arm();
  thread_ = std::thread([this, period, round = std::move(round), name = std::move(name)] {
    while (Pause(period)) {
      try {
        round();
      } catch (const std::exception& e) {
        ErrorLogf("%v task round is panic by %v", name, e.what());
      }
    }
  });
}

void PeriodicTask::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PeriodicTask::Pause(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> guard(lock_);
  return !wake_.wait_for(guard, d, [this] { return stopping_; });
}

bool PeriodicTask::Stopped() {
  std::lock_guard<std::mutex> guard(lock_);
  return stopping_;
}

}  // namespace exchange::base
