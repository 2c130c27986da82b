// A fake dYdX (v3) on loopback: the REST paths and the one stream address
// that the dYdX connector uses, answering with the shapes of dYdX's v3 API
// documentation, over the simulated exchange of testkit/sim (perpetual
// markets margined in USD). Markets are named as dYdX names them ("BTC-USD").
//
// A connector test drives it like a conversation (D = Decimal::MustParse):
//
//   testkit::FakeDydx ex;
//   ex.AddMarket("BTC", D("20000"));                  // "BTC-USD"
//   ex.AddAccount("key", kFakeDydxSecret, "pass", kFakeDydxStarkPublicKey);
//   ex.SetBalance("key", D("10000"));
//   ... start the connector with ex.Endpoints() ...
//   ASSERT_TRUE(ex.WaitSubscribed("BTC-USD"));
//   ex.SetBook("BTC-USD", {{D("19999"), D("1")}}, {{D("20001"), D("2")}});  // pushes the change
//   ex.FailNext("GET", "/v3/accounts", 500, "Internal error");
//
// It is strict as dYdX is: every private call needs "DYDX-API-KEY" of a known
// account, its "DYDX-PASSPHRASE", a "DYDX-TIMESTAMP" within a minute of this
// machine's clock and "DYDX-SIGNATURE", the URL-safe Base64 HMAC-SHA256 of
// timestamp + method + path (with query) + body under the decoded secret
// (else 401); every order's StarkEx signature is verified with the account's
// STARK public key over the account's position id and the collateral of
// network 1 (else 400); the account channel serves only a subscription
// signed the same way over "GET/ws/accounts". Secrets are never printed.
//
// The order-book channel sends a snapshot whose levels carry offsets, then
// every change of the simulated book as an update with a new, higher offset.
//
// Threads: REST handlers and stream callbacks run on the server's I/O thread;
// test calls come from any thread. `lock_` guards the accounts, the books as
// last sent, the stream connections' state and the switches; the engine
// calls this fake's handlers with its lock held, so the lock order is
// engine, then `lock_`, and nothing here calls the engine while holding `lock_`.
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

// A STARK key pair that is no secret (dYdX's own client test key): the
// simulator's accounts sign with it.
inline constexpr std::string_view kFakeDydxStarkPrivateKey =
    "58c7d5a90b1776bde86ebac077e053ed85b0f7164f53b080304a531947f46e3";
inline constexpr std::string_view kFakeDydxStarkPublicKey =
    "3b865a18323b8d147a12c556bfb1d502516c325b1477a23ba6c77af31f020fd";

class FakeDydx {
 public:
  using Options = Venue::Options;
  using Json = nlohmann::ordered_json;

  FakeDydx();
  explicit FakeDydx(Options options);
  ~FakeDydx();
  FakeDydx(const FakeDydx&) = delete;
  FakeDydx& operator=(const FakeDydx&) = delete;

  // "http://127.0.0.1:port" and ".../v3/ws".
  std::string BaseURL() const;
  std::string WsURL() const;
  // {"dy-uc": {"BaseURL": ..., "MarketWs": ..., "NotifyWs": ...}}.
  nlohmann::json Endpoints() const;

  FakeServer& server() { return venue_.server(); }
  sim::Engine& engine() { return venue_.engine(); }
  Venue& venue() { return venue_; }
  WsEndpoint& Stream() { return server().Ws("/v3/ws"); }

  // A perpetual "<base>-USD" with the listing's filters (its symbol, quote
  // and margin are set here); returns the market's name.
  std::string AddMarket(const std::string& base, const sim::Decimal& price,
                        sim::SymbolListing filters = {});
  void SetBook(const std::string& market, std::vector<sim::Level> bids,
               std::vector<sim::Level> asks);
  void Trade(const std::string& market, const sim::Decimal& price, const sim::Decimal& qty);

  // An account: its API secret is URL-safe Base64 (the HMAC key is what it
  // decodes to; a secret that does not decode is used as it is).
  void AddAccount(const std::string& api_key, const std::string& secret,
                  const std::string& passphrase,
                  std::string_view stark_public_key = kFakeDydxStarkPublicKey);
  // The account's USD collateral.
  void SetBalance(const std::string& api_key, const sim::Decimal& usd);
  std::string PositionID(const std::string& api_key) const;
  bool Fill(int64_t order_id, const sim::Decimal& qty);
  bool Cancel(int64_t order_id);

  // Faults: the next `times` calls of method and path answer dYdX's error shape.
  void FailNext(const std::string& method, const std::string& path, int status,
                const std::string& message, int times = 1);
  // Refuses every account subscription with this message (empty: accept).
  void RefuseSubscribe(const std::string& message);
  // Whether account subscriptions get an answer at all.
  void AnswerSubscribe(bool on);
  // Cuts every stream connection (their subscriptions are forgotten).
  void DropStreams();
  // Pushes a text to every stream connection.
  void Push(const std::string& text);
  // Pushes an account-channel message to the account's subscribed connections.
  void PushAccount(const std::string& api_key, const Json& contents);

  // What the fake saw.
  std::vector<Request> Requests(std::string_view method, std::string_view path) const;
  bool WaitRequests(std::string_view method, std::string_view path, size_t count,
                    std::chrono::milliseconds deadline = 5s) const;
  // Order-book subscriptions of a market among the open connections.
  int Subscribed(const std::string& market) const;
  bool WaitSubscribed(const std::string& market, int connections = 1,
                      std::chrono::milliseconds deadline = 5s) const;
  bool AccountSubscribed(const std::string& api_key) const;
  bool WaitAccountSubscribed(const std::string& api_key,
                             std::chrono::milliseconds deadline = 5s) const;
  std::vector<nlohmann::json> UserEvents(const std::string& api_key) const;
  bool WaitUserEvents(const std::string& api_key, size_t count,
                      std::chrono::milliseconds deadline = 5s) const;
  // The engine's order id of a dYdX order id.
  static std::optional<int64_t> EngineOrderId(const std::string& order_id);

  // One side of a market's book as the stream last told it: price → (size, offset).
  struct SentLevel {
    sim::Decimal size;
    int64_t offset = 0;
  };
  struct SentBook {
    std::map<sim::Decimal, SentLevel> bids, asks;
  };

 private:
  struct AccountRecord {
    std::string secret;  // the HMAC key
    std::string passphrase;
    std::string stark_key;
    std::string position_id;
    std::string id;
  };
  struct Connection {
    std::set<std::string> markets;
    std::string account;  // the API key of an account subscription
  };

  void InstallRest();
  void InstallOrderRest();
  void InstallStream();
  std::optional<Reply> Authenticate(const Request& request, const Form& params,
                                    std::string& account) const;
  void Serve(const std::string& method, const std::string& path, Venue::Route route);
  void OnFrame(WsPeer& peer, const std::string& frame);
  void SubscribeBook(WsPeer& peer, const Json& command);
  void SubscribeAccount(WsPeer& peer, const Json& command);
  EngineBridge::Handlers Pushes();
  // Called by the engine's listener with the engine lock held.
  void PushBookChange(const sim::Market& market);
  void PushUser(const std::string& account, const Json& contents);
  Json AccountJson(const std::string& api_key);
  Json AccountFrom(const std::string& api_key, const sim::Balance& usd,
                   const std::vector<sim::Position>& positions) const;
  Json PositionsJson(const std::string& api_key);
  Json OrderJson(const sim::Order& order) const;
  std::optional<AccountRecord> Account(const std::string& api_key) const;

  Venue venue_;

  mutable std::mutex lock_;  // guards the members below
  std::map<std::string, AccountRecord> accounts_;
  std::map<std::string, SentBook> books_;
  int64_t offset_ = 1000;
  std::map<int, Connection> conns_;
  std::set<int64_t> post_only_;
  std::map<int64_t, std::string> expirations_;  // order id → "expiresAt"
  bool placing_post_only_ = false;
  std::string refuse_subscribe_;
  bool answer_subscribe_ = true;
  int64_t message_id_ = 0;

  // Last: detached from the engine before anything it pushes to goes away.
  std::unique_ptr<EngineBridge> bridge_;
};

}  // namespace testkit
