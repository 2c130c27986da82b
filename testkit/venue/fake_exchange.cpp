// The registry of fake exchanges by exchange key.
#include "testkit/venue/fake_exchange.h"

#include <map>
#include <mutex>

namespace testkit {

namespace {

struct Registry {
  std::mutex lock;  // guards factories
  std::map<std::string, FakeFactory> factories;
};

// Filled by static objects before main, so it must exist before them.
Registry& Fakes() {
  static Registry registry;
  return registry;
}

}  // namespace

FakeRegistration::FakeRegistration(std::string key, FakeFactory make) {
  Registry& r = Fakes();
  std::lock_guard<std::mutex> lock(r.lock);
  r.factories[std::move(key)] = std::move(make);
}

std::unique_ptr<FakeExchange> StartFake(const std::string& key, const Venue::Options& options) {
  FakeFactory make;
  {
    Registry& r = Fakes();
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.factories.find(key);
    if (it == r.factories.end()) return nullptr;
    make = it->second;
  }
  return make(options);
}

std::vector<std::string> FakeKeys() {
  Registry& r = Fakes();
  std::lock_guard<std::mutex> lock(r.lock);
  std::vector<std::string> keys;
  for (const auto& [key, make] : r.factories) keys.push_back(key);
  return keys;
}

}  // namespace testkit
