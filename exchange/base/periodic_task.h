// A stoppable task of a connector: a thread that runs a round every period
// until stopped (a keep-alive, a polling loop), and pauses that end at once
// when the task is stopped, for retry loops on other threads.
//
// Threads: Arm, Start and Stop come from the connector's start and stop
// (never from the task's own thread); Pause from any thread. `lock_` guards
// stopping_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace exchange::base {

class PeriodicTask {
 public:
  PeriodicTask() = default;
  ~PeriodicTask() { Stop(); }
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Lets pauses wait again after a Stop.
  void Arm();
  // Arms and starts the thread: `round` every `period`, first after one
  // period. `name` names the task in the line logged when a round throws.
  void Start(std::chrono::nanoseconds period, std::function<void()> round, std::string name);
  // Ends pauses and the thread, and joins it.
  void Stop();
  // Waits for d; false when the task was stopped first.
  bool Pause(std::chrono::nanoseconds d);
  bool Stopped();

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace exchange::base
