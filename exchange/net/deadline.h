// A deadline as a cancel flag: the network layer's blocking steps (dial,
// SOCKS5 handshake, TLS, write, read) already stop when their cancel flag is
// raised, so a deadline is a flag that one process-wide watchdog thread
// raises when its time comes.
//
// Threads: a Deadline belongs to the thread that made it; the watchdog only
// raises flags of deadlines still armed, under its own lock.
#pragma once

#include <atomic>
#include <chrono>

namespace exchange {

class Deadline {
 public:
  // No deadline when d is zero or negative.
  explicit Deadline(std::chrono::nanoseconds d);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  const std::atomic<bool>* Flag() const { return &raised_; }
  bool Expired() const { return raised_.load(); }
  std::chrono::nanoseconds Length() const { return length_; }

 private:
  std::atomic<bool> raised_{false};
  const std::chrono::nanoseconds length_;
  bool armed_ = false;
};

}  // namespace exchange
