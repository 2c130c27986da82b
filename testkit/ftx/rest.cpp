// The fake FTX's REST paths: the public market list and candles, and the
// signed account, wallet and order calls.
#include <algorithm>
#include <ctime>

#include "exchange/codec/hmac.h"
#include "exchange/model/json_parse.h"
#include "testkit/ftx/fake.h"

namespace testkit {

using sim::Decimal;
using OJson = FakeFTX::OJson;

namespace {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

OJson Num(const Decimal& d) { return OJson(std::stod(d.String())); }

Reply Answer(const OJson& result) {
  Reply reply;
  reply.body = OJson{{"success", true}, {"result", result}}.dump();
  return reply;
}

Reply Invalid(const std::string& error = "Invalid parameter") { return FakeFTX::Error(400, error); }

// The last path segment ("/api/orders/42" → "42").
std::string Last(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A number member given as a JSON number or a numeric text; none otherwise.
std::optional<Decimal> Number(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  auto parsed = Decimal::Parse(it->is_string() ? it->get<std::string>() : it->dump());
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

// FTX's candle resolutions: 15 s to 4 h, a day, or whole days up to 30.
bool ValidResolution(int64_t seconds) {
  for (int64_t r : {15, 60, 300, 900, 3600, 14400}) {
    if (seconds == r) return true;
  }
  return seconds > 0 && seconds % 86400 == 0 && seconds <= 30 * 86400;
}

// "2019-06-24T17:15:00+00:00"
std::string IsoSeconds(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

Reply Refusal(const sim::Reject& reject, bool perp) {
  if (reject.code == -2019 || (perp && reject.msg.find("insufficient") != std::string::npos)) {
    return Invalid("Account does not have enough margin for order");
  }
  if (reject.msg.find("insufficient") != std::string::npos) return Invalid("Not enough balances");
  if (reject.msg.find("Duplicate") != std::string::npos) return Invalid("Duplicate client order ID");
  if (reject.msg.find("LOT_SIZE") != std::string::npos) return Invalid("Size too small");
  return Invalid();
}

}  // namespace

std::optional<Reply> FakeFTX::Authenticate(const Request& request, std::string& account) const {
  std::string key = request.Header("FTX-KEY");
  std::optional<std::string> secret = venue_.Secret(key);
  if (key.empty() || !secret) return Error(401, "Not logged in");
  std::string ts = request.Header("FTX-TS");
  if (ts.empty() || ts.size() > 15 || ts.find_first_not_of("0123456789") != std::string::npos ||
      std::llabs(std::stoll(ts) - WallMs()) > 30'000) {
    return Error(401, "Not logged in: Timestamp too far from current time");
  }
  std::string expected =
      exchange::HmacSha256Hex(*secret, ts + request.method + request.target + request.body);
  if (expected != request.Header("FTX-SIGN")) return Error(401, "Not logged in: Invalid signature");
  account = key;
  return std::nullopt;
}

void FakeFTX::Private(const std::string& method, const std::string& path, Venue::Route route) {
  venue_.Serve(
      method, path,
      [this](const Request& request, const Form&, std::string& account) {
        return Authenticate(request, account);
      },
      std::move(route));
}

void FakeFTX::InstallPublicRest() {
  venue_.Serve("GET", "/api/markets", [this](const Request&, const Form&) {
    OJson result = OJson::array();
    for (const sim::SymbolListing& l : engine().Symbols()) {
      if (auto m = engine().Snapshot(l.symbol)) result.push_back(MarketRecord(*m));
    }
    return Answer(result);
  });

  // "/api/markets/{market}/candles", where the market's name may hold a "/".
  venue_.Serve("GET", "/api/markets/*", [this](const Request& request, const Form& params) {
    constexpr std::string_view kPrefix = "/api/markets/", kSuffix = "/candles";
    std::string_view path = request.path;
    if (!path.ends_with(kSuffix)) return Error(404, "Not found");
    std::string market(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
    auto snapshot = engine().Snapshot(market);
    if (!snapshot) return Error(404, "No such market: " + market);
    int64_t resolution = 0;
    try {
      resolution = std::stoll(params.Get("resolution"));
    } catch (const std::exception&) {
      return Invalid("Missing parameter resolution");
    }
    if (!ValidResolution(resolution)) return Invalid("Invalid parameter resolution");
    OJson result = OJson::array();
    // Oldest first, as FTX lists them.
    for (const sim::Candle& c : sim::Aggregate(snapshot->candles, resolution * 1000, 1500)) {
      result.push_back({{"close", Num(c.close)},
                        {"high", Num(c.high)},
                        {"low", Num(c.low)},
                        {"open", Num(c.open)},
                        {"startTime", IsoSeconds(c.open_time)},
                        {"time", static_cast<double>(c.open_time)},
                        {"volume", Num(c.quote_volume)}});
    }
    return Answer(result);
  });
}

void FakeFTX::InstallAccountRest() {
  Private("GET", "/api/account", [this](const Request&, const Form&, const std::string& acc) {
    Decimal collateral;
    for (const auto& [coin, b] : engine().Balances(acc)) {
      if (coin == "USD" || coin == "USDT") collateral += b.free + b.locked;
    }
    OJson positions = OJson::array();
    Decimal upl, size;
    for (const sim::Position& p : engine().Positions(acc)) {
      upl += p.unrealized_profit;
      size += p.notional.Abs();
      positions.push_back({{"collateralUsed", Num(p.initial_margin)},
                           {"cost", Num(p.notional)},
                           {"entryPrice", p.amount.IsZero() ? OJson(nullptr) : Num(p.entry_price)},
                           {"estimatedLiquidationPrice", 0.0},
                           {"future", p.symbol},
                           {"initialMarginRequirement", 0.05},
                           {"longOrderSize", 0.0},
                           {"maintenanceMarginRequirement", 0.03},
                           {"netSize", Num(p.amount)},
                           {"openSize", Num(p.amount.Abs())},
                           {"realizedPnl", 0.0},
                           {"shortOrderSize", 0.0},
                           {"side", p.amount.IsNegative() ? "sell" : "buy"},
                           {"size", Num(p.amount.Abs())},
                           {"unrealizedPnl", Num(p.unrealized_profit)}});
    }
    return Answer({{"backstopProvider", false},
                   {"collateral", Num(collateral)},
                   {"freeCollateral", Num(collateral)},
                   {"initialMarginRequirement", 0.05},
                   {"leverage", 20.0},
                   {"liquidating", false},
                   {"maintenanceMarginRequirement", 0.03},
                   {"makerFee", 0.0002},
                   {"marginFraction", nullptr},
                   {"openMarginFraction", nullptr},
                   {"takerFee", 0.0007},
                   {"totalAccountValue", Num(collateral + upl)},
                   {"totalPositionSize", Num(size)},
                   {"username", acc + "@ftx.test"},
                   {"positions", positions}});
  });

  Private("GET", "/api/wallet/balances",
          [this](const Request&, const Form&, const std::string& acc) {
            OJson result = OJson::array();
            for (const auto& [coin, b] : engine().Balances(acc)) {
              result.push_back({{"coin", coin},
                                {"free", Num(b.free)},
                                {"spotBorrow", 0.0},
                                {"total", Num(b.free + b.locked)},
                                {"usdValue", Num(b.free + b.locked)},
                                {"availableWithoutBorrow", Num(b.free)}});
            }
            return Answer(result);
          });

  Private("GET", "/api/wallet/deposits",
          [this](const Request&, const Form&, const std::string& acc) {
            std::string list;
            {
              std::lock_guard<std::mutex> lock(lock_);
              for (const std::string& text : deposits_[acc]) {
                if (!list.empty()) list += ',';
                list += text;
              }
            }
            Reply reply;
            reply.body = R"({"success":true,"result":[)" + list + "]}";
            return reply;
          });

  Private("GET", "/api/wallet/withdrawals",
          [this](const Request&, const Form&, const std::string& acc) {
            std::lock_guard<std::mutex> lock(lock_);
            OJson result = OJson::array();
            for (const OJson& w : withdrawals_[acc]) result.push_back(w);
            return Answer(result);
          });

  Private("POST", "/api/wallet/withdrawals",
          [this](const Request& request, const Form&, const std::string& acc) {
            nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
            if (!body.is_object()) return Invalid("Missing parameter coin");
            for (const char* key : {"coin", "size", "address"}) {
              if (!body.contains(key)) return Invalid(std::string("Missing parameter ") + key);
            }
            auto size = Number(body, "size");
            if (!size || !size->IsPositive()) return Invalid("Invalid parameter size");
            std::string coin = body["coin"].is_string() ? body["coin"].get<std::string>() : "";
            if (!engine().Withdraw(acc, coin, *size)) return Invalid("Not enough balances");
            OJson record;
            {
              std::lock_guard<std::mutex> lock(lock_);
              record = {{"coin", coin},
                        {"address", body["address"]},
                        {"tag", nullptr},
                        {"fee", 0.0},
                        {"id", next_transfer_++},
                        {"size", Num(*size)},
                        {"status", "requested"},
                        {"time", IsoSeconds(WallMs())},
                        {"method", body.value("method", "")},
                        {"txid", nullptr}};
              withdrawals_[acc].push_back(record);
            }
            return Answer(record);
          });
}

void FakeFTX::InstallOrderRest() {
  Private("POST", "/api/orders", [this](const Request& request, const Form&,
                                        const std::string& acc) {
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Invalid("Missing parameter market");
    std::string market = body.value("market", "");
    if (market.empty()) return Invalid("Missing parameter market");
    auto snapshot = engine().Snapshot(market);
    if (!snapshot) return Error(404, "No such market: " + market);
    std::string side = body.value("side", "");
    std::string type = body.value("type", "");
    if (side != "buy" && side != "sell") return Invalid("Invalid parameter side");
    if (type != "limit" && type != "market") return Invalid("Invalid parameter type");
    auto size = Number(body, "size");
    if (!size || !size->IsPositive()) return Invalid("Missing parameter size");
    auto price = Number(body, "price");
    if (type == "limit" && (!price || !price->IsPositive())) return Invalid("Missing parameter price");
    auto flag = [&body](const char* key) {
      return body.contains(key) && body[key].is_boolean() && body[key].get<bool>();
    };
    OrderExtra extra{.type = type,
                     .ioc = flag("ioc"),
                     .post_only = flag("postOnly"),
                     .reduce_only = flag("reduceOnly"),
                     .client_id = body.contains("clientId") && body["clientId"].is_string()
                                      ? body["clientId"].get<std::string>()
                                      : ""};
    sim::OrderRequest r{.account = acc,
                        .symbol = market,
                        .side = side == "buy" ? sim::Side::kBuy : sim::Side::kSell,
                        .type = type == "limit" ? "LIMIT" : "MARKET",
                        .time_in_force = type == "limit" ? (extra.ioc ? "IOC" : "GTC") : "",
                        .price = price.value_or(Decimal()),
                        .qty = *size,
                        .quote_qty = Decimal(),
                        .client_id = extra.client_id};
    if (extra.post_only) {
      bool crosses = r.side == sim::Side::kBuy
                         ? !snapshot->asks.empty() && r.price >= snapshot->asks[0].price
                         : !snapshot->bids.empty() && r.price <= snapshot->bids[0].price;
      if (crosses) return Invalid("Post only order would cross");
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      placing_ = extra;
    }
    sim::OrderResult result = engine().Place(r);
    {
      std::lock_guard<std::mutex> lock(lock_);
      placing_.reset();
      if (!result.error) extras_[result.order.id] = extra;
    }
    if (result.error) return Refusal(*result.error, IsPerp(market));
    OJson record = OrderRecord(result.order);
    if (result.order.Working() && result.order.executed_qty.IsZero()) record["status"] = "new";
    return Answer(record);
  });

  Private("GET", "/api/orders/*", [this](const Request& request, const Form&,
                                         const std::string& acc) {
    auto id = EngineOrderId(Last(request.path));
    std::optional<sim::Order> order;
    if (id) order = engine().Find(*id);
    if (!order || order->account != acc) return Error(404, "Order not found");
    return Answer(OrderRecord(*order));
  });

  // "/api/orders/by_client_id/{clientId}": the account's order of that client id.
  Private("GET", "/api/orders/by_client_id/*", [this](const Request& request, const Form&,
                                                      const std::string& acc) {
    const std::string client_id = Last(request.path);
    for (const sim::SymbolListing& l : engine().Symbols()) {
      sim::OrderResult found = engine().Query(acc, l.symbol, 0, client_id);
      if (!found.error) return Answer(OrderRecord(found.order));
    }
    return Error(404, "Order not found");
  });

  Private("DELETE", "/api/orders/*", [this](const Request& request, const Form&,
                                            const std::string& acc) {
    auto id = EngineOrderId(Last(request.path));
    std::optional<sim::Order> order;
    if (id) order = engine().Find(*id);
    if (!order || order->account != acc) return Error(404, "Order not found");
    if (!order->Working()) return Invalid("Order already closed");
    engine().Cancel(acc, order->symbol, order->id, "");
    return Answer("Order queued for cancellation");
  });

  auto list = [this](bool open) {
    return [this, open](const Request&, const Form& params, const std::string& acc) {
      std::string market = params.Get("market");
      if (!market.empty() && !engine().Snapshot(market)) {
        return Error(404, "No such market: " + market);
      }
      std::vector<sim::Order> orders;
      for (const sim::SymbolListing& l : engine().Symbols()) {
        if (!market.empty() && l.symbol != market) continue;
        auto some = open ? engine().OpenOrders(acc, l.symbol) : engine().AllOrders(acc, l.symbol);
        orders.insert(orders.end(), some.begin(), some.end());
      }
      OJson result = OJson::array();
      for (const sim::Order& o : orders) result.push_back(OrderRecord(o));
      return Answer(result);
    };
  };
  Private("GET", "/api/orders", list(true));
  Private("GET", "/api/orders/history", list(false));
}

}  // namespace testkit
