// Retry pauses that grow with each failure up to a bound, with jitter, so
// that connectors failing together (an exchange outage) do not retry in step.
#pragma once

#include <algorithm>
#include <chrono>
#include <random>

namespace exchange::base {

// The pause after the n-th failure in a row (n from 1): first, doubled with
// each further failure, at most `most`, then shortened by up to a half at random.
inline std::chrono::nanoseconds Backoff(int failures, std::chrono::nanoseconds first,
                                        std::chrono::nanoseconds most) {
  double pause = static_cast<double>(first.count());
  for (int i = 1; i < failures && pause < static_cast<double>(most.count()); ++i) pause *= 2;
  pause = std::min(pause, static_cast<double>(most.count()));
  thread_local std::mt19937_64 random{std::random_device{}()};
  double share = std::uniform_real_distribution<double>(0.5, 1.0)(random);
  return std::chrono::nanoseconds(static_cast<int64_t>(pause * share));
}

}  // namespace exchange::base
