// A fake Huobi on loopback: the spot REST paths and the version-2 private
// stream, or the contract REST paths and notification stream of one
// contract kind, and the gzip-compressed public stream with its pings,
// answering with the shapes of Huobi's API documentation over the simulated
// exchange of testkit/sim. One fake serves one market kind: spot ("hb-sp",
// markets named "btcusdt"), USDT-margined cross-margin swaps ("hb-uc",
// "BTC-USDT") or coin-margined swaps ("hb-bc", "BTC-USD").
//
//   testkit::FakeHuobi ex;
//   ex.AddSymbol("BTC", "USDT", D("20000"));              // "btcusdt"
//   ex.AddAccount("key", "secret");
//   ex.engine().SetBalance("key", "USDT", D("1000"));
//   ... start the connector with ex.Endpoints() ...
//   ASSERT_TRUE(ex.WaitSubscribed("market.btcusdt.ticker"));
//   ex.PingMarket();                                      // must come back as {"pong":N}
//
// Strict as Huobi is: every private call carries AccessKeyId (a known key),
// SignatureMethod HmacSHA256, SignatureVersion 2, a Timestamp in the form
// 2017-05-11T15:19:30 within five minutes of the wall clock, and the Base64
// HMAC-SHA256 of method, host, path and the sorted, escaped parameters as
// Signature; refusals come in the spot shape ("err-code" texts) or the
// contract shape ("err_code" numbers). Orders name the caller's own spot
// account id. The private streams check their "auth" request the same way
// and serve topics only after it. The public stream speaks gzip frames,
// pings with {"ping":N} and expects {"pong":N} back; a connection that lets
// two pings go unanswered is dropped at its next frame.
//
// Threads: REST handlers and stream callbacks run on the server's I/O
// thread; test calls come from any thread. `lock_` guards the account ids,
// the private logins, the pings and the answer switch; the engine calls this
// fake's handlers with its lock held, so the lock order is engine, then
// `lock_`, and nothing here calls the engine while holding `lock_`.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testkit/server.h"
#include "testkit/sim/engine.h"
#include "testkit/venue/bridge.h"
#include "testkit/venue/subscriptions.h"
#include "testkit/venue/venue.h"

namespace testkit {

enum class HuobiMarket { kSpot, kUsdtSwap, kCoinSwap };

class FakeHuobi {
 public:
  struct Options : Venue::Options {
    HuobiMarket market = HuobiMarket::kSpot;
    // Pings on the public stream every this long; none when zero.
    std::chrono::milliseconds ping_every{0};
  };

  FakeHuobi();
  explicit FakeHuobi(Options options);
  ~FakeHuobi();
  FakeHuobi(const FakeHuobi&) = delete;
  FakeHuobi& operator=(const FakeHuobi&) = delete;

  std::string BaseURL() const { return venue_.server().Url(); }
  std::string MarketPath() const;
  std::string NotifyPath() const;
  std::string MarketWs() const { return venue_.server().WsUrl(MarketPath()); }
  std::string NotifyWs() const { return venue_.server().WsUrl(NotifyPath()); }
  // {"<key>": {"BaseURL", "MarketWs", "NotifyWs"}}
  nlohmann::json Endpoints() const;
  std::string ExchangeKey() const;
  HuobiMarket market() const { return kind_; }
  bool Swap() const { return kind_ != HuobiMarket::kSpot; }
  FakeServer& server() { return venue_.server(); }
  sim::Engine& engine() { return venue_.engine(); }
  Venue& venue() { return venue_; }

  // Lists base-quote as this fake's market (a swap margined in quote, or in
  // base when coin-margined); returns its name ("btcusdt", "BTC-USDT").
  std::string AddSymbol(const std::string& base, const std::string& quote,
                        const sim::Decimal& price, sim::SymbolListing listing = {});
  void AddAccount(const std::string& api_key, const std::string& secret);
  // The spot account id of a key.
  int64_t AccountId(const std::string& api_key) const;

  // Faults: the next `times` calls answer Huobi's error shape with this code
  // (a text for spot, a number for contracts).
  void FailNext(const std::string& method, const std::string& path, int status,
                const std::string& code, const std::string& msg, int times = 1);
  // Whether private-stream authentications get their answers.
  void AnswerAuth(bool on);

  // Public stream topics ("market.btcusdt.ticker").
  bool WaitSubscribed(const std::string& topic, std::chrono::milliseconds deadline = 5s) const;
  Subscriptions& MarketStream() { return market_; }
  WsEndpoint& PrivateStream() { return venue_.server().Ws(NotifyPath()); }
  // Private topics of an account's authenticated connections.
  bool WaitPrivateSubscribed(const std::string& api_key, const std::string& topic,
                             std::chrono::milliseconds deadline = 5s) const;
  // Pushes a raw frame (compressed on the contract stream) to an account's
  // authenticated private connections.
  void PushPrivate(const std::string& api_key, const std::string& frame);

  // Pings every public connection with {"ping":N}; returns N.
  int64_t PingMarket();
  // Whether {"pong":N} came back.
  bool WaitPong(int64_t ping, std::chrono::milliseconds deadline = 5s) const;

  std::vector<Request> Requests(std::string_view method, std::string_view path) const {
    return venue_.Requests(method, path);
  }
  std::vector<nlohmann::json> UserEvents(const std::string& api_key) const {
    return venue_.user_events().Events(api_key);
  }
  std::optional<int64_t> EngineOrderId(const std::string& order_id) const;

  // Huobi's error answers.
  static Reply SpotError(int status, const std::string& code, const std::string& msg);
  static Reply SwapError(int status, int code, const std::string& msg);
  Reply Refusal(int status, const std::string& spot_code, int swap_code,
                const std::string& msg) const;

 private:
  struct Login {
    std::string account;
    std::set<std::string> topics;
  };

  std::optional<Reply> Authenticate(const Request& request, const Form& params,
                                    std::string& account) const;
  // The signature check of REST calls and stream logins: empty when good,
  // else what is wrong.
  std::optional<std::string> CheckSignature(const std::string& method, const std::string& host,
                                            const std::string& path,
                                            std::vector<std::pair<std::string, std::string>> params,
                                            const std::string& key_name,
                                            const std::string& version,
                                            const std::string& time_name, std::string& account) const;
  void Private(const std::string& method, const std::string& path, Venue::Route route);
  void InstallSpotRest();
  void InstallSwapRest();
  void InstallMarketStream();
  void InstallPrivateStream();
  void OnSpotPrivate(WsPeer& peer, const std::string& frame);
  void OnSwapPrivate(WsPeer& peer, const std::string& frame);
  EngineBridge::Handlers Pushes();
  void PushMarket(const sim::Market& market);
  void PushUser(const std::string& account, const std::string& topic,
                const nlohmann::ordered_json& frame);
  void Pinger(std::chrono::milliseconds every);

  // Shapes.
  nlohmann::ordered_json SpotOrder(const sim::Order& order) const;
  nlohmann::ordered_json SwapOrder(const sim::Order& order) const;
  // upl: the unrealised profit of the account's positions in this asset.
  nlohmann::ordered_json SwapAccount(const std::string& asset, const sim::Balance& b,
                                     const sim::Decimal& upl) const;
  // The listing of a market (the engine may not be asked from its own listener).
  sim::SymbolListing Listing(const std::string& symbol) const;
  nlohmann::ordered_json SwapPosition(const sim::Position& p) const;
  std::string SpotType(const sim::Order& order) const;

  HuobiMarket kind_;
  Venue venue_;
  Subscriptions market_;

  mutable std::mutex lock_;  // guards the members below
  std::map<std::string, int64_t> account_ids_;  // API key → spot account id
  std::map<std::string, sim::SymbolListing> listings_;  // market name → its listing
  std::map<int, Login> logins_;                  // private connection → its login
  std::map<int, std::set<int64_t>> pings_;       // public connection → unanswered pings
  std::set<int> dead_;                           // public connections to drop
  std::set<int64_t> pongs_;                      // pings answered
  std::map<int64_t, std::string> spot_types_;    // engine order id → Huobi's order type
  struct SwapExtra {
    std::string price_type, offset;
    int lever = 20;
  };
  std::map<int64_t, SwapExtra> swap_extra_;  // engine order id → Huobi's order details
  bool answer_auth_ = true;
  int64_t next_ping_ = 1;
  bool stop_ = false;
  std::condition_variable wake_;
  std::thread pinger_;

  // Last: detached from the engine before anything it pushes to goes away.
  std::unique_ptr<EngineBridge> bridge_;
};

}  // namespace testkit
