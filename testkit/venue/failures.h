// Injected failures of a fake venue: the next N calls of a method and path
// answer a given reply instead of being served. (Dropped, silent and garbage
// connections come from the fake server itself.)
//
// Threads: any thread; `lock_` guards the queues.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "testkit/server.h"

namespace testkit {

class FailureBook {
 public:
  void FailNext(const std::string& method, const std::string& path, const Reply& reply,
                int times = 1);
  // The reply owed to this request, taken off its queue; nullopt to serve it.
  std::optional<Reply> Take(const Request& request);

 private:
  std::mutex lock_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> queues_;
};

}  // namespace testkit
