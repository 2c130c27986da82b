// The exchange-neutral core of every fake exchange: the loopback server, the
// simulated engine and its clock, the accounts and their secrets, REST routes
// that run injected failures first and then authenticate before routing, the
// user-event log and seeded names. A fake exchange (testkit/<name>/) owns one
// Venue and adds only its exchange's paths, shapes, signature check and codes.
//
// Threads: routes run on the server's I/O thread; everything else may be
// called from any thread. `lock_` guards the secrets; the failure book, the
// event log and the engine lock themselves. The engine's listener runs with
// the engine lock held, so the order is engine, then any venue lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/server.h"
#include "testkit/sim/clock.h"
#include "testkit/sim/engine.h"
#include "testkit/venue/failures.h"
#include "testkit/venue/form.h"
#include "testkit/venue/user_events.h"

namespace testkit {

class Venue {
 public:
  struct Options {
    FakeServer::Options server;
    // The exchange's clock; a ManualClock standing at 2022-07-26 when null.
    std::shared_ptr<sim::Clock> clock;
    // Seeds generated names (listen keys, tokens).
    uint64_t seed = 1;
  };

  // A refusal, or nothing with `account` set to the caller's account.
  using Authenticator =
      std::function<std::optional<Reply>(const Request&, const Form&, std::string& account)>;
  using Route = std::function<Reply(const Request&, const Form&, const std::string& account)>;
  using PublicRoute = std::function<Reply(const Request&, const Form&)>;

  explicit Venue(Options options);
  Venue(const Venue&) = delete;
  Venue& operator=(const Venue&) = delete;

  FakeServer& server() { return server_; }
  const FakeServer& server() const { return server_; }
  sim::Engine& engine() { return engine_; }
  const sim::Clock& clock() const { return *clock_; }
  int64_t NowMs() const { return clock_->NowMs(); }

  // Accounts by API key.
  void AddAccount(const std::string& api_key, const std::string& secret);
  std::optional<std::string> Secret(const std::string& api_key) const;

  // A public route: injected failures first, then the route with the parameters.
  void Serve(const std::string& method, const std::string& path, PublicRoute route);
  // A private route: injected failures, the authenticator, then the route.
  void Serve(const std::string& method, const std::string& path, Authenticator authenticate,
             Route route);
  FailureBook& failures() { return failures_; }

  // Requests of this method and path, in order.
  std::vector<Request> Requests(std::string_view method, std::string_view path) const;
  bool WaitRequests(std::string_view method, std::string_view path, size_t count,
                    std::chrono::milliseconds deadline = 5s) const;

  UserEventLog& user_events() { return user_events_; }
  const UserEventLog& user_events() const { return user_events_; }

  // `length` letters and digits; seeded, so runs repeat.
  std::string RandomName(size_t length);

 private:
  std::shared_ptr<sim::Clock> clock_;
  sim::Engine engine_;
  FakeServer server_;
  FailureBook failures_;
  UserEventLog user_events_;

  mutable std::mutex lock_;                     // guards the members below
  std::map<std::string, std::string> secrets_;  // API key → secret
  uint64_t name_seed_;
};

}  // namespace testkit
