// Acknowledgements of stream commands.
#include "exchange/base/ack_waiter.h"

#include <algorithm>

namespace exchange::base {

void AckWaiter::Ack(uint64_t id) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (acks_.size() >= capacity_) acks_.pop_front();
    acks_.push_back(id);
  }
  cond_.notify_all();
}

bool AckWaiter::Wait(uint64_t id, std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  return cond_.wait_for(guard, timeout, [&] {
    auto it = std::find(acks_.begin(), acks_.end(), id);
    if (it == acks_.end()) return false;
    acks_.erase(it);
    return true;
  });
}

}  // namespace exchange::base
