// Stream subscriptions per market connection.
#include "testkit/venue/subscriptions.h"

namespace testkit {

void Subscriptions::Set(int connection, std::set<std::string> streams) {
  std::lock_guard<std::mutex> lock(lock_);
  streams_[connection] = std::move(streams);
}

std::set<std::string> Subscriptions::Of(int connection) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = streams_.find(connection);
  return it == streams_.end() ? std::set<std::string>{} : it->second;
}

bool Subscriptions::Subscribed(const std::string& stream) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [connection, streams] : streams_) {
    if (streams.count(stream) != 0) return true;
  }
  return false;
}

bool Subscriptions::WaitSubscribed(const std::string& stream,
                                   std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return Subscribed(stream); }, deadline);
}

std::vector<std::pair<int, std::string>> Subscriptions::WithPrefix(
    const std::string& prefix) const {
  std::vector<std::pair<int, std::string>> out;
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [connection, streams] : streams_) {
    for (auto it = streams.lower_bound(prefix);
         it != streams.end() && it->compare(0, prefix.size(), prefix) == 0; ++it) {
      out.emplace_back(connection, *it);
    }
  }
  return out;
}

void Subscriptions::DropAll() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    streams_.clear();
  }
  stream_.Drop();
}

}  // namespace testkit
