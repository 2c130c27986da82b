// The fake Binance's REST paths: public market data, signed account and
// order calls, and the listen key of the user-data stream.
#include <algorithm>

#include "testkit/binance/fake.h"
#include "testkit/binance/messages.h"

namespace testkit {

using OJson = binance::Json;
using sim::Decimal;

namespace {

Reply Answer(const OJson& body, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

Reply Fail(int status, int code, std::string_view msg) {
  return Answer(binance::ErrorBody(code, msg), status);
}

Reply Fail(const sim::Reject& reject) { return Fail(reject.status, reject.code, reject.msg); }

Reply Missing(std::string_view name) {
  return Fail(400, -1102,
              "Mandatory parameter '" + std::string(name) +
                  "' was not sent, was empty/null, or malformed.");
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A decimal parameter: nullopt and the error reply when present but not a number.
std::optional<Reply> ReadDecimal(const Form& params, std::string_view name, Decimal& out) {
  if (!params.Has(name)) return std::nullopt;
  auto parsed = Decimal::Parse(params.Get(name));
  if (!parsed.ok() || parsed->IsNegative()) {
    return Fail(400, -1100,
                "Illegal characters found in parameter '" + std::string(name) +
                    "'; legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
  }
  out = *parsed;
  return std::nullopt;
}

int64_t ReadInt(const Form& params, std::string_view name, int64_t fallback) {
  std::string text = params.Get(name);
  if (text.empty()) return fallback;
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

void FakeBinance::Serve(const std::string& method, const std::string& path, bool signed_call,
                        Route route) {
  server_.Handle(method, path, [this, signed_call, route](const Request& request) {
    if (auto reply = Injected(request)) return *reply;
    Form params(request.query);
    if (request.Header("Content-Type").find("x-www-form-urlencoded") != std::string::npos ||
        (request.method != "GET" && request.Header("Content-Type").empty())) {
      params.Append(request.body);
    }
    std::string account;
    if (auto refused = Authenticate(request, params, signed_call, account)) return *refused;
    return route(request, params, account);
  });
}

std::optional<Reply> FakeBinance::Authenticate(const Request& request, const Form& params,
                                               bool signed_call, std::string& account) const {
  std::string key = request.Header("X-MBX-APIKEY");
  if (key.empty()) return Fail(401, -2014, "API-key format invalid.");
  std::string secret;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = secrets_.find(key);
    if (it == secrets_.end()) {
      return Fail(401, -2015, "Invalid API-key, IP, or permissions for action.");
    }
    secret = it->second;
  }
  account = key;
  if (!signed_call) return std::nullopt;
  if (params.Get("timestamp").empty()) return Missing("timestamp");
  if (params.Get("signature").empty()) return Missing("signature");
  std::string expected = HmacSha256Hex(secret, SignedText(request.query, request.body));
  if (!EqualNoCase(expected, params.Get("signature"))) {
    return Fail(400, -1022, "Signature for this request is not valid.");
  }
  return std::nullopt;
}

void FakeBinance::InstallRest() {
  BinancePaths p;
  auto time = [this](const Request&) { return Answer({{"serverTime", clock_->NowMs()}}); };
  server_.Handle("GET", p.time, time);
  server_.Handle("GET", "/api/v3/time", time);

  server_.Handle("GET", p.exchange_info, [this](const Request& request) {
    if (auto reply = Injected(request)) return *reply;
    std::string only = Form(request.query).Get("symbol");
    std::vector<sim::SymbolListing> symbols = engine_.Symbols();
    if (!only.empty()) {
      std::erase_if(symbols, [&](const sim::SymbolListing& s) { return s.symbol != only; });
      if (symbols.empty()) return Fail(400, -1121, "Invalid symbol.");
    }
    return Answer(binance::ExchangeInfo(symbols, clock_->NowMs()));
  });

  server_.Handle("GET", p.klines, [this](const Request& request) {
    if (auto reply = Injected(request)) return *reply;
    Form params(request.query);
    if (params.Get("symbol").empty()) return Missing("symbol");
    if (params.Get("interval").empty()) return Missing("interval");
    auto market = engine_.Snapshot(params.Get("symbol"));
    if (!market) return Fail(400, -1121, "Invalid symbol.");
    auto interval = binance::IntervalMs(params.Get("interval"));
    if (!interval) return Fail(400, -1120, "Invalid interval.");
    int64_t limit = std::clamp<int64_t>(ReadInt(params, "limit", 500), 1, 1000);
    OJson rows = OJson::array();
    for (const sim::Candle& c : sim::Aggregate(market->candles, *interval, limit)) {
      rows.push_back(binance::KLineRow(c, *interval));
    }
    return Answer(rows);
  });

  server_.Handle("GET", p.ticker, [this](const Request& request) {
    if (auto reply = Injected(request)) return *reply;
    std::string only = Form(request.query).Get("symbol");
    if (!only.empty()) {
      auto market = engine_.Snapshot(only);
      if (!market) return Fail(400, -1121, "Invalid symbol.");
      return Answer(binance::BookTickerItem(*market));
    }
    OJson items = OJson::array();
    for (const sim::SymbolListing& listing : engine_.Symbols()) {
      if (auto market = engine_.Snapshot(listing.symbol)) {
        items.push_back(binance::BookTickerItem(*market));
      }
    }
    return Answer(items);
  });

  server_.Handle("GET", p.depth, [this](const Request& request) {
    if (auto reply = Injected(request)) return *reply;
    Form params(request.query);
    if (params.Get("symbol").empty()) return Missing("symbol");
    auto market = engine_.Snapshot(params.Get("symbol"));
    if (!market) return Fail(400, -1121, "Invalid symbol.");
    int64_t limit = std::clamp<int64_t>(ReadInt(params, "limit", 100), 1, 5000);
    return Answer(binance::DepthBook(*market, static_cast<size_t>(limit)));
  });
}

void FakeBinance::InstallAccountRest() {
  BinancePaths p;
  Serve("GET", p.account, true, [this](const Request&, const Form&, const std::string& account) {
    return Answer(binance::AccountInfo(engine_.Balances(account), clock_->NowMs()));
  });

  Serve("POST", p.order, true,
        [this](const Request&, const Form& params, const std::string& account) {
          sim::OrderRequest r;
          r.account = account;
          r.symbol = params.Get("symbol");
          if (r.symbol.empty()) return Missing("symbol");
          std::string side = params.Get("side");
          if (side.empty()) return Missing("side");
          if (side != "BUY" && side != "SELL") return Fail(400, -1117, "Invalid side.");
          r.side = side == "BUY" ? sim::Side::kBuy : sim::Side::kSell;
          r.type = params.Get("type");
          if (r.type.empty()) return Missing("type");
          r.time_in_force = params.Get("timeInForce");
          r.client_id = params.Get("newClientOrderId");
          if (auto bad = ReadDecimal(params, "quantity", r.qty)) return *bad;
          if (auto bad = ReadDecimal(params, "quoteOrderQty", r.quote_qty)) return *bad;
          if (auto bad = ReadDecimal(params, "price", r.price)) return *bad;
          std::string resp_type = params.Get("newOrderRespType");
          if (resp_type.empty()) resp_type = "FULL";
          sim::OrderResult result = engine_.Place(r);
          if (result.error) return Fail(*result.error);
          OJson body = binance::NewOrderResult(result.order, resp_type == "ACK");
          if (resp_type == "FULL") {
            OJson fills = OJson::array();
            for (const sim::Level& fill : result.order.fills) {
              fills.push_back({{"price", binance::Fixed(fill.price)},
                               {"qty", binance::Fixed(fill.qty)},
                               {"commission", binance::Fixed(Decimal())},
                               {"commissionAsset", "BNB"}});
            }
            body["fills"] = fills;
          }
          return Answer(body);
        });

  auto order_ref = [](const Form& params, int64_t& id, std::string& client_id) {
    id = ReadInt(params, "orderId", 0);
    client_id = params.Get("origClientOrderId");
    return id != 0 || !client_id.empty();
  };
  const char* kNoRef =
      "Param 'origClientOrderId' or 'orderId' must be sent, but both were empty/null!";

  Serve("DELETE", p.order, true,
        [this, order_ref, kNoRef](const Request&, const Form& params, const std::string& account) {
          if (params.Get("symbol").empty()) return Missing("symbol");
          int64_t id;
          std::string client_id;
          if (!order_ref(params, id, client_id)) return Fail(400, -1102, kNoRef);
          sim::OrderResult result = engine_.Cancel(account, params.Get("symbol"), id, client_id);
          if (result.error) return Fail(*result.error);
          std::string cancel_id = params.Get("newClientOrderId");
          if (cancel_id.empty()) cancel_id = "cancel" + std::to_string(result.order.id);
          return Answer(binance::CancelResult(result.order, cancel_id));
        });

  Serve("GET", p.order, true,
        [this, order_ref, kNoRef](const Request&, const Form& params, const std::string& account) {
          if (params.Get("symbol").empty()) return Missing("symbol");
          int64_t id;
          std::string client_id;
          if (!order_ref(params, id, client_id)) return Fail(400, -1102, kNoRef);
          sim::OrderResult result = engine_.Query(account, params.Get("symbol"), id, client_id);
          if (result.error) return Fail(*result.error);
          return Answer(binance::OrderItem(result.order));
        });

  auto list = [](const std::vector<sim::Order>& orders) {
    OJson out = OJson::array();
    for (const sim::Order& o : orders) out.push_back(binance::OrderItem(o));
    return Answer(out);
  };
  Serve("GET", p.open_orders, true,
        [this, list](const Request&, const Form& params, const std::string& account) {
          std::string symbol = params.Get("symbol");
          if (!symbol.empty() && !engine_.Snapshot(symbol))
            return Fail(400, -1121, "Invalid symbol.");
          return list(engine_.OpenOrders(account, symbol));
        });
  Serve("GET", p.all_orders, true,
        [this, list](const Request&, const Form& params, const std::string& account) {
          std::string symbol = params.Get("symbol");
          if (symbol.empty()) return Missing("symbol");
          if (!engine_.Snapshot(symbol)) return Fail(400, -1121, "Invalid symbol.");
          return list(engine_.AllOrders(account, symbol));
        });

  Serve("POST", p.withdraw, true,
        [this](const Request&, const Form& params, const std::string& account) {
          if (params.Get("coin").empty()) return Missing("coin");
          if (params.Get("address").empty()) return Missing("address");
          Decimal amount;
          if (auto bad = ReadDecimal(params, "amount", amount)) return *bad;
          if (!amount.IsPositive()) return Missing("amount");
          if (!engine_.Withdraw(account, params.Get("coin"), amount)) {
            return Fail(400, -4026, "User has insufficient balance");
          }
          return Answer({{"id", "withdraw" + std::to_string(clock_->NowMs())}});
        });

  Serve("POST", p.listen_key, false,
        [this](const Request&, const Form&, const std::string& account) {
          std::string key;
          {
            std::lock_guard<std::mutex> lock(lock_);
            auto it = listen_keys_.find(account);
            if (it != listen_keys_.end()) key = it->second;
          }
          if (key.empty()) {
            key = NewListenKey();
            server_.Ws("/ws/" + key);  // the stream must exist before the client dials it
            std::lock_guard<std::mutex> lock(lock_);
            listen_keys_[account] = key;
          }
          return Answer({{"listenKey", key}});
        });
  auto known_key = [this](const Form& params, const std::string& account) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = listen_keys_.find(account);
    return it != listen_keys_.end() && it->second == params.Get("listenKey");
  };
  Serve("PUT", p.listen_key, false,
        [known_key](const Request&, const Form& params, const std::string& account) {
          if (params.Get("listenKey").empty()) return Missing("listenKey");
          if (!known_key(params, account))
            return Fail(400, -1125, "This listenKey does not exist.");
          return Answer(OJson::object());
        });
  Serve("DELETE", p.listen_key, false,
        [this, known_key](const Request&, const Form& params, const std::string& account) {
          if (params.Get("listenKey").empty()) return Missing("listenKey");
          if (!known_key(params, account))
            return Fail(400, -1125, "This listenKey does not exist.");
          {
            std::lock_guard<std::mutex> lock(lock_);
            listen_keys_.erase(account);
          }
          WsEndpoint& stream = server_.Ws("/ws/" + params.Get("listenKey"));
          stream.OnConnect([](WsPeer& peer) { peer.Close(); });
          stream.Close();
          return Answer(OJson::object());
        });
}

}  // namespace testkit
