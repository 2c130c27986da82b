// A fake Terra bridge on loopback: the bridge service's HTTP and JSON calls
// that the Terra connector makes, over the simulated exchange of
// testkit/sim, so swaps move real balances against a real book.
//
// Swaps answer as transaction results: "code" (0, or the chain's refusal),
// "txhash", "height" ("0" while broadcast and in no block yet), "raw_log"
// and "logs" with "eventsByType" of "coin_spent" and "coin_received" in micro
// units ("1250000uluna"), the pool's legs beside the wallet's; and, as the
// bridge files them, the order they came from ("addr", "cid", "side",
// "symbol", "quantity", "price"). A swap is filed by wallet and client order
// id: the same "cid" again answers the filed swap and swaps nothing, and
// "/queryOrder" finds a swap by "cid" or "txhash" (404 when there is none).
//
// A test drives it like a conversation (D = Decimal::MustParse):
//
//   testkit::FakeTerraBridge bridge;
//   bridge.AddMarket("LUNA", "UST", D("80"));           // tr-sp.LUNAUST
//   bridge.SetQuote("LUNAUST", D("79"), D("81"));
//   bridge.AddWallet("terra1abc", "word word ...");      // the wallet and its mnemonic
//   bridge.engine().SetBalance("terra1abc", "UST", D("1000"));
//   bridge.NextSwaps(testkit::SwapOutcome::kPend, 2);    // pending for two queries
//   ... the connector sets up the wallet, swaps, asks ...
//   bridge.FailNext("GET", "/listTicker", testkit::Reply{.body = "garbage"});
//
// Strict where the bridge is: every wallet call names a wallet that was set
// up with its mnemonic (else 400 {"error": ...}), required parameters are
// present and decimals readable, and the market exists.
//
// Threads: routes run on the server's I/O thread; test calls from any
// thread. `lock_` guards the wallets, swaps, outcomes and withdrawals; the
// engine has its own lock, taken after `lock_` where both are held.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testkit/server.h"
#include "testkit/sim/engine.h"
#include "testkit/venue/venue.h"

namespace testkit {

enum class SwapOutcome {
  kFill,          // in a block at once, executed against the book
  kRefuse,        // refused when broadcast: a code other than 0, nothing moves
  kPend,          // broadcast; executed when it settles
  kPendThenFail,  // broadcast; the chain refuses it when it settles
};

class FakeTerraBridge {
 public:
  using Options = Venue::Options;

  FakeTerraBridge();
  explicit FakeTerraBridge(Options options);
  ~FakeTerraBridge();
  FakeTerraBridge(const FakeTerraBridge&) = delete;
  FakeTerraBridge& operator=(const FakeTerraBridge&) = delete;

  std::string BaseURL() const { return venue_.server().Url(); }
  // {"tr-sp": {"BaseURL": ...}}
  nlohmann::json Endpoints() const;

  FakeServer& server() { return venue_.server(); }
  sim::Engine& engine() { return venue_.engine(); }
  Venue& venue() { return venue_; }

  // A market "<base><quote>", listed as tr-sp.<base><quote>, with micro steps.
  void AddMarket(const std::string& base, const std::string& quote, const sim::Decimal& price);
  // One level each side, `depth` of the base asset deep.
  void SetQuote(const std::string& market, const sim::Decimal& bid, const sim::Decimal& ask,
                const sim::Decimal& depth = sim::Decimal(1000));
  // A wallet the bridge may be asked to hold, with its mnemonic.
  void AddWallet(const std::string& address, const std::string& mnemonic);

  // How the next `times` new swaps end; a pending one settles at its
  // `queries`-th query.
  void NextSwaps(SwapOutcome outcome, int queries = 2, int times = 1);
  // Settles every pending swap now.
  void SettleAll();

  // Faults: the next `times` calls of method and path answer `reply` (not
  // served), or are served and answered `reply` (the answer is lost).
  void FailNext(const std::string& method, const std::string& path, const Reply& reply,
                int times = 1);
  void LoseAnswerNext(const std::string& method, const std::string& path, const Reply& reply,
                      int times = 1);
  // New connections are accepted and never answered; open ones are cut
  // before it returns.
  void GoSlow(bool on);

  // What the bridge saw and did.
  std::vector<Request> Requests(std::string_view method, std::string_view path) const {
    return venue_.Requests(method, path);
  }
  // Swaps filed, as answered to a query now; by client order id.
  std::map<std::string, nlohmann::json> Swaps() const;
  // Swaps executed against the book (each at most once).
  int Executed() const;
  std::vector<nlohmann::json> Withdrawals() const;
  // The engine's order behind a transaction hash.
  std::optional<int64_t> EngineOrderId(const std::string& txhash) const;

 private:
  struct Swap {
    std::string addr, cid, side, symbol, market, quantity, price;
    std::string txhash;
    int64_t height = 0;
    int64_t code = 0;
    std::string raw_log;
    int queries_left = 0;
    bool fail_on_settle = false;
    std::optional<int64_t> engine_order;
    nlohmann::json logs = nlohmann::json::array();
  };

  void Install();
  void InstallWalletRoutes();
  Reply PlaceOrder(const Form& params, const std::string& addr);
  Reply QueryOrder(const Form& params, const std::string& addr);
  // Executes or refuses a swap; lock_ held.
  void Settle(Swap& swap, bool fail);
  nlohmann::ordered_json Describe(const Swap& swap) const;
  std::string NextHash();

  Venue venue_;

  mutable std::mutex lock_;                                    // guards the members below
  std::map<std::string, std::string> mnemonics_;               // address → mnemonic
  std::set<std::string> held_;                                 // wallets set up
  std::map<std::pair<std::string, std::string>, Swap> swaps_;  // by (addr, cid)
  std::deque<std::pair<SwapOutcome, int>> outcomes_;
  std::vector<nlohmann::json> withdrawals_;
  int64_t height_ = 1000;
  int executed_ = 0;
  uint64_t hash_seq_ = 0;
};

}  // namespace testkit
