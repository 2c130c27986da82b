// The per-account log of pushed user events.
#include "testkit/venue/user_events.h"

namespace testkit {

void UserEventLog::Record(const std::string& account, nlohmann::json event) {
  std::lock_guard<std::mutex> lock(lock_);
  events_[account].push_back(std::move(event));
}

std::vector<nlohmann::json> UserEventLog::Events(const std::string& account) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = events_.find(account);
  return it == events_.end() ? std::vector<nlohmann::json>{} : it->second;
}

bool UserEventLog::Wait(const std::string& account, size_t count,
                        std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return Events(account).size() >= count; }, deadline);
}

}  // namespace testkit
