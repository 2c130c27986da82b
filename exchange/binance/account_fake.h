// A plain fake Binance account for the connector tests of every market kind:
// Binance's documented reply and event shapes for accounts, positions and
// orders, and a connector whose wallet is started against a loopback server
// serving them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "exchange/binance/test_util.h"
#include "testkit/binance/sign.h"

namespace exchange::binance::testing {

using testkit::WaitFor;

inline constexpr const char* kKey = "apikey-0123456789-PRIVATETAIL";
inline constexpr const char* kSecret = "secret-of-the-account";
inline constexpr const char* kListenKey = "pqrsListenKeyTail";

// One market kind as the tests name it.
struct Market {
  std::string key;        // exchange key
  std::string symbol;     // the exchange's name of the traded market
  std::string unified;    // its name in the system
  std::string quote;      // quote asset of the market
  std::string asset;      // margin asset of the account
  std::string quarterly;  // a dated contract, when the kind lists one
};

inline void PrintTo(const Market& m, std::ostream* os) { *os << m.key; }

inline const Market kSpot{"ba-sp", "BTCUSDT", "BTCUSDT", "USDT", "USDT", ""};
inline const Market kUC{"ba-uc", "BTCUSDT", "BTCUSDT", "USDT", "USDT", ""};
inline const Market kBC{"ba-bc", "BTCUSD_PERP", "BTCUSD", "USD", "BTC", "BTCUSD_220624"};

inline const BinanceConf& ConfOf(const std::string& key) {
  if (key == "ba-uc") return BinanceUCConf;
  if (key == "ba-bc") return BinanceBCConf;
  return BinanceSpotConf;
}

inline Json ExchangeInfo(const Market& m) {
  auto entry = [&](const std::string& symbol, const char* type) {
    Json e = {{"symbol", symbol}, {"baseAsset", "BTC"}, {"quoteAsset", m.quote}};
    if (m.key != "ba-sp") e["contractType"] = type;
    return e;
  };
  Json symbols = Json::array({entry(m.symbol, "PERPETUAL")});
  if (!m.quarterly.empty()) symbols.push_back(entry(m.quarterly, "CURRENT_QUARTER"));
  return {{"symbols", symbols}};
}

// The contract account reply (/fapi/v2/account, /dapi/v1/account): figures,
// one margin asset, and the market's positions of both position modes.
inline Json ContractAccount(const Market& m, const std::string& wallet,
                            const std::string& available, const std::string& amount) {
  Json asset = {{"asset", m.asset},
                {"walletBalance", wallet},
                {"unrealizedProfit", "1.25"},
                {"marginBalance", wallet},
                {"maintMargin", "0"},
                {"initialMargin", "0"},
                {"positionInitialMargin", "0"},
                {"openOrderInitialMargin", "0"},
                {"crossWalletBalance", wallet},
                {"crossUnPnl", "0"},
                {"availableBalance", available},
                {"maxWithdrawAmount", available},
                {"marginAvailable", true},
                {"updateTime", 1625474304765}};
  auto position = [](const std::string& symbol, const char* side, const std::string& amt) {
    return Json{{"symbol", symbol},
                {"initialMargin", "0"},
                {"maintMargin", "0"},
                {"unrealizedProfit", "1.25"},
                {"positionInitialMargin", "0"},
                {"openOrderInitialMargin", "0"},
                {"leverage", "20"},
                {"isolated", false},
                {"entryPrice", "20000.5"},
                {"maxNotional", "250000"},
                {"positionSide", side},
                {"positionAmt", amt},
                {"updateTime", 0}};
  };
  Json positions = Json::array({position(m.symbol, "BOTH", amount), position(m.symbol, "LONG", "0"),
                                position(m.symbol, "SHORT", "0")});
  if (!m.quarterly.empty()) positions.push_back(position(m.quarterly, "BOTH", "3"));
  return {{"feeTier", 1},
          {"canTrade", true},
          {"canDeposit", true},
          {"canWithdraw", false},
          {"updateTime", 0},
          {"multiAssetsMargin", false},
          {"totalInitialMargin", "0.00000000"},
          {"totalMaintMargin", "0.00000000"},
          {"totalWalletBalance", wallet},
          {"totalUnrealizedProfit", "1.25"},
          {"totalMarginBalance", wallet},
          {"totalPositionInitialMargin", "0.00000000"},
          {"totalOpenOrderInitialMargin", "0.00000000"},
          {"totalCrossWalletBalance", wallet},
          {"totalCrossUnPnl", "0.00000000"},
          {"availableBalance", available},
          {"maxWithdrawAmount", available},
          {"assets", Json::array({asset})},
          {"positions", positions}};
}

inline Json SpotAccount(Json balances) {
  return {{"makerCommission", 15}, {"canTrade", true}, {"balances", std::move(balances)}};
}

// An order result of the REST form, as the futures order endpoints answer.
inline Json RestOrder(const std::string& symbol, int64_t id, const std::string& client,
                      const std::string& type, const std::string& status,
                      const std::string& executed = "0", const std::string& avg = "0.00000") {
  return {{"clientOrderId", client},
          {"cumQty", executed},
          {"cumQuote", "0"},
          {"executedQty", executed},
          {"orderId", id},
          {"avgPrice", avg},
          {"origQty", "2"},
          {"price", "19000"},
          {"reduceOnly", false},
          {"side", "BUY"},
          {"positionSide", "BOTH"},
          {"status", status},
          {"stopPrice", "0"},
          {"closePosition", false},
          {"symbol", symbol},
          {"timeInForce", "GTC"},
          {"type", type},
          {"origType", type},
          {"updateTime", 1566818724722},
          {"workingType", "CONTRACT_PRICE"},
          {"priceProtect", false}};
}

// An order update of the contract account stream.
inline Json OrderEvent(const std::string& symbol, const Json& id, const std::string& client,
                       const std::string& status, const std::string& executed,
                       const std::string& avg, const std::string& position = "BOTH") {
  Json o = {{"s", symbol},   {"c", client},    {"S", "BUY"},
            {"o", "LIMIT"},  {"f", "GTC"},     {"q", "2"},
            {"p", "19000"},  {"ap", avg},      {"sp", "0"},
            {"x", "TRADE"},  {"X", status},    {"i", id},
            {"l", "0"},      {"z", executed},  {"L", "0"},
            {"N", "USDT"},   {"n", "0"},       {"T", 1568879465650},
            {"t", 0},        {"R", false},     {"wt", "CONTRACT_PRICE"},
            {"ot", "LIMIT"}, {"ps", position}, {"rp", "0"}};
  return {{"e", "ORDER_TRADE_UPDATE"}, {"E", 1568879465651}, {"T", 1568879465650}, {"o", o}};
}

inline testkit::HttpHandler Answer(const Json& body, int status = 200) {
  return testkit::Text(body.dump(), status);
}

inline const Json kBadRequest = {{"code", -1121}, {"msg", "Invalid symbol."}};

// A connector of one market kind whose wallet is started against a plain
// fake: symbols, server time, the account reply and a fixed listen key.
struct Harness {
  Harness(const Market& m, const Json& account) : market(m), conf(ConfOf(m.key)) {
    fake.Handle("GET", conf.ExchangeInfo, Answer(ExchangeInfo(m)));
    fake.Handle("GET", conf.Time, Answer({{"serverTime", 1658800000000}}));
    fake.Handle("GET", conf.AccountInfo, Answer(account));
    fake.Handle("POST", conf.ListenKey, Answer({{"listenKey", kListenKey}}));
    fake.Handle("PUT", conf.ListenKey, Answer(Json::object()));
    b = Connect(conf, fake.Url(), fake.WsUrl("/stream"), fake.WsUrl("/ws"));
    b->AddWalletMonitor(monitor);
    Stream();  // exists before the first dial, which would otherwise be refused
  }
  ~Harness() { b->Stop(ValueMap()); }

  ::testing::AssertionResult Start() {
    Json wallet = {{"wallet", {{"enabled", 1}, {"apikey", kKey}, {"apisec", kSecret}}}};
    if (Error err = b->Start(Options(wallet.dump()))) {
      return ::testing::AssertionFailure() << err.Message();
    }
    if (!Stream().WaitOpen(1)) return ::testing::AssertionFailure() << "no account stream";
    // The server sees the connection before the connector has told its
    // monitors; tests count events from here on.
    if (!WaitFor([&] {
          auto events = monitor->Events();
          return std::find(events.begin(), events.end(), "conn_ready") != events.end();
        })) {
      return ::testing::AssertionFailure() << "no conn_ready";
    }
    return ::testing::AssertionSuccess();
  }
  testkit::WsEndpoint& Stream() { return fake.Ws(std::string("/ws/") + kListenKey); }
  // Waits until the account stream runs on its n-th connection alone.
  bool WaitConnection(int n) {
    return WaitFor([&] { return Stream().Accepted() == n && Stream().Open() == 1; });
  }
  std::vector<testkit::Request> Sent(const std::string& method, const std::string& path) {
    std::vector<testkit::Request> out;
    for (auto& r : fake.Requests()) {
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
  }
  Symbol Traded() const { return Symbol(market.key, market.unified); }

  Market market;
  const BinanceConf& conf;
  testkit::FakeServer fake;
  std::shared_ptr<Binance> b;
  std::shared_ptr<WalletRecorder> monitor = std::make_shared<WalletRecorder>();
};

// The head of an error line of a signed request, up to its timestamp: the
// key and the signature masked. `params` sort between signature and timestamp.
inline std::string MaskedHead(const std::string& what, const std::string& params) {
  return what +
         "\n header:{\"X-MBX-APIKEY\":\"******\"}\n body:" + "recvWindow=10000&signature=******&" +
         params + "timestamp=";
}

}  // namespace exchange::binance::testing
