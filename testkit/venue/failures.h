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

  // The next `times` calls are served (an order placed, a withdrawal made)
  // but answered with `reply` instead: a dropped connection (Reply::drop) or
  // a 5xx, as when the exchange's answer is lost on the way.
  void LoseAnswerNext(const std::string& method, const std::string& path, const Reply& reply,
                      int times = 1);
  // The reply that replaces this served request's answer; nullopt to keep it.
  std::optional<Reply> TakeLost(const Request& request);

  // Forgets the failures not used up yet: an outage a test holds open ends.
  void Clear();

 private:
  using Queues = std::map<std::pair<std::string, std::string>, std::deque<Reply>>;
  static std::optional<Reply> TakeFrom(Queues& queues, const Request& request);

  std::mutex lock_;
  Queues queues_;
  Queues lost_;
};

}  // namespace testkit
