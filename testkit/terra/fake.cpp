// The fake Terra bridge: its routes, wallets, swaps and withdrawals.
#include "testkit/terra/fake.h"

#include <algorithm>
#include <cstdio>

#include "exchange/net/http.h"

namespace testkit {
namespace {

using sim::Decimal;
using OJson = nlohmann::ordered_json;

Reply Answer(const OJson& body, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

Reply Refuse(int status, const std::string& message) {
  return Answer(OJson{{"error", message}}, status);
}

std::string Micro(const Decimal& amount, const std::string& denom) {
  return amount.Shift(6).Truncate(0).String() + denom;
}

std::string Denom(const std::string& asset) {
  if (asset == "UST") return "uusd";
  if (asset == "LUNA") return "uluna";
  return "u" + asset;
}

// The pool that stands on the other side of every swap.
constexpr char kPool[] = "terra1pool0000000000000000000000000000000";

}  // namespace

FakeTerraBridge::FakeTerraBridge() : FakeTerraBridge(Options{}) {}

FakeTerraBridge::FakeTerraBridge(Options options) : venue_(std::move(options)) { Install(); }

// The server goes first: its handlers use the members below it.
FakeTerraBridge::~FakeTerraBridge() { venue_.server().Stop(); }

nlohmann::json FakeTerraBridge::Endpoints() const { return {{"tr-sp", {{"BaseURL", BaseURL()}}}}; }

void FakeTerraBridge::AddMarket(const std::string& base, const std::string& quote,
                                const Decimal& price) {
  sim::SymbolListing listing{.symbol = base + quote, .base = base, .quote = quote};
  listing.tick_size = listing.min_price = listing.step_size = listing.min_qty = Decimal(1, -6);
  listing.max_qty = Decimal(1000000000);
  engine().AddSymbol(listing, price);
}

void FakeTerraBridge::SetQuote(const std::string& market, const Decimal& bid, const Decimal& ask,
                               const Decimal& depth) {
  engine().SetBook(market, {{bid, depth}}, {{ask, depth}});
}

void FakeTerraBridge::AddWallet(const std::string& address, const std::string& mnemonic) {
  std::lock_guard<std::mutex> guard(lock_);
  mnemonics_[address] = mnemonic;
}

void FakeTerraBridge::NextSwaps(SwapOutcome outcome, int queries, int times) {
  std::lock_guard<std::mutex> guard(lock_);
  for (int i = 0; i < times; ++i) outcomes_.emplace_back(outcome, queries);
}

void FakeTerraBridge::SettleAll() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [key, swap] : swaps_) {
    if (swap.height == 0) Settle(swap, swap.fail_on_settle);
  }
}

void FakeTerraBridge::FailNext(const std::string& method, const std::string& path,
                               const Reply& reply, int times) {
  venue_.failures().FailNext(method, path, reply, times);
}

void FakeTerraBridge::LoseAnswerNext(const std::string& method, const std::string& path,
                                     const Reply& reply, int times) {
  venue_.failures().LoseAnswerNext(method, path, reply, times);
}

// The cut runs on the server's thread; a request on a fresh connection is
// served after it, so the open connections are cut when this returns.
void FakeTerraBridge::GoSlow(bool on) {
  if (on) {
    server().DropAll();
    exchange::HttpClient probe;
    (void)probe.Do("GET", BaseURL() + "/probe", {}, "");
  }
  server().Hang(on);
}

std::map<std::string, nlohmann::json> FakeTerraBridge::Swaps() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::map<std::string, nlohmann::json> out;
  for (const auto& [key, swap] : swaps_)
    out[swap.cid] = nlohmann::json::parse(Describe(swap).dump());
  return out;
}

int FakeTerraBridge::Executed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return executed_;
}

std::vector<nlohmann::json> FakeTerraBridge::Withdrawals() const {
  std::lock_guard<std::mutex> guard(lock_);
  return withdrawals_;
}

std::optional<int64_t> FakeTerraBridge::EngineOrderId(const std::string& txhash) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [key, swap] : swaps_) {
    if (swap.txhash == txhash) return swap.engine_order;
  }
  return std::nullopt;
}

std::string FakeTerraBridge::NextHash() {
  // Sixty-four hex digits, as the chain writes a transaction hash.
  uint64_t n = ++hash_seq_ * 0x9E3779B97F4A7C15ull;
  char text[65];
  std::snprintf(text, sizeof(text), "%016llX%016llX%016llX%016llX",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(~n),
                static_cast<unsigned long long>(n ^ 0xA5A5A5A5A5A5A5A5ull),
                static_cast<unsigned long long>(hash_seq_));
  return text;
}

void FakeTerraBridge::Install() {
  venue_.Serve("GET", "/listSymbol", [this](const Request&, const Form&) {
    OJson list = OJson::array();
    for (const sim::SymbolListing& s : engine().Symbols()) {
      list.push_back(
          {{"ex", "tr-sp"}, {"base", s.base}, {"quote", s.quote}, {"contract_size", "1"}});
    }
    return Answer(list);
  });
  venue_.Serve("GET", "/listTicker", [this](const Request&, const Form&) {
    OJson tickers = OJson::object();
    for (const sim::SymbolListing& s : engine().Symbols()) {
      auto market = engine().Snapshot(s.symbol);
      if (!market) continue;
      std::string symbol = "tr-sp." + s.symbol;
      OJson t = {{"symbol", symbol}};
      t["bid_price"] = market->bids.empty() ? "0" : market->bids[0].price.String();
      t["bid_qty"] = market->bids.empty() ? "0" : market->bids[0].qty.String();
      t["ask_price"] = market->asks.empty() ? "0" : market->asks[0].price.String();
      t["ask_qty"] = market->asks.empty() ? "0" : market->asks[0].qty.String();
      t["close_price"] = market->last.String();
      t["create_time"] = venue_.NowMs();
      tickers[symbol] = std::move(t);
    }
    return Answer(tickers);
  });
  venue_.Serve("POST", "/newWallet", [this](const Request& request, const Form&) {
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.value("addr", nlohmann::json()).is_string() ||
        !body.value("mnemonic", nlohmann::json()).is_string()) {
      return Refuse(400, "addr and mnemonic are required");
    }
    std::string addr = body["addr"];
    std::lock_guard<std::mutex> guard(lock_);
    auto known = mnemonics_.find(addr);
    if (known == mnemonics_.end() || known->second != body["mnemonic"].get<std::string>()) {
      return Refuse(401, "mnemonic does not match the address");
    }
    held_.insert(addr);
    return Answer(OJson{{"addr", addr}});
  });
  InstallWalletRoutes();
}

void FakeTerraBridge::InstallWalletRoutes() {
  auto held = [this](const Request&, const Form& params,
                     std::string& account) -> std::optional<Reply> {
    account = params.Get("addr");
    std::lock_guard<std::mutex> guard(lock_);
    if (account.empty()) return Refuse(400, "addr is required");
    if (!held_.contains(account)) return Refuse(400, "wallet " + account + " is not set up");
    return std::nullopt;
  };
  venue_.Serve("GET", "/listBalance", held,
               [this](const Request&, const Form&, const std::string& addr) {
                 OJson balances = OJson::object();
                 for (const auto& [asset, b] : engine().Balances(addr)) {
                   balances[asset] = {{"asset", asset},
                                      {"free", b.free.String()},
                                      {"locked", b.locked.String()},
                                      {"volume", (b.free + b.locked).String()}};
                 }
                 return Answer(balances);
               });
  venue_.Serve("GET", "/placeOrder", held,
               [this](const Request&, const Form& params, const std::string& addr) {
                 return PlaceOrder(params, addr);
               });
  venue_.Serve("GET", "/queryOrder", held,
               [this](const Request&, const Form& params, const std::string& addr) {
                 return QueryOrder(params, addr);
               });
  venue_.Serve("GET", "/withdraw", held,
               [this](const Request&, const Form& params, const std::string& addr) {
                 for (const char* name : {"asset", "to", "quantity"}) {
                   if (params.Get(name).empty())
                     return Refuse(400, std::string(name) + " is required");
                 }
                 auto amount = Decimal::Parse(params.Get("quantity"));
                 if (!amount.ok() || !amount->IsPositive()) return Refuse(400, "invalid quantity");
                 if (!engine().Withdraw(addr, params.Get("asset"), *amount)) {
                   return Refuse(400, "insufficient funds");
                 }
                 std::lock_guard<std::mutex> guard(lock_);
                 std::string hash = NextHash();
                 withdrawals_.push_back({{"txhash", hash},
                                         {"asset", params.Get("asset")},
                                         {"quantity", amount->String()},
                                         {"to", params.Get("to")},
                                         {"memo", params.Get("memo")}});
                 return Answer(OJson{{"txhash", hash}, {"height", std::to_string(++height_)}});
               });
}

Reply FakeTerraBridge::PlaceOrder(const Form& params, const std::string& addr) {
  for (const char* name : {"side", "symbol", "quantity", "price", "cid"}) {
    if (params.Get(name).empty()) return Refuse(400, std::string(name) + " is required");
  }
  std::string side = params.Get("side");
  if (side != "Buy" && side != "Sell") return Refuse(400, "side must be Buy or Sell");
  for (const char* name : {"quantity", "price"}) {
    auto value = Decimal::Parse(params.Get(name));
    if (!value.ok() || !value->IsPositive()) return Refuse(400, std::string("invalid ") + name);
  }
  std::string symbol = params.Get("symbol");
  if (symbol.rfind("tr-sp.", 0) != 0 || !engine().Snapshot(symbol.substr(6))) {
    return Refuse(400, "unknown symbol " + symbol);
  }
  std::lock_guard<std::mutex> guard(lock_);
  auto key = std::make_pair(addr, params.Get("cid"));
  if (auto filed = swaps_.find(key); filed != swaps_.end()) return Answer(Describe(filed->second));
  Swap swap;
  swap.addr = addr;
  swap.cid = key.second;
  swap.side = side;
  swap.symbol = symbol;
  swap.market = symbol.substr(6);
  swap.quantity = params.Get("quantity");
  swap.price = params.Get("price");
  swap.txhash = NextHash();
  auto [outcome, queries] =
      outcomes_.empty() ? std::make_pair(SwapOutcome::kFill, 0) : outcomes_.front();
  if (!outcomes_.empty()) outcomes_.pop_front();
  switch (outcome) {
    case SwapOutcome::kFill:
      Settle(swap, false);
      break;
    case SwapOutcome::kRefuse:
      // Refused at broadcast: the chain never saw it, so it is not filed.
      swap.code = 5;
      swap.raw_log = "insufficient funds: refused by the bridge";
      return Answer(Describe(swap));
    case SwapOutcome::kPend:
    case SwapOutcome::kPendThenFail:
      swap.queries_left = std::max(queries, 1);
      swap.fail_on_settle = outcome == SwapOutcome::kPendThenFail;
      break;
  }
  Reply reply = Answer(Describe(swap));
  swaps_.emplace(key, std::move(swap));
  return reply;
}

Reply FakeTerraBridge::QueryOrder(const Form& params, const std::string& addr) {
  std::string cid = params.Get("cid");
  std::string hash = params.Get("txhash");
  if (cid.empty() && hash.empty()) return Refuse(400, "cid or txhash is required");
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [key, swap] : swaps_) {
    if (swap.addr != addr || (cid.empty() ? swap.txhash != hash : swap.cid != cid)) continue;
    if (swap.height == 0 && --swap.queries_left <= 0) Settle(swap, swap.fail_on_settle);
    return Answer(Describe(swap));
  }
  return Refuse(404, "swap not found");
}

void FakeTerraBridge::Settle(Swap& swap, bool fail) {
  swap.height = ++height_;
  if (fail) {
    swap.code = 5;
    swap.raw_log = "swap failed: spread exceeded";
    return;
  }
  const bool buy = swap.side == "Buy";
  sim::OrderRequest order;
  order.account = swap.addr;
  order.symbol = swap.market;
  order.side = buy ? sim::Side::kBuy : sim::Side::kSell;
  order.type = "MARKET";
  order.client_id = swap.cid;
  (buy ? order.quote_qty : order.qty) = Decimal::MustParse(swap.quantity);
  sim::OrderResult result = engine().Place(order);
  if (result.error || result.order.executed_qty.IsZero()) {
    swap.code = 5;
    swap.raw_log = result.error ? result.error->msg : "no liquidity";
    return;
  }
  ++executed_;
  swap.engine_order = result.order.id;
  auto market = engine().Snapshot(swap.market);
  std::string base = Denom(market->listing.base);
  std::string quote = Denom(market->listing.quote);
  std::string base_amount = Micro(result.order.executed_qty, base);
  std::string quote_amount = Micro(result.order.cum_quote_qty, quote);
  const std::string& paid = buy ? quote_amount : base_amount;
  const std::string& got = buy ? base_amount : quote_amount;
  swap.logs = nlohmann::json::array(
      {{{"msg_index", 0},
        {"log", ""},
        {"eventsByType",
         {{"coin_spent", {{"spender", {swap.addr, kPool}}, {"amount", {paid, got}}}},
          {"coin_received", {{"receiver", {kPool, swap.addr}}, {"amount", {paid, got}}}}}}}});
}

nlohmann::ordered_json FakeTerraBridge::Describe(const Swap& swap) const {
  return {{"height", std::to_string(swap.height)},
          {"txhash", swap.txhash},
          {"code", swap.code},
          {"raw_log", swap.raw_log},
          {"logs", swap.height == 0 ? nlohmann::json::array() : swap.logs},
          {"addr", swap.addr},
          {"cid", swap.cid},
          {"side", swap.side},
          {"symbol", swap.symbol},
          {"quantity", swap.quantity},
          {"price", swap.price}};
}

}  // namespace testkit
