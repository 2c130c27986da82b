// Queues of injected replies per method and path.
#include "testkit/venue/failures.h"

namespace testkit {

void FailureBook::FailNext(const std::string& method, const std::string& path, const Reply& reply,
                           int times) {
  std::lock_guard<std::mutex> lock(lock_);
  auto& queue = queues_[{method, path}];
  for (int i = 0; i < times; ++i) queue.push_back(reply);
}

void FailureBook::LoseAnswerNext(const std::string& method, const std::string& path,
                                 const Reply& reply, int times) {
  std::lock_guard<std::mutex> lock(lock_);
  auto& queue = lost_[{method, path}];
  for (int i = 0; i < times; ++i) queue.push_back(reply);
}

std::optional<Reply> FailureBook::TakeFrom(Queues& queues, const Request& request) {
  auto it = queues.find({request.method, request.path});
  if (it == queues.end() || it->second.empty()) return std::nullopt;
  Reply reply = std::move(it->second.front());
  it->second.pop_front();
  return reply;
}

std::optional<Reply> FailureBook::Take(const Request& request) {
  std::lock_guard<std::mutex> lock(lock_);
  return TakeFrom(queues_, request);
}

std::optional<Reply> FailureBook::TakeLost(const Request& request) {
  std::lock_guard<std::mutex> lock(lock_);
  return TakeFrom(lost_, request);
}

void FailureBook::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  queues_.clear();
  lost_.clear();
}

}  // namespace testkit
