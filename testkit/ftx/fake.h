// A fake FTX on loopback: the REST paths under "/api" and the one WebSocket
// address "/ws/" that the FTX connector uses, answering with the shapes of
// FTX's former API documentation over the simulated exchange of testkit/sim.
// Markets are named as FTX named them: spot "BTC/USD", perpetuals "BTC-PERP"
// (margined in USD), dated futures "BTC-0628". One fake serves one exchange
// key ("fx-sp" or "fx-bc") but lists every market it is given.
//
// A connector test drives it like a conversation (D = Decimal::MustParse):
//
//   testkit::FakeFTX ex;                       // "fx-sp"
//   ex.AddSpot("BTC", "USD", D("20000"));      // "BTC/USD"
//   ex.AddAccount("key", "secret");
//   ex.engine().SetBalance("key", "USD", D("1000"));
//   ... start the connector with ex.Endpoints() ...
//   ASSERT_TRUE(ex.WaitSubscribed("orderbook", "BTC/USD"));
//   ex.SetBook("BTC/USD", {{D("19999"), D("1")}}, {{D("20001"), D("1")}});  // pushes
//   ex.CorruptChecksums(1);  // the next book message carries a wrong checksum
//   ex.FailNext("GET", "/api/wallet/balances", 500, "Internal error");
//
// Strict as FTX is: every private call carries FTX-KEY of a known account
// (else 401 "Not logged in"), FTX-TS within 30 seconds of the wall clock
// ("Not logged in: Timestamp too far from current time") and FTX-SIGN, the
// hexadecimal HMAC-SHA256 of timestamp + method + path with query + body
// under the key's secret ("Not logged in: Invalid signature"). Candles take
// only the resolutions FTX took. The stream's private channels need a login
// signed over timestamp + "websocket_login" ("Invalid login credentials",
// "Not logged in"); FTX answers a login itself with nothing. Book messages
// carry the CRC32 checksum of the top 100 levels as FTX computed it (prices
// and sizes as Python writes floats, bids and asks interleaved). Secrets are
// never printed.
//
// Threads: REST handlers and stream callbacks run on the server's I/O thread;
// test calls come from any thread. `lock_` guards the stream connections'
// state, the order details, the transfers and the switches; the engine calls
// this fake's handlers with its lock held, so the lock order is engine, then
// `lock_`, and nothing here calls the engine while holding `lock_`.
#pragma once

#include <chrono>
#include <functional>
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

enum class FTXMarket { kSpot, kPerp };

class FakeFTX {
 public:
  struct Options : Venue::Options {
    FTXMarket market = FTXMarket::kSpot;
  };
  using OJson = nlohmann::ordered_json;

  FakeFTX();
  explicit FakeFTX(Options options);
  ~FakeFTX();
  FakeFTX(const FakeFTX&) = delete;
  FakeFTX& operator=(const FakeFTX&) = delete;

  std::string BaseURL() const { return venue_.server().Url(); }
  std::string StreamURL() const { return venue_.server().WsUrl("/ws/"); }
  // {"<key>": {"BaseURL", "MarketWs", "NotifyWs"}}
  nlohmann::json Endpoints() const;
  std::string ExchangeKey() const { return kind_ == FTXMarket::kSpot ? "fx-sp" : "fx-bc"; }
  FTXMarket market() const { return kind_; }
  FakeServer& server() { return venue_.server(); }
  sim::Engine& engine() { return venue_.engine(); }
  Venue& venue() { return venue_; }

  // Markets; each returns FTX's name of it.
  std::string AddSpot(const std::string& base, const std::string& quote, const sim::Decimal& price,
                      sim::SymbolListing listing = {});
  std::string AddPerp(const std::string& base, const sim::Decimal& price,
                      sim::SymbolListing listing = {});
  std::string AddFuture(const std::string& name, const std::string& base,
                        const sim::Decimal& price);
  void SetBook(const std::string& market, std::vector<sim::Level> bids,
               std::vector<sim::Level> asks);
  void Trade(const std::string& market, const sim::Decimal& price, const sim::Decimal& qty);

  void AddAccount(const std::string& api_key, const std::string& secret);
  // A deposit credited to the account, listed by "/api/wallet/deposits";
  // `size` is written into the answer as this exact number text.
  void AddDeposit(const std::string& api_key, const std::string& coin, const std::string& size,
                  const std::string& status = "confirmed");

  // Faults: the next `times` calls of method and path answer FTX's error shape.
  void FailNext(const std::string& method, const std::string& path, int status,
                const std::string& error, int times = 1);
  // The next `count` book messages carry a wrong checksum.
  void CorruptChecksums(int count);
  // Refuses every stream login ("Invalid login credentials").
  void RefuseLogins(bool on);
  // Whether private subscriptions get their answers at all.
  void AnswerSubscriptions(bool on);
  // Sends a text to every stream connection.
  void Push(const std::string& text);
  // Cuts every stream connection (their state is forgotten).
  void DropStreams();

  // What the fake saw.
  WsEndpoint& Stream() { return venue_.server().Ws("/ws/"); }
  std::vector<Request> Requests(std::string_view method, std::string_view path) const {
    return venue_.Requests(method, path);
  }
  // Whether a connection holds this channel of this market.
  bool Subscribed(const std::string& channel, const std::string& market) const;
  bool WaitSubscribed(const std::string& channel, const std::string& market,
                      std::chrono::milliseconds deadline = 5s) const;
  // Whether a logged-in connection of the account holds this private channel.
  bool WaitPrivateSubscribed(const std::string& api_key, const std::string& channel,
                             std::chrono::milliseconds deadline = 5s) const;
  std::vector<nlohmann::json> UserEvents(const std::string& api_key) const {
    return venue_.user_events().Events(api_key);
  }
  // The engine's order behind an FTX order id (they are the same).
  static std::optional<int64_t> EngineOrderId(const std::string& order_id);

  // FTX's error answer: {"success": false, "error": error}.
  static Reply Error(int status, const std::string& error);
  // The checksum FTX sends for a book's best-first sides: CRC32 of the top
  // 100 levels, bids and asks interleaved, numbers as this fake writes them.
  static uint32_t Checksum(const std::vector<sim::Level>& bids, const std::vector<sim::Level>& asks);

 private:
  struct Sent {  // a book as one connection was told it
    std::map<sim::Decimal, sim::Decimal, std::greater<>> bids;
    std::map<sim::Decimal, sim::Decimal> asks;
  };
  struct Conn {
    std::string account;                   // after a valid login
    std::set<std::string> channels;        // "orders", "fills"
    std::set<std::string> subs;            // "ticker:BTC/USD", "orderbook:BTC/USD"
    std::map<std::string, Sent> books;     // by market
  };
  struct OrderExtra {
    std::string type = "limit";
    bool ioc = false, post_only = false, reduce_only = false;
    std::string client_id;
  };

  void InstallPublicRest();
  void InstallAccountRest();
  void InstallOrderRest();
  void Private(const std::string& method, const std::string& path, Venue::Route route);
  std::optional<Reply> Authenticate(const Request& request, std::string& account) const;
  void OnFrame(WsPeer& peer, const std::string& frame);
  EngineBridge::Handlers Pushes();
  // Called by the engine's listener with the engine lock held.
  void PushMarket(const sim::Market& market);
  void PushUser(const std::string& account, const std::string& channel, const OJson& data);
  // A book message's text: the levels and the checksum, a wrong one on demand.
  std::string BookMessage(const std::string& market, const std::string& type,
                          const OJson& bids, const OJson& asks, uint32_t checksum);

  // Shapes.
  OJson MarketRecord(const sim::Market& market) const;
  OJson TickerData(const sim::Market& market) const;
  OJson OrderRecord(const sim::Order& order) const;
  OJson FillRecord(const sim::Order& order, const sim::Decimal& price,
                   const sim::Decimal& qty) const;
  bool IsPerp(const std::string& market) const;

  FTXMarket kind_;
  Venue venue_;

  mutable std::mutex lock_;          // guards the members below
  std::map<int, Conn> conns_;        // stream connection → its state
  std::set<std::string> dated_;      // names of dated futures
  std::map<int64_t, OrderExtra> extras_;  // engine order id → FTX's order details
  std::optional<OrderExtra> placing_;     // of the order being placed, before its id is known
  std::map<std::string, std::vector<std::string>> deposits_;     // account → JSON texts
  std::map<std::string, std::vector<OJson>> withdrawals_;        // account → records
  int64_t next_transfer_ = 1000;
  mutable int64_t next_fill_ = 5000;
  int corrupt_ = 0;
  bool refuse_logins_ = false;
  bool answer_subscriptions_ = true;

  // Last: detached from the engine before anything it pushes to goes away.
  std::unique_ptr<EngineBridge> bridge_;
};

}  // namespace testkit
