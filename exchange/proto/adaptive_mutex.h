// A mutex that spins briefly before it sleeps, for locks held a few hundred
// nanoseconds and taken by two threads at a high rate: a connector thread
// queueing stream messages and gRPC's thread taking them. Asleep, the loser
// of such a race pays a futex wait and a wake-up, both system calls, for a
// lock that would have been free a moment later.
#pragma once

#include <pthread.h>

namespace exchange::proto {

class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace exchange::proto
