// A fake Gate on loopback: the version-4 REST paths and the stream (public
// tickers, best bid and offer, candles and order books; private balances,
// positions and orders) that the Gate connector uses, answering with the
// shapes of Gate's API documentation over the simulated exchange of
// testkit/sim. One fake serves one market kind: spot ("ga-sp", "BTC_USDT",
// stream "/ws/v4/"), USDT-settled futures ("ga-uc", "BTC_USDT", stream
// "/v4/ws/usdt") or BTC-settled futures ("ga-bc", "BTC_USD", stream
// "/v4/ws/btc"). The engine's markets are named as Gate names them.
//
// A connector test drives it like a conversation (D = Decimal::MustParse):
//
//   testkit::FakeGate ex;
//   ex.AddMarket("BTC", "USDT", D("20000"));               // BTC_USDT
//   ex.AddAccount("key", "secret", "10001");
//   ex.engine().SetBalance("key", "USDT", D("1000"));
//   ... start the connector with ex.Endpoints() ...
//   ASSERT_TRUE(ex.WaitSubscribed("spot.book_ticker:BTC_USDT"));
//   ex.FailNext("GET", "/api/v4/spot/accounts", 500, "SERVER_ERROR", "Internal server error");
//
// Strict as Gate is: every private call carries KEY, SIGN and Timestamp
// (else 401 MISSING_REQUIRED_HEADER), a known key (INVALID_KEY), a timestamp
// in whole seconds within 60 seconds of the wall clock (REQUEST_EXPIRED) and
// the hex HMAC-SHA512 of method, path, query, the body's SHA-512 and the
// timestamp under the key's secret (INVALID_SIGNATURE). Unknown markets
// answer INVALID_CURRENCY_PAIR or CONTRACT_NOT_FOUND, unknown orders 404
// ORDER_NOT_FOUND, missing parameters MISSING_REQUIRED_PARAM; placed orders
// answer 201. Private channels need a valid "auth" (error code 4) and, for
// futures, the account's user id as the first payload item. Secrets are
// never printed.
//
// Threads: REST handlers and stream callbacks run on the server's I/O thread;
// test calls come from any thread. `lock_` guards the user ids, private
// subscriptions, stream answer switch and order extras; the engine calls
// this fake's handlers with its lock held, so the lock order is engine, then
// `lock_`, and nothing here calls the engine while holding `lock_`.
#pragma once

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
#include "testkit/venue/subscriptions.h"
#include "testkit/venue/venue.h"

namespace testkit {

enum class GateMarket { kSpot, kUsdt, kBtc };

// Gate's digests, computed here independently of the connector.
std::string GateSha512Hex(std::string_view data);
std::string GateHmacSha512Hex(std::string_view key, std::string_view data);

class FakeGate {
 public:
  struct Options : Venue::Options {
    GateMarket market = GateMarket::kSpot;
  };

  FakeGate();
  explicit FakeGate(Options options);
  ~FakeGate();
  FakeGate(const FakeGate&) = delete;
  FakeGate& operator=(const FakeGate&) = delete;

  std::string BaseURL() const { return venue_.server().Url(); }
  std::string StreamPath() const;
  std::string StreamUrl() const { return venue_.server().WsUrl(StreamPath()); }
  // {"<key>": {"BaseURL", "MarketWs", "NotifyWs"}}
  nlohmann::json Endpoints() const;
  std::string ExchangeKey() const;
  GateMarket market() const { return kind_; }
  // "/api/v4/spot", "/api/v4/futures/usdt" or "/api/v4/futures/btc".
  std::string Prefix() const;
  FakeServer& server() { return venue_.server(); }
  sim::Engine& engine() { return venue_.engine(); }
  Venue& venue() { return venue_; }

  // Lists base_quote (a perpetual settling in quote, or in base for BTC
  // futures); returns Gate's name of it.
  std::string AddMarket(const std::string& base, const std::string& quote,
                        const sim::Decimal& price, sim::SymbolListing listing = {});
  void AddAccount(const std::string& api_key, const std::string& secret,
                  const std::string& user_id = "10001");

  // Faults: the next `times` calls answer Gate's error shape.
  void FailNext(const std::string& method, const std::string& path, int status,
                const std::string& label, const std::string& message, int times = 1);
  // Whether stream subscriptions get their answers.
  void AnswerCommands(bool on);
  // Pushes a raw frame to an account's private connections.
  void PushPrivate(const std::string& api_key, const std::string& frame);

  // Market subscriptions are named "<channel>:<market>" ("spot.candlesticks:1m_BTC_USDT").
  bool WaitSubscribed(const std::string& stream, std::chrono::milliseconds deadline = 5s) const;
  Subscriptions& Stream() { return stream_; }
  // Private channels of an account's connections.
  bool WaitPrivateSubscribed(const std::string& api_key, const std::string& channel,
                             std::chrono::milliseconds deadline = 5s) const;
  std::vector<Request> Requests(std::string_view method, std::string_view path) const {
    return venue_.Requests(method, path);
  }
  std::vector<nlohmann::json> UserEvents(const std::string& api_key) const {
    return venue_.user_events().Events(api_key);
  }
  std::optional<int64_t> EngineOrderId(const std::string& order_id) const;

  // Gate's error answer.
  static Reply Error(int status, const std::string& label, const std::string& message);

 private:
  struct Private {
    std::string account;
    std::set<std::string> channels;
  };

  bool Futures() const { return kind_ != GateMarket::kSpot; }
  std::string Channel(const std::string& name) const {
    return (Futures() ? "futures." : "spot.") + name;
  }
  std::optional<Reply> Authenticate(const Request& request, std::string& account) const;
  void Serve(const std::string& method, const std::string& path, Venue::Route route);
  void InstallPublicRest();
  void InstallAccountRest();
  void InstallOrderRest();
  void InstallStream();
  void OnFrame(WsPeer& peer, const std::string& frame);
  EngineBridge::Handlers Pushes();
  void PushMarket(const sim::Market& market);
  void PushUser(const std::string& account, const std::string& channel, const nlohmann::json& result);
  Reply NoMarket() const;
  std::string UserId(const std::string& account) const;

  // Shapes.
  nlohmann::ordered_json Listing(const sim::SymbolListing& listing);
  nlohmann::ordered_json Book(const sim::Market& market, bool rest) const;
  nlohmann::ordered_json OrderRecord(const sim::Order& order) const;
  nlohmann::ordered_json PositionRecord(const std::string& account, const sim::Position& p) const;
  nlohmann::ordered_json FuturesAccount(const std::string& account);

  GateMarket kind_;
  Venue venue_;
  Subscriptions stream_;

  mutable std::mutex lock_;                     // guards the members below
  std::map<std::string, std::string> users_;    // API key → user id
  std::map<int, Private> privates_;             // private connection → its account and channels
  std::map<int64_t, std::string> tifs_;         // engine order id → Gate's time in force
  bool answer_commands_ = true;

  // Last: detached from the engine before anything it pushes to goes away.
  std::unique_ptr<EngineBridge> bridge_;
};

}  // namespace testkit
