// The fake dYdX's REST paths: the public time, markets, books and candles,
// and the signed account, positions and order calls.
#include <algorithm>

#include "exchange/codec/iso_time.h"
#include "exchange/dydx/stark_order.h"
#include "testkit/dydx/fake.h"
#include "testkit/dydx/shapes.h"

namespace testkit {

using sim::Decimal;
using OJson = FakeDydx::Json;
namespace stark = exchange::dydx::stark;

namespace {

Reply Answer(const OJson& body, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

Reply Fail(int status, std::string_view message) {
  return Answer(dydx::ErrorBody(message), status);
}

std::string LastSegment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A decimal member of the body, given as a text.
std::optional<Decimal> BodyDecimal(const OJson& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  auto d = Decimal::Parse(it->get<std::string>());
  if (!d.ok()) return std::nullopt;
  return *d;
}

std::string BodyText(const OJson& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

constexpr int64_t kMaxExpirationMs = int64_t{28} * 24 * 3600 * 1000;

}  // namespace

std::optional<Reply> FakeDydx::Authenticate(const Request& request, const Form&,
                                            std::string& account) const {
  std::string key = request.Header("DYDX-API-KEY");
  auto record = Account(key);
  if (key.empty() || !record) return Fail(401, "Invalid API key");
  if (request.Header("DYDX-PASSPHRASE") != record->passphrase) {
    return Fail(401, "Invalid API key passphrase");
  }
  std::string ts = request.Header("DYDX-TIMESTAMP");
  if (!dydx::FreshTimestamp(ts)) return Fail(401, "Timestamp is not within a minute of now");
  std::string expected =
      dydx::Signature(record->secret, ts + request.method + request.target + request.body);
  if (expected != request.Header("DYDX-SIGNATURE")) {
    return Fail(401, "Invalid signature for API key");
  }
  account = key;
  return std::nullopt;
}

void FakeDydx::Serve(const std::string& method, const std::string& path, Venue::Route route) {
  venue_.Serve(
      method, path,
      [this](const Request& request, const Form& params, std::string& account) {
        return Authenticate(request, params, account);
      },
      std::move(route));
}

void FakeDydx::InstallRest() {
  venue_.Serve("GET", "/v3/time", [](const Request&, const Form&) {
    std::string iso = dydx::IsoNow();
    auto t = exchange::ParseIsoTime(iso);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
    return Answer({{"iso", iso}, {"epoch", std::to_string(ms / 1000) + "." + std::to_string(ms % 1000)}});
  });

  venue_.Serve("GET", "/v3/markets", [this](const Request&, const Form& params) {
    Json markets = Json::object();
    std::string only = params.Get("market");
    for (const sim::SymbolListing& listing : engine().Symbols()) {
      if (!only.empty() && listing.symbol != only) continue;
      auto market = engine().Snapshot(listing.symbol);
      if (market) markets[listing.symbol] = dydx::MarketRecord(listing, *market);
    }
    return Answer({{"markets", markets}});
  });

  venue_.Serve("GET", "/v3/orderbook/*", [this](const Request& request, const Form&) {
    auto market = engine().Snapshot(LastSegment(request.path));
    if (!market) return Fail(400, "market must be a valid market");
    auto side = [](const std::vector<sim::Level>& levels) {
      Json out = Json::array();
      for (const sim::Level& l : levels) {
        out.push_back({{"size", l.qty.String()}, {"price", l.price.String()}});
      }
      return out;
    };
    return Answer({{"asks", side(market->asks)}, {"bids", side(market->bids)}});
  });

  venue_.Serve("GET", "/v3/candles/*", [this](const Request& request, const Form& params) {
    std::string name = LastSegment(request.path);
    auto market = engine().Snapshot(name);
    if (!market) return Fail(400, "market must be a valid market");
    std::string resolution = params.Has("resolution") ? params.Get("resolution") : "1DAY";
    auto interval = dydx::ResolutionMs(resolution);
    if (!interval) return Fail(400, "resolution must be a valid resolution");
    int64_t limit = 100;
    if (params.Has("limit")) {
      try {
        limit = std::stoll(params.Get("limit"));
      } catch (const std::exception&) {
        return Fail(400, "limit must be an integer");
      }
      if (limit < 1 || limit > 100) return Fail(400, "limit must be between 1 and 100");
    }
    auto candles = sim::Aggregate(market->candles, *interval, static_cast<size_t>(limit));
    Json rows = Json::array();
    // Newest first, as dYdX lists them.
    for (auto c = candles.rbegin(); c != candles.rend(); ++c) {
      rows.push_back(dydx::CandleRecord(name, resolution, *c, *interval));
    }
    return Answer({{"candles", rows}});
  });

  Serve("GET", "/v3/accounts", [this](const Request&, const Form&, const std::string& acc) {
    return Answer({{"accounts", Json::array({AccountJson(acc)})}});
  });

  Serve("GET", "/v3/positions", [this](const Request&, const Form&, const std::string& acc) {
    return Answer({{"positions", PositionsJson(acc)}});
  });
}

void FakeDydx::InstallOrderRest() {
  Serve("POST", "/v3/orders", [this](const Request& request, const Form&, const std::string& acc) {
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Fail(400, "body must be JSON");
    stark::OrderParams params;
    params.market = BodyText(body, "market");
    params.side = BodyText(body, "side");
    params.size = BodyText(body, "size");
    params.price = BodyText(body, "price");
    params.limit_fee = BodyText(body, "limitFee");
    params.client_id = BodyText(body, "clientId");
    params.expiration = BodyText(body, "expiration");
    std::string type = BodyText(body, "type");
    std::string tif = BodyText(body, "timeInForce");
    std::string signature = BodyText(body, "signature");
    auto post = body.find("postOnly");
    if (post == body.end() || !post->is_boolean()) return Fail(400, "postOnly must be a boolean");
    bool post_only = post->get<bool>();
    auto market = engine().Snapshot(params.market);
    if (!market) return Fail(400, "market must be a valid market");
    if (params.side != "BUY" && params.side != "SELL") return Fail(400, "side must be BUY or SELL");
    if (type != "LIMIT" && type != "MARKET") return Fail(400, "type must be a valid order type");
    if (!tif.empty() && tif != "GTT" && tif != "FOK" && tif != "IOC") {
      return Fail(400, "timeInForce must be GTT, FOK or IOC");
    }
    if (type == "MARKET" && tif != "IOC" && tif != "FOK") {
      return Fail(400, "Market orders must be IOC or FOK");
    }
    auto size = BodyDecimal(body, "size");
    auto price = BodyDecimal(body, "price");
    auto fee = BodyDecimal(body, "limitFee");
    if (!size || !size->IsPositive()) return Fail(400, "size must be a positive decimal");
    if (!price || !price->IsPositive()) return Fail(400, "price must be a positive decimal");
    if (!fee || fee->IsNegative()) return Fail(400, "limitFee must be a decimal");
    if (params.client_id.empty()) return Fail(400, "clientId must be set");
    auto expires = exchange::ParseIsoTime(params.expiration);
    if (!expires) return Fail(400, "expiration must be an ISO-8601 date");
    int64_t expires_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(expires->time_since_epoch()).count();
    int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (expires_ms <= now_ms) return Fail(400, "Order expiration cannot be in the past");
    if (expires_ms > now_ms + kMaxExpirationMs) {
      return Fail(400, "Order expiration cannot be more than 28 days in the future");
    }
    auto record = Account(acc);
    params.position_id = std::stoll(record->position_id);
    auto public_key = stark::Felt::FromHex(record->stark_key);
    if (!public_key.ok() ||
        !stark::OrderSigner(*stark::CollateralAssetID(stark::kMainnet))
             .Verify(*public_key, params, signature)) {
      return Fail(400, "Invalid signature for order");
    }
    sim::OrderRequest r;
    r.account = acc;
    r.symbol = params.market;
    r.side = params.side == "BUY" ? sim::Side::kBuy : sim::Side::kSell;
    r.type = type;
    r.qty = *size;
    r.price = *price;
    r.client_id = params.client_id;
    if (type == "LIMIT") r.time_in_force = tif == "GTT" || tif.empty() ? "GTC" : tif;
    if (post_only) {
      bool crosses = r.side == sim::Side::kBuy
                         ? !market->asks.empty() && r.price >= market->asks[0].price
                         : !market->bids.empty() && r.price <= market->bids[0].price;
      if (crosses) return Fail(400, "Order would cross the book and is post only");
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      placing_post_only_ = post_only;
    }
    sim::OrderResult result = engine().Place(r);
    {
      std::lock_guard<std::mutex> lock(lock_);
      placing_post_only_ = false;
      if (!result.error) expirations_[result.order.id] = params.expiration;
    }
    if (result.error) return Fail(400, result.error->msg);
    auto placed = engine().Find(result.order.id);
    return Answer({{"order", OrderJson(placed ? *placed : result.order)}}, 201);
  });

  Serve("GET", "/v3/orders/*", [this](const Request& request, const Form&, const std::string& acc) {
    auto id = EngineOrderId(LastSegment(request.path));
    std::optional<sim::Order> order;
    if (id) order = engine().Find(*id);
    if (!order || order->account != acc) return Fail(404, "Order not found");
    return Answer({{"order", OrderJson(*order)}});
  });

  // The newest order of the account placed with that client id.
  Serve("GET", "/v3/orders/client/*",
        [this](const Request& request, const Form&, const std::string& acc) {
          std::string client_id = LastSegment(request.path);
          std::optional<sim::Order> found;
          for (const sim::SymbolListing& l : engine().Symbols()) {
            for (const sim::Order& o : engine().AllOrders(acc, l.symbol)) {
              if (o.client_id == client_id && (!found || o.id > found->id)) found = o;
            }
          }
          if (!found) return Fail(404, "Order not found");
          return Answer({{"order", OrderJson(*found)}});
        });

  Serve("DELETE", "/v3/orders/*",
        [this](const Request& request, const Form&, const std::string& acc) {
          std::string text = LastSegment(request.path);
          auto id = EngineOrderId(text);
          std::optional<sim::Order> order;
          if (id) order = engine().Find(*id);
          if (!order || order->account != acc) return Fail(404, "Order not found");
          if (!order->Working()) {
            return Fail(400, "Order with id " + text + " cannot be canceled because it is already " +
                                 (order->status == "FILLED" ? "filled" : "canceled"));
          }
          sim::OrderResult result = engine().Cancel(acc, order->symbol, *id, "");
          if (result.error) return Fail(400, result.error->msg);
          return Answer({{"cancelOrder", OrderJson(result.order)}});
        });

  Serve("GET", "/v3/orders", [this](const Request&, const Form& params, const std::string& acc) {
    std::string market = params.Get("market");
    if (!market.empty() && !engine().Snapshot(market)) return Fail(400, "market must be a valid market");
    std::string status = params.Get("status");
    int64_t limit = 100;
    if (params.Has("limit")) {
      try {
        limit = std::clamp(std::stoll(params.Get("limit")), 1LL, 100LL);
      } catch (const std::exception&) {
        return Fail(400, "limit must be an integer");
      }
    }
    std::vector<sim::Order> orders;
    if (market.empty()) {
      for (const sim::SymbolListing& l : engine().Symbols()) {
        auto some = engine().AllOrders(acc, l.symbol);
        orders.insert(orders.end(), some.begin(), some.end());
      }
    } else {
      orders = engine().AllOrders(acc, market);
    }
    Json rows = Json::array();
    // Newest first.
    for (auto o = orders.rbegin(); o != orders.rend() && rows.size() < size_t(limit); ++o) {
      Json record = OrderJson(*o);
      std::string s = record["status"].get<std::string>();
      if (!status.empty() && status.find(s) == std::string::npos) continue;
      rows.push_back(std::move(record));
    }
    return Answer({{"orders", rows}});
  });
}

}  // namespace testkit
