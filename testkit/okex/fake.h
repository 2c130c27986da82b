// A fake OKEx on loopback: the version-5 REST paths, the public stream
// (tickers, books5), the business stream (candles) and the private stream
// (login, account, positions, orders) that the OKEx connector uses, answering
// with the shapes of OKEx's API documentation over the simulated exchange of
// testkit/sim. One fake serves one market kind: spot ("ok-sp", "BTC-USDT"),
// USDT-settled swaps ("ok-uc", "BTC-USDT-SWAP") or coin-settled swaps
// ("ok-bc", "BTC-USD-SWAP"). The engine's markets are named by instrument id.
//
// A connector test drives it like a conversation (D = Decimal::MustParse):
//
//   testkit::FakeOKEx ex;
//   ex.AddInstrument("BTC", "USDT", D("20000"));          // BTC-USDT
//   ex.AddAccount("key", "secret", "phrase");
//   ex.engine().SetBalance("key", "USDT", D("1000"));
//   ... start the connector with ex.Endpoints() ...
//   ASSERT_TRUE(ex.WaitSubscribed("tickers:BTC-USDT"));
//   ex.engine().SetBook("BTC-USDT", {{D("19999"), D("1")}}, {{D("20001"), D("1")}});
//   ex.FailNext("GET", "/api/v5/account/balance", 200, "50001", "Service temporarily unavailable");
//
// Strict as OKEx is: every private call carries the four OK-ACCESS headers
// (else 401 with 50103 to 50107), a known key (50111), its passphrase (50105),
// a timestamp in the ISO form with milliseconds (50112) within 30 seconds of
// the wall clock (50102), and the Base64 HMAC-SHA256 of timestamp + method +
// path with query + body under the key's secret (50113). Unknown instruments
// answer 51001. The stream login is checked the same way (60005, 60024,
// 60006, 60007), and private channels need a login (60011). Secrets are
// never printed.
//
// Threads: REST handlers and stream callbacks run on the server's I/O thread;
// test calls come from any thread. `lock_` guards the passphrases, account
// levels, order details, private logins and the answer switch; the engine
// calls this fake's handlers with its lock held, so the lock order is engine,
// then `lock_`, and nothing here calls the engine while holding `lock_`.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testkit/server.h"
#include "testkit/sim/engine.h"
#include "testkit/venue/bridge.h"
#include "testkit/venue/subscriptions.h"
#include "testkit/venue/venue.h"

namespace testkit {

enum class OKExMarket { kSpot, kUsdtSwap, kCoinSwap };

class FakeOKEx {
 public:
  struct Options : Venue::Options {
    OKExMarket market = OKExMarket::kSpot;
  };

  FakeOKEx();
  explicit FakeOKEx(Options options);
  ~FakeOKEx();
  FakeOKEx(const FakeOKEx&) = delete;
  FakeOKEx& operator=(const FakeOKEx&) = delete;

  std::string BaseURL() const { return venue_.server().Url(); }
  std::string PublicWs() const { return venue_.server().WsUrl("/ws/v5/public"); }
  std::string BusinessWs() const { return venue_.server().WsUrl("/ws/v5/business"); }
  std::string PrivateWs() const { return venue_.server().WsUrl("/ws/v5/private"); }
  // {"<key>": {"BaseURL", "MarketWs", "KLineWs", "NotifyWs"}}
  nlohmann::json Endpoints() const;
  std::string ExchangeKey() const;
  OKExMarket market() const { return kind_; }
  FakeServer& server() { return venue_.server(); }
  sim::Engine& engine() { return venue_.engine(); }
  Venue& venue() { return venue_; }

  // Lists base-quote as this fake's instrument (a swap settling in quote, or
  // in base when coin-settled); returns its instrument id.
  std::string AddInstrument(const std::string& base, const std::string& quote,
                            const sim::Decimal& price, sim::SymbolListing listing = {});
  void AddAccount(const std::string& api_key, const std::string& secret,
                  const std::string& passphrase);
  // "1" simple, "2" single-currency margin (the default), "3", "4".
  void SetAccountLevel(const std::string& api_key, const std::string& level);

  // Faults: the next `times` calls answer OKEx's error shape with this code.
  void FailNext(const std::string& method, const std::string& path, int status,
                const std::string& code, const std::string& msg, int times = 1);
  // Pushes a raw frame to an account's logged-in private connections.
  void PushPrivate(const std::string& api_key, const std::string& frame);
  // Whether stream commands get their answers.
  void AnswerCommands(bool on);

  // Market stream subscriptions are named "<channel>:<instId>".
  bool WaitSubscribed(const std::string& stream, std::chrono::milliseconds deadline = 5s) const;
  Subscriptions& PublicStream() { return public_; }
  Subscriptions& BusinessStream() { return business_; }
  WsEndpoint& PrivateStream() { return venue_.server().Ws("/ws/v5/private"); }
  // Private channels of an account's logged-in connections.
  bool WaitPrivateSubscribed(const std::string& api_key, const std::string& channel,
                             std::chrono::milliseconds deadline = 5s) const;
  std::vector<Request> Requests(std::string_view method, std::string_view path) const {
    return venue_.Requests(method, path);
  }
  std::vector<nlohmann::json> UserEvents(const std::string& api_key) const {
    return venue_.user_events().Events(api_key);
  }
  // The engine's order behind an OKEx order id.
  std::optional<int64_t> EngineOrderId(const std::string& ord_id) const;

  // OKEx's error answer.
  static Reply Error(int status, const std::string& code, const std::string& msg);

 private:
  struct OrderExtra {
    std::string ord_type, td_mode, tgt_ccy;
  };
  struct Login {
    std::string account;
    std::set<std::string> channels;
  };

  bool Swap() const { return kind_ != OKExMarket::kSpot; }
  std::string InstType() const { return Swap() ? "SWAP" : "SPOT"; }
  std::optional<Reply> Authenticate(const Request& request, std::string& account) const;
  void Private(const std::string& method, const std::string& path, Venue::Route route);
  void InstallPublicRest();
  void InstallAccountRest();
  void InstallTradeRest();
  void InstallMarketStream(Subscriptions& subs, bool business);
  void InstallPrivateStream();
  void OnPrivateFrame(WsPeer& peer, const std::string& frame);
  EngineBridge::Handlers Pushes();
  void PushMarket(const sim::Market& market);
  void PushUser(const std::string& account, const std::string& channel, const nlohmann::json& data);

  // Shapes.
  nlohmann::ordered_json Instrument(const sim::SymbolListing& listing) const;
  nlohmann::ordered_json Ticker(const sim::Market& market) const;
  nlohmann::ordered_json Book(const sim::Market& market) const;
  nlohmann::ordered_json OrderRecord(const sim::Order& order) const;
  nlohmann::ordered_json BalanceDetail(const std::string& account, const std::string& ccy,
                                       const sim::Balance& balance) const;
  nlohmann::ordered_json PositionRecord(const sim::Position& position) const;
  std::string Level(const std::string& account) const;

  OKExMarket kind_;
  Venue venue_;
  Subscriptions public_;    // "/ws/v5/public"
  Subscriptions business_;  // "/ws/v5/business"

  mutable std::mutex lock_;                         // guards the members below
  std::map<std::string, std::string> passphrases_;  // API key → passphrase
  std::map<std::string, std::string> levels_;       // API key → account level
  std::map<int64_t, OrderExtra> extras_;            // engine order id → OKEx's order details
  std::map<int, Login> logins_;                     // private connection → its login
  bool answer_commands_ = true;

  // Last: detached from the engine before anything it pushes to goes away.
  std::unique_ptr<EngineBridge> bridge_;
};

}  // namespace testkit
