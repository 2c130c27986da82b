// The user-data events a venue pushed to each account, in order, whether or
// not a stream was open to receive them: tests wait on them to know that the
// exchange side of a change has happened.
//
// Threads: any thread; `lock_` guards the log. Written by the engine's
// listener with the engine lock held.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testkit/server.h"

namespace testkit {

class UserEventLog {
 public:
  void Record(const std::string& account, nlohmann::json event);
  std::vector<nlohmann::json> Events(const std::string& account) const;
  bool Wait(const std::string& account, size_t count,
            std::chrono::milliseconds deadline = 5s) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::vector<nlohmann::json>> events_;  // account → events
};

}  // namespace testkit
