// The fake-venue core: accounts, routes with failure injection and
// authentication, recorded requests and seeded names.
#include "testkit/venue/venue.h"

#include <random>

namespace testkit {

Venue::Venue(Options options)
    : clock_(options.clock ? options.clock : std::make_shared<sim::ManualClock>()),
      engine_(*clock_),
      server_(options.server),
      name_seed_(options.seed) {}

void Venue::AddAccount(const std::string& api_key, const std::string& secret) {
  std::lock_guard<std::mutex> lock(lock_);
  secrets_[api_key] = secret;
}

std::optional<std::string> Venue::Secret(const std::string& api_key) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = secrets_.find(api_key);
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

void Venue::Serve(const std::string& method, const std::string& path, PublicRoute route) {
  server_.Handle(method, path, [this, route = std::move(route)](const Request& request) {
    if (auto reply = failures_.Take(request)) return *reply;
    Reply served = route(request, RequestForm(request));
    if (auto lost = failures_.TakeLost(request)) return *lost;
    return served;
  });
}

void Venue::Serve(const std::string& method, const std::string& path, Authenticator authenticate,
                  Route route) {
  server_.Handle(method, path,
                 [this, authenticate = std::move(authenticate),
                  route = std::move(route)](const Request& request) {
                   if (auto reply = failures_.Take(request)) return *reply;
                   Form params = RequestForm(request);
                   std::string account;
                   if (auto refused = authenticate(request, params, account)) return *refused;
                   Reply served = route(request, params, account);
                   if (auto lost = failures_.TakeLost(request)) return *lost;
                   return served;
                 });
}

std::vector<Request> Venue::Requests(std::string_view method, std::string_view path) const {
  std::vector<Request> out;
  for (Request& r : server_.Requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

bool Venue::WaitRequests(std::string_view method, std::string_view path, size_t count,
                         std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return Requests(method, path).size() >= count; }, deadline);
}

std::string Venue::RandomName(size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t seed;
  {
    std::lock_guard<std::mutex> lock(lock_);
    seed = name_seed_++;
  }
  std::mt19937_64 random(seed);
  std::string name;
  for (size_t i = 0; i < length; ++i) name += kAlphabet[random() % kAlphabet.size()];
  return name;
}

}  // namespace testkit
