// The fake WOO's REST paths: the public symbol list, and the signed market
// data, holdings and order calls.
#include <algorithm>
#include <chrono>

#include "exchange/codec/hmac.h"
#include "testkit/woo/fake.h"
#include "testkit/woo/messages.h"

namespace testkit {

using sim::Decimal;
using OJson = woo::Json;

namespace {

Reply Answer(const OJson& body, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

Reply Fail(int status, int code, std::string_view message) {
  return Answer(woo::ErrorBody(code, message), status);
}

Reply Invalid(std::string_view message) { return Fail(400, -1005, message); }

// An engine refusal in WOO's terms.
Reply Fail(const sim::Reject& reject) {
  if (reject.msg.find("insufficient") != std::string::npos) {
    return Fail(400, -1101,
                "The risk exposure for client is too high, it may cause by sending too big order "
                "or the leverage is too low.");
  }
  return Invalid(reject.msg);
}

std::optional<Reply> ReadDecimal(const Form& params, std::string_view name, Decimal& out) {
  if (!params.Has(name)) return std::nullopt;
  auto parsed = Decimal::Parse(params.Get(name));
  if (!parsed.ok() || parsed->IsNegative()) {
    return Invalid(std::string(name) + " must be a number");
  }
  out = *parsed;
  return std::nullopt;
}

// The text after the last "/" of a path ("/v1/order/42" → "42").
std::string LastSegment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The order fields of the placement answer.
OJson PlacementAnswer(const sim::Order& o, const OJson& client_id, const std::string& type) {
  return {{"success", true},
          {"order_id", o.id},
          {"client_order_id", client_id},
          {"order_type", type},
          {"order_price", o.type == "MARKET" ? OJson(nullptr) : woo::Num(o.price)},
          {"order_quantity", woo::Num(o.orig_qty)},
          {"order_amount",
           o.quote_order_qty.IsPositive() ? woo::Num(o.quote_order_qty) : OJson(nullptr)},
          {"reduce_only", false},
          {"timestamp", std::to_string(WallMs() / 1000) + "." + std::to_string(WallMs() % 1000)}};
}

}  // namespace

std::optional<Reply> FakeWoo::Authenticate(const Request& request, const Form&,
                                           std::string& account) const {
  std::string key = request.Header("x-api-key");
  std::optional<std::string> secret = venue_.Secret(key);
  if (key.empty() || !secret) return Fail(401, -1002, "the api key or secret is in wrong format");
  std::string ts = request.Header("x-api-timestamp");
  if (!woo::InWindow(ts, WallMs())) return Fail(401, -1001, "timestamp is invalid or expired");
  // WOO signs the parameters sorted by name: a text in another order is
  // not what it computes.
  const std::string& text =
      request.method == "GET" || request.body.empty() ? request.query : request.body;
  Form sent(text);
  if (!std::is_sorted(sent.pairs().begin(), sent.pairs().end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; })) {
    return Fail(401, -1001, "signature is invalid");
  }
  std::string expected = exchange::HmacSha256Hex(*secret, text + "|" + ts);
  if (expected != request.Header("x-api-signature")) {
    return Fail(401, -1001, "signature is invalid");
  }
  account = key;
  return std::nullopt;
}

void FakeWoo::Serve(const std::string& method, const std::string& path, Venue::Route route) {
  venue_.Serve(
      method, path,
      [this](const Request& request, const Form& params, std::string& account) {
        return Authenticate(request, params, account);
      },
      std::move(route));
}

void FakeWoo::InstallRest() {
  venue_.Serve("GET", "/v1/public/info", [this](const Request&, const Form&) {
    OJson rows = OJson::array();
    for (const sim::SymbolListing& listing : engine().Symbols()) {
      rows.push_back(woo::SymbolRow(listing));
    }
    return Answer({{"success", true}, {"rows", rows}});
  });

  Serve("GET", "/v1/orderbook/*", [this](const Request& request, const Form& params, auto&) {
    auto market = engine().Snapshot(LastSegment(request.path));
    if (!market) return Invalid("symbol is not valid");
    size_t levels = 100;
    if (params.Has("max_level")) {
      try {
        levels = static_cast<size_t>(std::clamp(std::stoll(params.Get("max_level")), 1LL, 1000LL));
      } catch (const std::exception&) {
        return Invalid("max_level must be an integer");
      }
    }
    auto side = [levels](const std::vector<sim::Level>& book) {
      OJson out = OJson::array();
      for (size_t i = 0; i < book.size() && i < levels; ++i) {
        out.push_back({{"price", woo::Num(book[i].price)}, {"quantity", woo::Num(book[i].qty)}});
      }
      return out;
    };
    return Answer({{"success", true},
                   {"asks", side(market->asks)},
                   {"bids", side(market->bids)},
                   {"timestamp", WallMs()}});
  });

  Serve("GET", "/v1/kline", [this](const Request&, const Form& params, auto&) {
    if (params.Get("symbol").empty()) return Invalid("symbol is required");
    if (params.Get("type").empty()) return Invalid("type is required");
    auto market = engine().Snapshot(params.Get("symbol"));
    if (!market) return Invalid("symbol is not valid");
    auto interval = woo::IntervalMs(params.Get("type"));
    if (!interval) return Invalid("type is not valid");
    int64_t limit = 100;
    if (params.Has("limit")) {
      try {
        limit = std::clamp(std::stoll(params.Get("limit")), 1LL, 1000LL);
      } catch (const std::exception&) {
        return Invalid("limit must be an integer");
      }
    }
    auto candles = sim::Aggregate(market->candles, *interval, static_cast<size_t>(limit));
    OJson rows = OJson::array();
    // Newest first, as WOO lists them.
    for (auto c = candles.rbegin(); c != candles.rend(); ++c) {
      rows.push_back(woo::KLineRow(params.Get("symbol"), params.Get("type"), *c, *interval));
    }
    return Answer({{"success", true}, {"rows", rows}});
  });
}

void FakeWoo::InstallAccountRest() {
  Serve("GET", "/v2/client/holding", [this](const Request&, const Form&, const std::string& acc) {
    OJson rows = OJson::array();
    for (const auto& [token, balance] : engine().Balances(acc)) {
      rows.push_back(woo::HoldingRow(token, balance, WallMs()));
    }
    return Answer({{"holding", rows}, {"success", true}});
  });

  Serve("POST", "/v1/order", [this](const Request&, const Form& params, const std::string& acc) {
    sim::OrderRequest r;
    r.account = acc;
    r.symbol = params.Get("symbol");
    if (r.symbol.empty()) return Invalid("symbol is required");
    auto market = engine().Snapshot(r.symbol);
    if (!market) return Invalid("symbol is not valid");
    std::string side = params.Get("side");
    if (side != "BUY" && side != "SELL") return Invalid("side must be BUY or SELL");
    r.side = side == "BUY" ? sim::Side::kBuy : sim::Side::kSell;
    std::string type = params.Get("order_type");
    OJson client_id = 0;
    if (params.Has("client_order_id")) {
      std::string id = params.Get("client_order_id");
      if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos) {
        return Invalid("client_order_id must be an integer");
      }
      client_id = std::stoll(id);
      if (client_id.get<int64_t>() != 0) r.client_id = std::to_string(client_id.get<int64_t>());
    }
    if (auto bad = ReadDecimal(params, "order_price", r.price)) return *bad;
    if (auto bad = ReadDecimal(params, "order_quantity", r.qty)) return *bad;
    if (auto bad = ReadDecimal(params, "order_amount", r.quote_qty)) return *bad;
    if (type == "MARKET") {
      r.type = "MARKET";
      if (!r.qty.IsPositive() && !r.quote_qty.IsPositive()) {
        return Invalid("order_quantity or order_amount is required");
      }
    } else if (type == "LIMIT" || type == "IOC" || type == "FOK" || type == "POST_ONLY") {
      if (!r.price.IsPositive()) return Invalid("order_price is required");
      if (!r.qty.IsPositive()) return Invalid("order_quantity is required");
      r.type = "LIMIT";
      r.time_in_force = type == "IOC" || type == "FOK" ? type : "GTC";
      // A post-only order that would take liquidity is refused.
      if (type == "POST_ONLY") {
        bool crosses = r.side == sim::Side::kBuy
                           ? !market->asks.empty() && r.price >= market->asks[0].price
                           : !market->bids.empty() && r.price <= market->bids[0].price;
        if (crosses) return Invalid("post only order would take liquidity");
      }
    } else {
      return Invalid("order_type is not valid");
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      placing_post_only_ = type == "POST_ONLY";
    }
    sim::OrderResult result = engine().Place(r);
    {
      std::lock_guard<std::mutex> lock(lock_);
      placing_post_only_ = false;
    }
    if (result.error) return Fail(*result.error);
    return Answer(PlacementAnswer(result.order, client_id, type));
  });

  Serve("GET", "/v1/order/*", [this](const Request& request, const Form&, const std::string& acc) {
    auto id = EngineOrderId(LastSegment(request.path));
    std::optional<sim::Order> order;
    if (id) order = engine().Find(*id);
    if (!order || order->account != acc) {
      return Fail(400, -1006, "Your order and symbol are not valid or already canceled.");
    }
    OJson item = woo::OrderItem(*order, PostOnly(order->id));
    OJson body = {{"success", true}};
    for (auto& [k, v] : item.items()) body[k] = v;
    return Answer(body);
  });

  Serve("DELETE", "/v1/order", [this](const Request&, const Form& params, const std::string& acc) {
    std::string symbol = params.Get("symbol");
    if (symbol.empty()) return Invalid("symbol is required");
    auto id = EngineOrderId(params.Get("order_id"));
    if (!id) return Invalid("order_id must be an integer");
    sim::OrderResult result = engine().Cancel(acc, symbol, *id, "");
    if (result.error) {
      return Fail(400, -1006, "Your order and symbol are not valid or already canceled.");
    }
    return Answer({{"success", true}, {"status", "CANCEL_SENT"}});
  });

  Serve("GET", "/v1/orders", [this](const Request&, const Form& params, const std::string& acc) {
    std::string symbol = params.Get("symbol");
    if (!symbol.empty() && !engine().Snapshot(symbol)) return Invalid("symbol is not valid");
    std::string status = params.Get("status");
    std::vector<sim::Order> orders;
    if (symbol.empty()) {
      for (const sim::SymbolListing& l : engine().Symbols()) {
        auto some = engine().AllOrders(acc, l.symbol);
        orders.insert(orders.end(), some.begin(), some.end());
      }
    } else {
      orders = engine().AllOrders(acc, symbol);
    }
    OJson rows = OJson::array();
    for (const sim::Order& o : orders) {
      bool keep = status.empty() || (status == "INCOMPLETE" && o.Working()) ||
                  (status == "COMPLETED" && !o.Working()) || woo::OrderStatus(o) == status;
      if (keep) rows.push_back(woo::OrderItem(o, PostOnly(o.id)));
    }
    return Answer(
        {{"success", true},
         {"meta", {{"total", rows.size()}, {"records_per_page", 25}, {"current_page", 1}}},
         {"rows", rows}});
  });
}

}  // namespace testkit
