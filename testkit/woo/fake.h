// A fake WOO on loopback: the REST paths, the public stream and the private
// stream that the WOO connector uses, answering with the shapes of WOO's API
// documentation, over the simulated exchange of testkit/sim. Markets are
// named as WOO names them ("SPOT_BTC_USDT").
//
// A connector test drives it like a conversation (D = Decimal::MustParse):
//
//   testkit::FakeWoo ex;
//   ex.AddSymbol({.symbol = "SPOT_BTC_USDT", .base = "BTC", .quote = "USDT"}, D("20000"));
//   ex.AddAccount("key", "secret");              // of the application kFakeWooAppID
//   ex.SetBalance("key", "USDT", D("1000"));
//   ... start the connector with ex.Endpoints() and the application id ...
//   ASSERT_TRUE(ex.WaitSubscribed("SPOT_BTC_USDT@bbo"));
//   ex.SetQuote("SPOT_BTC_USDT", D("19999"), D("1"), D("20001"), D("2"));  // pushes
//   ex.FailNext("GET", "/v2/client/holding", 400, -1000, "An unknown error occurred");
//
// It is strict as WOO is: the streams open only at the address of a known
// application id; every REST call but the symbol list needs "x-api-key" of a
// known account (else 401 with -1002), "x-api-timestamp" within five minutes
// of this machine's clock and "x-api-signature", the HMAC-SHA256 of the
// parameters sorted by name as sent, "|" and the timestamp (else 401 with
// -1001); the private stream serves only after a valid "auth" of an account
// of its application. Secrets are never printed.
//
// Threads: REST handlers and stream callbacks run on the server's I/O thread;
// test calls come from any thread. `lock_` guards the applications, the
// stream connections' state and the switches; the engine calls this fake's
// handlers with its lock held, so the lock order is engine, then `lock_`, and
// nothing here calls the engine while holding `lock_`.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/server.h"
#include "testkit/sim/engine.h"
#include "testkit/venue/bridge.h"
#include "testkit/venue/venue.h"

namespace testkit {

// The application id of accounts added without one (the simulator's demo account's).
inline constexpr std::string_view kFakeWooAppID = "tarnwell-sim-app";

class FakeWoo {
 public:
  using Options = Venue::Options;

  FakeWoo();
  explicit FakeWoo(Options options);
  ~FakeWoo();
  FakeWoo(const FakeWoo&) = delete;
  FakeWoo& operator=(const FakeWoo&) = delete;

  // "http://127.0.0.1:port", ".../ws/stream", ".../v2/ws/private/stream"
  // (the connector appends its application id to both stream addresses).
  std::string BaseURL() const;
  std::string MarketWs() const;
  std::string NotifyWs() const;
  // {"wo-sp": {"BaseURL": ..., "MarketWs": ..., "NotifyWs": ...}}.
  nlohmann::json Endpoints() const;

  FakeServer& server() { return venue_.server(); }
  sim::Engine& engine() { return venue_.engine(); }
  Venue& venue() { return venue_; }

  // The market; the listing's symbol is WOO's name.
  void AddSymbol(const sim::SymbolListing& listing, const sim::Decimal& price);
  void SetBook(const std::string& symbol, std::vector<sim::Level> bids,
               std::vector<sim::Level> asks);
  void SetQuote(const std::string& symbol, const sim::Decimal& bid, const sim::Decimal& bid_qty,
                const sim::Decimal& ask, const sim::Decimal& ask_qty);
  void Trade(const std::string& symbol, const sim::Decimal& price, const sim::Decimal& qty);

  // Accounts, each of one application.
  void AddAccount(const std::string& api_key, const std::string& secret,
                  const std::string& app_id = std::string(kFakeWooAppID));
  // Pushes "positioninfo" to the account's authenticated private streams.
  void SetBalance(const std::string& api_key, const std::string& asset, const sim::Decimal& free,
                  const sim::Decimal& locked = sim::Decimal());
  bool Fill(int64_t order_id, const sim::Decimal& qty);
  bool Cancel(int64_t order_id);

  // Faults: the next `times` calls of method and path answer WOO's error shape.
  void FailNext(const std::string& method, const std::string& path, int status, int code,
                const std::string& message, int times = 1);
  // Refuses every private-stream authentication with this message (empty: accept).
  void RefuseAuth(const std::string& message);
  // Whether private-stream authentications get an answer at all.
  void AnswerAuth(bool on);
  // Cuts the public or private stream connections (their state is forgotten).
  void DropMarketStreams();
  void DropPrivateStreams();
  // Sends a text to every public (or private) stream connection.
  void PushMarket(const std::string& text);
  void PushPrivate(const std::string& text);
  // Pushes an event to the account's authenticated private streams and logs it.
  void PushUserEvent(const std::string& api_key, const nlohmann::json& event);

  // What the fake saw.
  std::vector<Request> Requests(std::string_view method, std::string_view path) const;
  bool WaitRequests(std::string_view method, std::string_view path, size_t count,
                    std::chrono::milliseconds deadline = 5s) const;
  // Whether a public connection holds this topic ("SPOT_BTC_USDT@bbo").
  bool Subscribed(const std::string& topic) const;
  bool WaitSubscribed(const std::string& topic, std::chrono::milliseconds deadline = 5s) const;
  // Whether an authenticated private connection of the account holds this topic.
  bool PrivateSubscribed(const std::string& api_key, const std::string& topic) const;
  bool WaitPrivateSubscribed(const std::string& api_key, const std::string& topic,
                             std::chrono::milliseconds deadline = 5s) const;
  // The public and private stream endpoints of an application.
  WsEndpoint& MarketStream(const std::string& app_id = std::string(kFakeWooAppID));
  WsEndpoint& PrivateStream(const std::string& app_id = std::string(kFakeWooAppID));
  std::vector<nlohmann::json> UserEvents(const std::string& api_key) const;
  bool WaitUserEvents(const std::string& api_key, size_t count,
                      std::chrono::milliseconds deadline = 5s) const;
  // The engine's order id of a WOO order id (they are the same).
  static std::optional<int64_t> EngineOrderId(const std::string& order_id);

 private:
  struct Connection {
    std::string account;  // private streams: the authenticated account
    std::set<std::string> topics;
  };
  using ConnKey = std::pair<std::string, int>;  // application id, connection id

  void InstallRest();
  void InstallAccountRest();
  void InstallStreams(const std::string& app_id);
  std::optional<Reply> Authenticate(const Request& request, const Form& params,
                                    std::string& account) const;
  void Serve(const std::string& method, const std::string& path, Venue::Route route);
  void OnMarketFrame(const std::string& app_id, WsPeer& peer, const std::string& frame);
  void OnPrivateFrame(const std::string& app_id, WsPeer& peer, const std::string& frame);
  EngineBridge::Handlers Pushes();
  // Called by the engine's listener with the engine lock held.
  void PushMarketData(const sim::Market& market);
  void PushUser(const std::string& account, const nlohmann::json& event);
  bool PostOnly(int64_t order_id) const;

  Venue venue_;

  mutable std::mutex lock_;                  // guards the members below
  std::map<std::string, std::string> apps_;  // API key → application id
  std::set<std::string> app_ids_;
  std::map<ConnKey, Connection> market_conns_;
  std::map<ConnKey, Connection> private_conns_;
  std::string refuse_auth_;
  bool answer_auth_ = true;
  // Post-only orders, which the engine keeps as plain limit orders.
  std::set<int64_t> post_only_;
  bool placing_post_only_ = false;  // while a post-only placement runs on the I/O thread

  // Last: detached from the engine before anything it pushes to goes away.
  std::unique_ptr<EngineBridge> bridge_;
};

}  // namespace testkit
