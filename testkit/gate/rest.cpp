// The fake Gate's REST paths: public data, accounts, positions and orders,
// and the check of signed requests.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <variant>

#include "testkit/gate/fake.h"

namespace testkit {

using OJson = nlohmann::ordered_json;
using sim::Decimal;

namespace {

constexpr int64_t kWindowSeconds = 60;

std::string Hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Reply Answer(const OJson& body, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

Reply Missing(const std::string& name) {
  return FakeGate::Error(400, "MISSING_REQUIRED_PARAM", "Missing required parameter: " + name);
}

Reply Invalid(const std::string& message) {
  return FakeGate::Error(400, "INVALID_PARAM_VALUE", message);
}

Reply NotFound() { return FakeGate::Error(404, "ORDER_NOT_FOUND", "Order not found"); }

std::string Str(const OJson& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t IntervalMs(const std::string& interval) {
  static const std::map<std::string, int64_t> kIntervals = {
      {"10s", 10000},   {"1m", 60000},     {"5m", 300000},    {"15m", 900000},
      {"30m", 1800000}, {"1h", 3600000},   {"4h", 14400000},  {"8h", 28800000},
      {"1d", 86400000}, {"7d", 604800000}, {"30d", 2592000000}};
  auto it = kIntervals.find(interval);
  return it == kIntervals.end() ? 0 : it->second;
}

// Gate's text rule: "t-" and at most 28 letters, digits, "_", "-" or ".".
bool ValidText(const std::string& text) {
  if (text.empty()) return true;
  if (!text.starts_with("t-") || text.size() > 30) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// The last segment of a path under a route ending in "/*".
std::string Tail(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Reply Refused(const sim::Reject& reject) {
  if (reject.code == -2010 && reject.msg.find("insufficient") != std::string::npos) {
    return FakeGate::Error(400, "BALANCE_NOT_ENOUGH", "Not enough balance");
  }
  if (reject.code == -2019) return FakeGate::Error(400, "INSUFFICIENT_AVAILABLE", reject.msg);
  return Invalid(reject.msg);
}

}  // namespace

std::string GateSha512Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha512(), nullptr);
  return Hex(digest, size);
}

std::string GateHmacSha512Hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &size);
  return Hex(digest, size);
}

std::optional<Reply> FakeGate::Authenticate(const Request& request, std::string& account) const {
  const std::string key = request.Header("KEY");
  const std::string sign = request.Header("SIGN");
  const std::string timestamp = request.Header("Timestamp");
  const std::pair<const char*, const std::string*> headers[] = {
      {"KEY", &key}, {"SIGN", &sign}, {"Timestamp", &timestamp}};
  for (const auto& [name, value] : headers) {
    if (value->empty()) {
      return Error(401, "MISSING_REQUIRED_HEADER", std::string("Missing required header: ") + name);
    }
  }
  std::optional<std::string> secret = venue_.Secret(key);
  if (!secret) return Error(401, "INVALID_KEY", "Invalid key provided");
  int64_t seconds = 0;
  try {
    size_t used = 0;
    seconds = std::stoll(timestamp, &used);
    if (used != timestamp.size()) throw std::invalid_argument(timestamp);
  } catch (const std::exception&) {
    return Error(401, "INVALID_SIGNATURE", "Invalid Timestamp");
  }
  if (std::llabs(WallSeconds() - seconds) > kWindowSeconds) {
    return Error(401, "REQUEST_EXPIRED", "gap between request Timestamp and server time exceeds 60");
  }
  std::string text = request.method + "\n" + request.path + "\n" + request.query + "\n" +
                     GateSha512Hex(request.body) + "\n" + timestamp;
  if (GateHmacSha512Hex(*secret, text) != sign) {
    return Error(401, "INVALID_SIGNATURE", "Signature mismatch");
  }
  account = key;
  return std::nullopt;
}

void FakeGate::Serve(const std::string& method, const std::string& path, Venue::Route route) {
  venue_.Serve(
      method, path,
      [this](const Request& request, const Form&, std::string& account) {
        return Authenticate(request, account);
      },
      std::move(route));
}

void FakeGate::InstallPublicRest() {
  const std::string prefix = Prefix();
  const char* market_param = Futures() ? "contract" : "currency_pair";
  venue_.Serve("GET", prefix + (Futures() ? "/contracts" : "/currency_pairs"),
               [this](const Request&, const Form&) {
                 OJson list = OJson::array();
                 for (const sim::SymbolListing& l : engine().Symbols()) list.push_back(Listing(l));
                 return Answer(list);
               });
  venue_.Serve("GET", prefix + "/order_book", [this, market_param](const Request&, const Form& params) {
    std::string name = params.Get(market_param);
    if (name.empty()) return Missing(market_param);
    auto market = engine().Snapshot(name);
    if (!market) return NoMarket();
    return Answer(Book(*market, true));
  });
  venue_.Serve("GET", prefix + "/candlesticks", [this, market_param](const Request&, const Form& params) {
    std::string name = params.Get(market_param);
    if (name.empty()) return Missing(market_param);
    std::string interval = params.Get("interval").empty() ? "30m" : params.Get("interval");
    int64_t ms = IntervalMs(interval);
    if (ms == 0) return Invalid("Invalid interval " + interval);
    size_t limit = 100;
    if (!params.Get("limit").empty()) {
      try {
        limit = std::stoul(params.Get("limit"));
      } catch (const std::exception&) {
        return Invalid("Invalid limit");
      }
    }
    if (limit > (Futures() ? 2000u : 1000u)) return Invalid("limit too large");
    auto market = engine().Snapshot(name);
    if (!market) return NoMarket();
    OJson rows = OJson::array();
    // Oldest first, as Gate lists them.
    for (const sim::Candle& c : sim::Aggregate(market->candles, ms, limit)) {
      if (Futures()) {
        rows.push_back({{"t", c.open_time / 1000},
                        {"v", c.volume.IntPart()},
                        {"c", c.close.String()},
                        {"h", c.high.String()},
                        {"l", c.low.String()},
                        {"o", c.open.String()},
                        {"sum", c.quote_volume.String()}});
      } else {
        rows.push_back({std::to_string(c.open_time / 1000), c.quote_volume.String(),
                        c.close.String(), c.high.String(), c.low.String(), c.open.String(),
                        c.volume.String(), "true"});
      }
    }
    return Answer(rows);
  });
}

void FakeGate::InstallAccountRest() {
  const std::string prefix = Prefix();
  Serve("GET", prefix + "/accounts", [this](const Request&, const Form&, const std::string& account) {
    if (Futures()) return Answer(FuturesAccount(account));
    OJson list = OJson::array();
    for (const auto& [currency, b] : engine().Balances(account)) {
      list.push_back({{"currency", currency},
                      {"available", b.free.String()},
                      {"locked", b.locked.String()},
                      {"update_id", 1}});
    }
    return Answer(list);
  });
  if (!Futures()) return;
  Serve("GET", prefix + "/positions", [this](const Request&, const Form&, const std::string& account) {
    OJson list = OJson::array();
    for (const sim::Position& p : engine().Positions(account)) {
      if (!p.amount.IsZero()) list.push_back(PositionRecord(account, p));
    }
    return Answer(list);
  });
  Serve("POST", prefix + "/positions/*",
        [this, prefix](const Request& request, const Form& params, const std::string& account) {
          std::string rest = request.path.substr(prefix.size() + std::string("/positions/").size());
          size_t slash = rest.find('/');
          if (slash == std::string::npos || rest.substr(slash) != "/leverage") {
            return Error(404, "NOT_FOUND", "Not found");
          }
          std::string contract = rest.substr(0, slash);
          if (!params.Has("leverage")) return Missing("leverage");
          if (!engine().Snapshot(contract)) return NoMarket();
          int lever = 0;
          try {
            lever = std::stoi(params.Get("leverage"));
            if (lever == 0) lever = std::stoi(params.Get("cross_leverage_limit"));
          } catch (const std::exception&) {
            return Invalid("Invalid leverage");
          }
          if (auto reject = engine().SetLeverage(account, contract, lever)) {
            return Invalid(reject->msg);
          }
          for (const sim::Position& p : engine().Positions(account)) {
            if (p.symbol == contract) return Answer(PositionRecord(account, p));
          }
          return Answer(OJson::object());
        });
}

void FakeGate::InstallOrderRest() {
  const std::string prefix = Prefix();
  const char* market_param = Futures() ? "contract" : "currency_pair";
  Serve("POST", prefix + "/orders",
        [this, market_param](const Request& request, const Form&, const std::string& account) {
          OJson body = OJson::parse(request.body, nullptr, false);
          if (body.is_discarded() || !body.is_object()) {
            return Error(400, "INVALID_REQUEST_BODY", "Request body is not a valid JSON");
          }
          const std::string name = Str(body, market_param);
          if (name.empty()) return Missing(market_param);
          if (!engine().Snapshot(name)) return NoMarket();
          const std::string text = Str(body, "text");
          if (!ValidText(text)) return Invalid("Invalid text " + text);
          sim::OrderRequest order;
          order.account = account;
          order.symbol = name;
          order.client_id = text;
          std::string tif;
          if (Futures()) {
            auto size = body.find("size");
            if (size == body.end() || !size->is_number_integer() || size->get<int64_t>() == 0) {
              return Invalid("Invalid size");
            }
            int64_t contracts = size->get<int64_t>();
            order.side = contracts > 0 ? sim::Side::kBuy : sim::Side::kSell;
            order.qty = Decimal(contracts > 0 ? contracts : -contracts);
            tif = Str(body, "tif").empty() ? "gtc" : Str(body, "tif");
            if (tif != "gtc" && tif != "ioc" && tif != "poc" && tif != "fok") return Invalid("Invalid tif");
            std::string price = Str(body, "price");
            if (price.empty()) return Missing("price");
            auto px = Decimal::Parse(price);
            if (!px.ok()) return Invalid("Invalid price");
            if (px->IsZero()) {
              if (tif != "ioc") return Invalid("market order must be ioc");
              order.type = "MARKET";
            } else {
              order.type = "LIMIT";
              order.price = *px;
              order.time_in_force = tif == "ioc" ? "IOC" : tif == "fok" ? "FOK" : "GTC";
            }
          } else {
            for (const char* key : {"side", "amount"}) {
              if (Str(body, key).empty()) return Missing(key);
            }
            std::string side = Str(body, "side");
            if (side != "buy" && side != "sell") return Invalid("Invalid side " + side);
            order.side = side == "buy" ? sim::Side::kBuy : sim::Side::kSell;
            auto amount = Decimal::Parse(Str(body, "amount"));
            if (!amount.ok() || !amount->IsPositive()) return Invalid("Invalid amount");
            std::string type = Str(body, "type").empty() ? "limit" : Str(body, "type");
            tif = Str(body, "time_in_force").empty() ? "gtc" : Str(body, "time_in_force");
            if (tif != "gtc" && tif != "ioc" && tif != "poc" && tif != "fok") {
              return Invalid("Invalid time_in_force " + tif);
            }
            if (type == "limit") {
              auto price = Decimal::Parse(Str(body, "price"));
              if (Str(body, "price").empty()) return Missing("price");
              if (!price.ok() || !price->IsPositive()) return Invalid("Invalid price");
              order.type = "LIMIT";
              order.price = *price;
              order.qty = *amount;
              order.time_in_force = tif == "ioc" ? "IOC" : tif == "fok" ? "FOK" : "GTC";
              if (*amount * *price < Decimal(1)) {
                return Invalid("Your order size " + (*amount * *price).String() +
                               " USDT is too small. The minimum is 1 USDT");
              }
            } else if (type == "market") {
              if (tif != "ioc" && tif != "fok") return Invalid("market order must be ioc or fok");
              order.type = "MARKET";
              if (order.side == sim::Side::kBuy) {
                order.quote_qty = *amount;
              } else {
                order.qty = *amount;
              }
            } else {
              return Invalid("Invalid type " + type);
            }
          }
          sim::OrderResult placed;
          {
            std::lock_guard<std::mutex> lock(lock_);
            tifs_[-1] = tif;
          }
          placed = engine().Place(order);
          {
            std::lock_guard<std::mutex> lock(lock_);
            tifs_.erase(-1);
            if (!placed.error) tifs_[placed.order.id] = tif;
          }
          if (placed.error) return Refused(*placed.error);
          return Answer(OrderRecord(placed.order), 201);
        });
  // Orders by the id Gate gave or by the text they were placed with.
  auto find = [this, market_param](const Request& request, const Form& params,
                                   const std::string& account) -> std::variant<Reply, sim::Order> {
    std::string name = params.Get(market_param);
    if (!Futures() && name.empty()) return Missing(market_param);
    const std::string id = Tail(request.path);
    auto engine_id = EngineOrderId(id);
    if (!engine_id && !id.starts_with("t-")) return NotFound();
    if (Futures()) {
      // Futures name no market: the order's own is looked up.
      for (const sim::SymbolListing& l : engine().Symbols()) {
        for (const sim::Order& o : engine().AllOrders(account, l.symbol)) {
          if ((engine_id && o.id == *engine_id) || (!engine_id && o.client_id == id)) return o;
        }
      }
      return NotFound();
    }
    if (!engine().Snapshot(name)) return NoMarket();
    auto found = engine().Query(account, name, engine_id.value_or(0), engine_id ? "" : id);
    if (found.error) return NotFound();
    return found.order;
  };
  Serve("GET", prefix + "/orders/*",
        [this, find](const Request& request, const Form& params, const std::string& account) {
          auto found = find(request, params, account);
          if (auto* reply = std::get_if<Reply>(&found)) return *reply;
          return Answer(OrderRecord(std::get<sim::Order>(found)));
        });
  Serve("DELETE", prefix + "/orders/*",
        [this, find](const Request& request, const Form& params, const std::string& account) {
          auto found = find(request, params, account);
          if (auto* reply = std::get_if<Reply>(&found)) return *reply;
          const sim::Order& order = std::get<sim::Order>(found);
          if (!order.Working()) {
            return Futures() ? Error(400, "ORDER_FINISHED", "Order finished")
                             : Error(400, "ORDER_CLOSED", "Order closed");
          }
          auto cancelled = engine().Cancel(account, order.symbol, order.id, "");
          if (cancelled.error) return Refused(*cancelled.error);
          return Answer(OrderRecord(cancelled.order));
        });
  Serve("GET", prefix + "/orders",
        [this, market_param](const Request&, const Form& params, const std::string& account) {
          std::string status = params.Get("status");
          if (status.empty()) return Missing("status");
          if (status != "open" && status != "finished") return Invalid("Invalid status " + status);
          std::string name = params.Get(market_param);
          if (!Futures() && name.empty()) return Missing(market_param);
          if (!name.empty() && !engine().Snapshot(name)) return NoMarket();
          size_t limit = params.Get("limit").empty() ? 100 : std::stoul(params.Get("limit"));
          std::vector<sim::Order> orders = status == "open" ? engine().OpenOrders(account, name)
                                                            : engine().AllOrders(account, name);
          OJson list = OJson::array();
          for (auto it = orders.rbegin(); it != orders.rend() && list.size() < limit; ++it) {
            if (status == "finished" && it->Working()) continue;
            list.push_back(OrderRecord(*it));
          }
          return Answer(list);
        });
}

}  // namespace testkit
