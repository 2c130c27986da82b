// A fake Binance on loopback: the REST paths, the combined market stream and
// the user-data stream that the Binance connector uses, answering with the
// shapes of Binance's API documentation, over the simulated exchange of
// testkit/sim. One fake serves one market kind: spot ("ba-sp"), or the
// futures flavour of USDⓈ-margined ("ba-uc", /fapi) or coin-margined
// ("ba-bc", /dapi, symbols like "BTCUSD_PERP") perpetual contracts, whose
// accounts hold positions and receive ACCOUNT_UPDATE and ORDER_TRADE_UPDATE.
//
// A connector test drives it like a conversation (D = Decimal::MustParse):
//
//   testkit::FakeBinance ex;
//   ex.AddSymbol({.symbol = "BTCUSDT", .base = "BTC", .quote = "USDT"}, D("20000"));
//   ex.AddAccount("key", "secret");
//   ex.SetBalance("key", "USDT", D("1000"));
//   ... start the connector with ex.Endpoints("ba-sp") ...
//   ASSERT_TRUE(ex.WaitSubscribed("btcusdt@bookTicker"));
//   ex.SetQuote("BTCUSDT", D("19999"), D("1"), D("20001"), D("2"));  // pushes streams
//   ... the connector places a limit buy at 19990 ...
//   ex.SetQuote("BTCUSDT", D("19980"), D("1"), D("19990"), D("1"));  // fills it
//   ex.FailNext("GET", "/api/v3/account", 400, -1121, "Invalid symbol.");
//
// The futures flavour is chosen by the options; its orders move positions:
//
//   testkit::FakeBinance::Options options;
//   options.market = testkit::BinanceMarket::kUsdMargined;
//   testkit::FakeBinance ex(options);
//   ex.AddSymbol({.symbol = "BTCUSDT", .base = "BTC", .quote = "USDT"}, D("20000"));
//   ex.SetBalance("key", "USDT", D("1000"));           // the margin wallet
//   ex.SetPosition("key", "BTCUSDT", D("0.5"), D("20010"));  // pushes ACCOUNT_UPDATE
//   ex.Trade("BTCUSDT", D("20000"), D("1"));           // the mark of the profit
//
// Every private call is checked as Binance checks it: "X-MBX-APIKEY" names a
// known key (else 401 with -2014 or -2015), "timestamp" and "signature" are
// present (else 400 with -1102), and the signature is the HMAC-SHA256 of the
// query text followed by the body text under the key's secret (else 400 with
// -1022). Secrets are never printed.
//
// The exchange-neutral machinery (accounts, failure injection, routes,
// subscriptions, the user-event log, the engine bridge) is the venue core's
// (testkit/venue/); this file and its .cpp files hold only Binance's shapes,
// paths, signature check and codes.
//
// Threads: REST handlers and stream callbacks run on the server's I/O thread;
// test calls come from any thread. `lock_` guards the listen keys and the
// command switch; the engine calls this fake's handlers with its lock held,
// so the lock order is engine, then `lock_`, and nothing here calls the
// engine while holding `lock_`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/binance/sign.h"
#include "testkit/server.h"
#include "testkit/sim/clock.h"
#include "testkit/sim/engine.h"
#include "testkit/venue/bridge.h"
#include "testkit/venue/subscriptions.h"
#include "testkit/venue/venue.h"

namespace testkit {

enum class BinanceMarket { kSpot, kUsdMargined, kCoinMargined };

// The REST paths of one Binance market kind (spot's by default).
struct BinancePaths {
  static BinancePaths For(BinanceMarket market);

  std::string time = "/api/v1/time";
  std::string exchange_info = "/api/v3/exchangeInfo";
  std::string klines = "/api/v3/klines";
  std::string ticker = "/api/v3/ticker/bookTicker";
  std::string depth = "/api/v3/depth";
  std::string account = "/api/v3/account";
  std::string order = "/api/v3/order";
  std::string open_orders = "/api/v3/openOrders";
  std::string all_orders = "/api/v3/allOrders";
  std::string listen_key = "/api/v3/userDataStream";
  std::string withdraw = "/sapi/v1/capital/withdraw/apply";
  std::string leverage;  // contract kinds only
};

class FakeBinance {
 public:
  struct Options : Venue::Options {
    BinanceMarket market = BinanceMarket::kSpot;
  };

  FakeBinance();
  explicit FakeBinance(Options options);
  ~FakeBinance();
  FakeBinance(const FakeBinance&) = delete;
  FakeBinance& operator=(const FakeBinance&) = delete;

  // Addresses: "http://127.0.0.1:port", ".../stream", ".../ws" (ws or wss).
  std::string BaseURL() const;
  std::string MarketWs() const;
  std::string NotifyWs() const;
  // {"<key>": {"BaseURL": ..., "MarketWs": ..., "NotifyWs": ...}}, the
  // TARNWELL_ENDPOINTS value that points the host's record at this fake.
  // The key defaults to this fake's market kind's.
  nlohmann::json Endpoints(const std::string& exchange_key = "") const;
  // "ba-sp", "ba-uc" or "ba-bc".
  std::string ExchangeKey() const;
  BinanceMarket market() const { return market_kind_; }

  FakeServer& server() { return venue_.server(); }
  sim::Engine& engine() { return venue_.engine(); }
  const sim::Clock& clock() const { return venue_.clock(); }
  Venue& venue() { return venue_; }

  // The market. A contract kind's listing is made a contract settling in the
  // quote asset ("ba-uc") or, inverse, in the base asset ("ba-bc", 100 USD
  // contracts for BTC and 10 USD for others unless the listing says).
  void AddSymbol(const sim::SymbolListing& listing, const sim::Decimal& price);
  // Replaces the book (best levels first), fills the resting orders it
  // crosses and pushes the market streams.
  void SetBook(const std::string& symbol, std::vector<sim::Level> bids,
               std::vector<sim::Level> asks);
  void SetQuote(const std::string& symbol, const sim::Decimal& bid, const sim::Decimal& bid_qty,
                const sim::Decimal& ask, const sim::Decimal& ask_qty);
  // A trade of others: moves the last price and the k-lines, and pushes.
  void Trade(const std::string& symbol, const sim::Decimal& price, const sim::Decimal& qty);

  // Accounts.
  void AddAccount(const std::string& api_key, const std::string& secret);
  // Pushes balanceUpdate and outboundAccountPosition to open user streams.
  void SetBalance(const std::string& api_key, const std::string& asset, const sim::Decimal& free,
                  const sim::Decimal& locked = sim::Decimal());
  // The exchange fills (up to qty of) or cancels a working order.
  bool Fill(int64_t order_id, const sim::Decimal& qty);
  bool Cancel(int64_t order_id);
  // Contract accounts: sets a position as it stands (pushes ACCOUNT_UPDATE);
  // the positions of every contract with their figures at the last price.
  void SetPosition(const std::string& api_key, const std::string& symbol,
                   const sim::Decimal& amount, const sim::Decimal& entry_price);
  std::vector<sim::Position> Positions(const std::string& api_key) const;

  // Faults: the next `times` calls of method and path answer this error.
  void FailNext(const std::string& method, const std::string& path, int status, int code,
                const std::string& msg, int times = 1);
  // Whether subscribe commands get their {"result":null,"id":n} reply.
  void AnswerCommands(bool on);
  // Cuts the market connections and forgets their subscriptions.
  void DropMarketStreams();
  // Ends every listen key and closes the user streams: clients must ask for new keys.
  void ExpireListenKeys();
  // Ends an account's listen key as Binance does when it is not kept alive:
  // "listenKeyExpired" on its stream, which stays open but carries nothing
  // more; the next key request gets a new key.
  void ExpireListenKey(const std::string& api_key);
  // Pushes any event to an account's user stream (an event of a kind or
  // status the fake itself never sends) and logs it with the others.
  void PushUserEvent(const std::string& api_key, const nlohmann::json& event);
  // Ends the injected failures not used up yet (an outage the test held open).
  void ClearFailures();
  // Sends a frame on every market connection that holds this stream, as a
  // record of another stream still on its way after an unsubscription.
  void PushVia(const std::string& stream, const std::string& frame);

  // What the fake saw.
  std::vector<Request> Requests() const { return venue_.server().Requests(); }
  // Requests of this method and path, in order.
  std::vector<Request> Requests(std::string_view method, std::string_view path) const;
  bool WaitRequests(std::string_view method, std::string_view path, size_t count,
                    std::chrono::milliseconds deadline = 5s) const;
  // Frames received on the market stream (commands), in order.
  std::vector<std::string> MarketCommands() const;
  // Whether a market connection not dropped by the fake holds this stream.
  bool Subscribed(const std::string& stream) const;
  bool WaitSubscribed(const std::string& stream, std::chrono::milliseconds deadline = 5s) const;
  // The active listen key of an account; empty if none.
  std::string ListenKey(const std::string& api_key) const;
  // The user stream of a listen key (its connections, received frames, faults).
  WsEndpoint& UserStream(const std::string& listen_key);
  // User-data events pushed to an account, in order.
  std::vector<nlohmann::json> UserEvents(const std::string& api_key) const;
  bool WaitUserEvents(const std::string& api_key, size_t count,
                      std::chrono::milliseconds deadline = 5s) const;

 private:
  using Route = Venue::Route;

  // A Binance route: signed calls need a timestamp and a valid signature,
  // keyed ones only a known API key.
  void Serve(const std::string& method, const std::string& path, bool signed_call, Route route);
  std::optional<Reply> Authenticate(const Request& request, const Form& params, bool signed_call,
                                    std::string& account) const;
  bool Futures() const { return market_kind_ != BinanceMarket::kSpot; }
  bool Coin() const { return market_kind_ == BinanceMarket::kCoinMargined; }
  void InstallRest();
  void InstallAccountRest();
  void InstallFuturesAccountRest();
  void InstallListenKey();
  // The open and all order listings, each order written by `item`.
  void InstallOrderLists(const std::string& open_path, const std::string& all_path,
                         std::function<nlohmann::ordered_json(const sim::Order&)> item);
  void InstallMarketStream();
  void OnCommand(WsPeer& peer, const std::string& frame);
  EngineBridge::Handlers Pushes();
  // Called by the engine's listener with the engine lock held.
  void PushMarket(const sim::Market& market);
  void PushUser(const std::string& account, const nlohmann::json& event);

  BinanceMarket market_kind_;
  BinancePaths paths_;
  Venue venue_;
  Subscriptions market_;  // of the combined market stream "/stream"

  mutable std::mutex lock_;                         // guards the members below
  std::map<std::string, std::string> listen_keys_;  // API key → active listen key
  bool answer_commands_ = true;

  // Last: detached from the engine before anything it pushes to goes away.
  std::unique_ptr<EngineBridge> bridge_;
};

}  // namespace testkit
