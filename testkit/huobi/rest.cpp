// The fake Huobi's REST paths: the signature check, public data, and the
// spot or contract account and trading paths.
#include <cstdio>
#include <ctime>

#include "exchange/codec/form.h"
#include "exchange/codec/hmac.h"
#include "testkit/huobi/fake.h"

namespace testkit {

using OJson = nlohmann::ordered_json;
using sim::Decimal;

int64_t HuobiPeriodMs(const std::string& period);

namespace {

constexpr int64_t kWindowMs = 5 * 60 * 1000;

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2017-05-11T15:19:30" as Unix milliseconds.
std::optional<int64_t> ParseStamp(const std::string& text) {
  int y, mo, d, h, mi, s;
  if (text.size() != 19 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

OJson Num(const Decimal& d) {
  OJson number = OJson::parse(d.String());
  // A double that would print in exponent form goes as its exact text.
  if (number.dump().find_first_of("eE") != std::string::npos) return d.String();
  return number;
}

Reply Ok(const OJson& data) {
  Reply reply;
  reply.body = OJson{{"status", "ok"}, {"data", data}}.dump();
  return reply;
}

Reply SwapOk(const OJson& data, int64_t ts) {
  Reply reply;
  reply.body = OJson{{"status", "ok"}, {"data", data}, {"ts", ts}}.dump();
  return reply;
}

std::string Str(const OJson& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// An integer member, sent as a number or a text of digits.
std::optional<int64_t> IntMember(const OJson& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoll(text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FakeHuobi::CheckSignature(
    const std::string& method, const std::string& host, const std::string& path,
    std::vector<std::pair<std::string, std::string>> params, const std::string& key_name,
    const std::string& version, const std::string& time_name, std::string& account) const {
  std::string key, signature, stamp, sig_method, sig_version;
  exchange::Form signed_params;
  for (auto& [name, value] : params) {
    if (name == "Signature" || name == "signature") {
      signature = value;
      continue;
    }
    if (name == key_name) key = value;
    if (name == time_name) stamp = value;
    if (Lower(name) == "signaturemethod") sig_method = value;
    if (Lower(name) == "signatureversion") sig_version = value;
    signed_params[name] = value;
  }
  if (key.empty() || !venue_.Secret(key)) return "Incorrect Access key [Access key错误]";
  if (sig_method != "HmacSHA256") return "Signature method is invalid";
  if (sig_version != version) return "Signature version is invalid";
  auto ms = ParseStamp(stamp);
  if (!ms || std::llabs(WallMs() - *ms) > kWindowMs) return "Invalid timestamp [时间戳错误]";
  std::string text = method + "\n" + Lower(host) + "\n" + path + "\n" +
                     exchange::EncodeForm(signed_params);
  if (signature.empty() || exchange::HmacSha256Base64(*venue_.Secret(key), text) != signature) {
    return "Verification failure [校验失败]";
  }
  account = key;
  return std::nullopt;
}

std::optional<Reply> FakeHuobi::Authenticate(const Request& request, const Form& params,
                                             std::string& account) const {
  auto refused = CheckSignature(request.method, request.Header("Host"), request.path,
                                params.pairs(), "AccessKeyId", "2", "Timestamp", account);
  if (!refused) return std::nullopt;
  return Refusal(200, "api-signature-not-valid", 403, "Signature not valid: " + *refused);
}

void FakeHuobi::Private(const std::string& method, const std::string& path, Venue::Route route) {
  venue_.Serve(
      method, path,
      [this](const Request& request, const Form& params, std::string& account) {
        return Authenticate(request, params, account);
      },
      std::move(route));
}

void FakeHuobi::InstallSpotRest() {
  venue_.Serve("GET", "/v1/common/timestamp",
               [this](const Request&, const Form&) { return Ok(venue_.NowMs()); });
  venue_.Serve("GET", "/v1/common/symbols", [this](const Request&, const Form&) {
    OJson data = OJson::array();
    for (const sim::SymbolListing& l : engine().Symbols()) {
      data.push_back({{"base-currency", Lower(l.base)},
                      {"quote-currency", Lower(l.quote)},
                      {"price-precision", exchange::DecimalPrecision(l.tick_size.String())},
                      {"amount-precision", exchange::DecimalPrecision(l.step_size.String())},
                      {"symbol-partition", "main"},
                      {"symbol", l.symbol},
                      {"state", "online"},
                      {"value-precision", 8},
                      {"min-order-amt", Num(l.min_qty)},
                      {"max-order-amt", Num(l.max_qty)},
                      {"min-order-value", 5},
                      {"limit-order-min-order-amt", Num(l.min_qty)},
                      {"limit-order-max-order-amt", Num(l.max_qty)},
                      {"sell-market-min-order-amt", Num(l.min_qty)},
                      {"sell-market-max-order-amt", Num(l.max_qty)},
                      {"buy-market-max-order-value", 1000000},
                      {"leverage-ratio", 5},
                      {"api-trading", "enabled"}});
    }
    return Ok(data);
  });
  venue_.Serve("GET", "/market/tickers", [this](const Request&, const Form&) {
    OJson data = OJson::array();
    for (const sim::SymbolListing& l : engine().Symbols()) {
      auto m = engine().Snapshot(l.symbol);
      if (!m) continue;
      sim::Level bid = m->bids.empty() ? sim::Level{} : m->bids.front();
      sim::Level ask = m->asks.empty() ? sim::Level{} : m->asks.front();
      data.push_back({{"symbol", l.symbol},        {"open", Num(m->open)},
                      {"high", Num(m->high)},      {"low", Num(m->low)},
                      {"close", Num(m->last)},     {"amount", Num(m->volume)},
                      {"vol", Num(m->quote_volume)}, {"count", 0},
                      {"bid", Num(bid.price)},     {"bidSize", Num(bid.qty)},
                      {"ask", Num(ask.price)},     {"askSize", Num(ask.qty)}});
    }
    Reply reply;
    reply.body = OJson{{"status", "ok"}, {"ts", venue_.NowMs()}, {"data", data}}.dump();
    return reply;
  });
  venue_.Serve("GET", "/market/history/kline", [this](const Request&, const Form& params) {
    auto m = engine().Snapshot(params.Get("symbol"));
    int64_t ms = HuobiPeriodMs(params.Get("period"));
    if (!m) return SpotError(200, "invalid-parameter", "invalid symbol");
    if (ms == 0) return SpotError(200, "invalid-parameter", "invalid period");
    size_t size = params.Get("size").empty() ? 150 : std::stoul(params.Get("size"));
    auto candles = sim::Aggregate(m->candles, ms, size);
    OJson data = OJson::array();
    for (auto it = candles.rbegin(); it != candles.rend(); ++it) {  // newest first
      data.push_back({{"id", it->open_time / 1000}, {"open", Num(it->open)},
                      {"close", Num(it->close)},    {"low", Num(it->low)},
                      {"high", Num(it->high)},      {"amount", Num(it->volume)},
                      {"vol", Num(it->quote_volume)}, {"count", it->trades}});
    }
    Reply reply;
    reply.body = OJson{{"ch", "market." + m->listing.symbol + ".kline." + params.Get("period")},
                       {"status", "ok"},
                       {"ts", venue_.NowMs()},
                       {"data", data}}
                     .dump();
    return reply;
  });

  Private("GET", "/v1/account/accounts",
          [this](const Request&, const Form&, const std::string& account) {
            return Ok(OJson::array({{{"id", AccountId(account)},
                                     {"type", "spot"},
                                     {"subtype", ""},
                                     {"state", "working"}}}));
          });
  Private("GET", "/v1/account/accounts/*",
          [this](const Request& request, const Form&, const std::string& account) {
            std::string id = std::to_string(AccountId(account));
            if (request.path != "/v1/account/accounts/" + id + "/balance") {
              return SpotError(200, "account-get-balance-account-inexistent-error",
                               "invalid account_id");
            }
            OJson list = OJson::array();
            for (const auto& [asset, b] : engine().Balances(account)) {
              list.push_back({{"currency", Lower(asset)}, {"type", "trade"}, {"balance", b.free.String()}});
              list.push_back(
                  {{"currency", Lower(asset)}, {"type", "frozen"}, {"balance", b.locked.String()}});
            }
            return Ok({{"id", AccountId(account)}, {"type", "spot"}, {"state", "working"},
                       {"list", list}});
          });
  Private("POST", "/v1/order/orders/place",
          [this](const Request& request, const Form&, const std::string& account) {
            OJson body = OJson::parse(request.body, nullptr, false);
            if (body.is_discarded() || !body.is_object()) {
              return SpotError(200, "invalid-parameter", "invalid request body");
            }
            if (Str(body, "account-id") != std::to_string(AccountId(account))) {
              return SpotError(200, "account-frozen-account-inexistent-error",
                               "account for id `" + Str(body, "account-id") + "` does not exist");
            }
            std::string symbol = Str(body, "symbol");
            if (!engine().Snapshot(symbol)) return SpotError(200, "base-symbol-error", "The symbol is invalid");
            std::string type = Str(body, "type");
            sim::OrderRequest order;
            order.account = account;
            order.symbol = symbol;
            order.client_id = Str(body, "client-order-id");
            order.side = type.starts_with("buy-") ? sim::Side::kBuy : sim::Side::kSell;
            std::string kind = type.substr(type.find('-') + 1);
            auto amount = Decimal::Parse(Str(body, "amount"));
            if (!amount.ok() || !amount->IsPositive()) {
              return SpotError(200, "order-value-min-error", "invalid amount");
            }
            if (kind == "market") {
              order.type = "MARKET";
              if (order.side == sim::Side::kBuy) {
                order.quote_qty = *amount;
              } else {
                order.qty = *amount;
              }
            } else if (kind == "limit" || kind == "ioc" || kind == "limit-fok" ||
                       kind == "limit-maker") {
              order.type = "LIMIT";
              order.time_in_force = kind == "ioc" ? "IOC" : kind == "limit-fok" ? "FOK" : "GTC";
              auto price = Decimal::Parse(Str(body, "price"));
              if (!price.ok()) return SpotError(200, "order-limitorder-price-error", "invalid price");
              order.price = *price;
              order.qty = *amount;
            } else {
              return SpotError(200, "order-type-invalid", "invalid order type " + type);
            }
            {
              std::lock_guard<std::mutex> lock(lock_);
              spot_types_[-1] = type;
            }
            sim::OrderResult placed = engine().Place(order);
            {
              std::lock_guard<std::mutex> lock(lock_);
              spot_types_.erase(-1);
              if (!placed.error) spot_types_[placed.order.id] = type;
            }
            if (placed.error) {
              return SpotError(200, "account-frozen-balance-insufficient-error", placed.error->msg);
            }
            return Ok(std::to_string(placed.order.id));
          });
  Private("POST", "/v1/order/orders/batchCancelOpenOrders",
          [this](const Request& request, const Form&, const std::string& account) {
            OJson body = OJson::parse(request.body, nullptr, false);
            if (body.is_discarded() || Str(body, "account-id") != std::to_string(AccountId(account))) {
              return SpotError(200, "account-frozen-account-inexistent-error", "invalid account-id");
            }
            int done = 0;
            for (const sim::Order& o : engine().OpenOrders(account, "")) {
              if (engine().Cancel(account, o.symbol, o.id, "").error) continue;
              ++done;
            }
            return Ok({{"success-count", done}, {"failed-count", 0}, {"next-id", -1}});
          });
  Private("POST", "/v1/order/orders/*",
          [this](const Request& request, const Form&, const std::string& account) {
            const std::string prefix = "/v1/order/orders/";
            const std::string suffix = "/submitcancel";
            std::string rest = request.path.substr(prefix.size());
            if (!rest.ends_with(suffix)) return SpotError(404, "invalid-parameter", "invalid path");
            auto id = EngineOrderId(rest.substr(0, rest.size() - suffix.size()));
            auto found = id ? engine().Find(*id) : std::nullopt;
            if (!found || found->account != account) {
              return SpotError(200, "base-record-invalid", "record invalid");
            }
            if (!found->Working()) {
              return SpotError(200, "order-orderstate-error", "Incorrect order state");
            }
            engine().Cancel(account, found->symbol, found->id, "");
            return Ok(std::to_string(found->id));
          });
  Private("GET", "/v1/order/orders/*",
          [this](const Request& request, const Form&, const std::string& account) {
            auto id = EngineOrderId(request.path.substr(std::string("/v1/order/orders/").size()));
            auto found = id ? engine().Find(*id) : std::nullopt;
            if (!found || found->account != account) {
              return SpotError(200, "base-record-invalid", "record invalid");
            }
            return Ok(SpotOrder(*found));
          });
  // An order by the client order id it was placed with, of any market.
  Private("GET", "/v1/order/orders/getClientOrder",
          [this](const Request&, const Form& params, const std::string& account) {
            std::string client = params.Get("clientOrderId");
            if (client.empty()) {
              return SpotError(200, "invalid-parameter", "clientOrderId is required");
            }
            for (const sim::SymbolListing& l : engine().Symbols()) {
              sim::OrderResult found = engine().Query(account, l.symbol, 0, client);
              if (!found.error) return Ok(SpotOrder(found.order));
            }
            return SpotError(200, "base-record-invalid", "record invalid");
          });
  Private("GET", "/v1/order/openOrders",
          [this](const Request&, const Form& params, const std::string& account) {
            std::string symbol = params.Get("symbol");
            if (!symbol.empty() && !engine().Snapshot(symbol)) {
              return SpotError(200, "base-symbol-error", "The symbol is invalid");
            }
            size_t size = params.Get("size").empty() ? 100 : std::stoul(params.Get("size"));
            if (size == 0 || size > 500) {
              return SpotError(200, "invalid-parameter", "size should be in [1,500]");
            }
            OJson data = OJson::array();
            auto open = engine().OpenOrders(account, symbol);
            for (auto it = open.rbegin(); it != open.rend() && data.size() < size; ++it) {
              data.push_back(SpotOrder(*it));
            }
            return Ok(data);
          });
  Private("GET", "/v1/order/orders",
          [this](const Request&, const Form& params, const std::string& account) {
            std::string symbol = params.Get("symbol");
            if (!engine().Snapshot(symbol)) return SpotError(200, "base-symbol-error", "The symbol is invalid");
            std::string states = params.Get("states");
            if (states.empty()) return SpotError(200, "invalid-parameter", "states is required");
            size_t size = params.Get("size").empty() ? 100 : std::stoul(params.Get("size"));
            OJson data = OJson::array();
            auto all = engine().AllOrders(account, symbol);
            for (auto it = all.rbegin(); it != all.rend() && data.size() < size; ++it) {
              OJson o = SpotOrder(*it);
              if (("," + states + ",").find("," + o["state"].get<std::string>() + ",") ==
                  std::string::npos) {
                continue;
              }
              data.push_back(o);
            }
            return Ok(data);
          });
}

void FakeHuobi::InstallSwapRest() {
  const bool linear = kind_ == HuobiMarket::kUsdtSwap;
  const std::string api = linear ? "/linear-swap-api/v1/" : "/swap-api/v1/";
  const std::string ex = linear ? "/linear-swap-ex/market/" : "/swap-ex/market/";
  const std::string cross = linear ? "swap_cross_" : "swap_";
  venue_.Serve("GET", "/api/v1/timestamp", [this](const Request&, const Form&) {
    Reply reply;
    reply.body = OJson{{"status", "ok"}, {"ts", venue_.NowMs()}}.dump();
    return reply;
  });
  venue_.Serve("GET", api + "swap_contract_info", [this](const Request&, const Form&) {
    OJson data = OJson::array();
    for (const sim::SymbolListing& l : engine().Symbols()) {
      data.push_back({{"symbol", l.base},
                      {"contract_code", l.symbol},
                      {"contract_size", Num(l.contract_size)},
                      {"price_tick", Num(l.tick_size)},
                      {"delivery_time", ""},
                      {"create_date", "20201021"},
                      {"contract_status", 1},
                      {"settlement_date", "1603699200000"},
                      {"support_margin_mode", kind_ == HuobiMarket::kUsdtSwap ? "all" : "isolated"}});
    }
    return SwapOk(data, venue_.NowMs());
  });
  venue_.Serve("GET", ex + "detail/batch_merged", [this](const Request&, const Form&) {
    OJson ticks = OJson::array();
    const int64_t ts = venue_.NowMs();
    for (const sim::SymbolListing& l : engine().Symbols()) {
      auto m = engine().Snapshot(l.symbol);
      if (!m) continue;
      sim::Level bid = m->bids.empty() ? sim::Level{} : m->bids.front();
      sim::Level ask = m->asks.empty() ? sim::Level{} : m->asks.front();
      ticks.push_back({{"id", ts / 1000},
                       {"ts", ts},
                       {"ask", {Num(ask.price), Num(ask.qty)}},
                       {"bid", {Num(bid.price), Num(bid.qty)}},
                       {"contract_code", l.symbol},
                       {"open", Num(m->open)},
                       {"close", Num(m->last)},
                       {"low", Num(m->low)},
                       {"high", Num(m->high)},
                       {"amount", Num(m->volume)},
                       {"count", 0},
                       {"vol", Num(m->volume)},
                       {"trade_turnover", Num(m->quote_volume)}});
    }
    Reply reply;
    reply.body = OJson{{"status", "ok"}, {"ticks", ticks}, {"ts", ts}}.dump();
    return reply;
  });
  venue_.Serve("GET", ex + "history/kline", [this](const Request&, const Form& params) {
    auto m = engine().Snapshot(params.Get("contract_code"));
    int64_t ms = HuobiPeriodMs(params.Get("period"));
    if (!m) return SwapError(200, 1014, "This contract doesnt exist.");
    if (ms == 0) return SwapError(200, 1030, "Input error: period");
    size_t size = params.Get("size").empty() ? 150 : std::stoul(params.Get("size"));
    auto candles = sim::Aggregate(m->candles, ms, size);
    OJson data = OJson::array();
    for (const sim::Candle& c : candles) {  // oldest first
      data.push_back({{"id", c.open_time / 1000}, {"open", Num(c.open)},
                      {"close", Num(c.close)},    {"low", Num(c.low)},
                      {"high", Num(c.high)},      {"amount", Num(c.volume)},
                      {"vol", Num(c.volume)},     {"trade_turnover", Num(c.quote_volume)},
                      {"count", c.trades}});
    }
    Reply reply;
    reply.body = OJson{{"ch", "market." + m->listing.symbol + ".kline." + params.Get("period")},
                       {"data", data},
                       {"status", "ok"},
                       {"ts", venue_.NowMs()}}
                     .dump();
    return reply;
  });

  auto json_body = [](const Request& request) {
    OJson body = OJson::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
    return body.is_object() ? body : OJson();
  };
  auto contract = [this](const OJson& body) -> std::optional<std::string> {
    std::string code = Str(body, "contract_code");
    if (code.empty() || !engine().Snapshot(code)) return std::nullopt;
    return code;
  };
  Private("POST", api + (linear ? "swap_cross_account_info" : "swap_account_info"),
          [this](const Request&, const Form&, const std::string& account) {
            OJson data = OJson::array();
            auto positions = engine().Positions(account);
            for (const auto& [asset, b] : engine().Balances(account)) {
              Decimal upl;
              for (const sim::Position& p : positions) {
                if (p.margin_asset == asset) upl += p.unrealized_profit;
              }
              data.push_back(SwapAccount(asset, b, upl));
            }
            return SwapOk(data, venue_.NowMs());
          });
  Private("POST", api + (linear ? "swap_cross_position_info" : "swap_position_info"),
          [this](const Request&, const Form&, const std::string& account) {
            OJson data = OJson::array();
            for (const sim::Position& p : engine().Positions(account)) {
              if (!p.amount.IsZero()) data.push_back(SwapPosition(p));
            }
            return SwapOk(data, venue_.NowMs());
          });
  Private("POST", api + cross + "order",
          [this, json_body, contract](const Request& request, const Form&,
                                      const std::string& account) {
            OJson body = json_body(request);
            if (body.is_null()) return SwapError(200, 1030, "Input error: body");
            auto code = contract(body);
            if (!code) return SwapError(200, 1014, "This contract doesnt exist.");
            auto volume = IntMember(body, "volume");
            auto lever = IntMember(body, "lever_rate");
            std::string direction = Str(body, "direction"), offset = Str(body, "offset");
            std::string price_type = Str(body, "order_price_type");
            if (!volume || *volume <= 0) return SwapError(200, 1030, "Input error: volume");
            if (!lever || *lever <= 0) return SwapError(200, 1030, "Input error: lever_rate");
            if (direction != "buy" && direction != "sell") {
              return SwapError(200, 1030, "Input error: direction");
            }
            if (offset != "open" && offset != "close") return SwapError(200, 1030, "Input error: offset");
            std::optional<int64_t> client;
            if (body.contains("client_order_id")) {
              client = IntMember(body, "client_order_id");
              if (!client || *client <= 0) return SwapError(200, 1030, "Input error: client_order_id");
            }
            sim::OrderRequest order;
            order.account = account;
            order.symbol = *code;
            order.side = direction == "buy" ? sim::Side::kBuy : sim::Side::kSell;
            order.qty = Decimal(*volume);
            if (client) order.client_id = std::to_string(*client);
            if (price_type == "opponent") {
              order.type = "MARKET";
            } else if (price_type == "limit" || price_type == "post_only" || price_type == "ioc" ||
                       price_type == "fok") {
              order.type = "LIMIT";
              order.time_in_force = price_type == "ioc" ? "IOC" : price_type == "fok" ? "FOK" : "GTC";
              auto price = Decimal::Parse(Str(body, "price"));
              if (!price.ok()) {
                if (!body.contains("price") || !body["price"].is_number()) {
                  return SwapError(200, 1030, "Input error: price");
                }
                price = Decimal::Parse(body["price"].dump());
              }
              order.price = *price;
            } else {
              return SwapError(200, 1030, "Input error: order_price_type");
            }
            if (auto reject = engine().SetLeverage(account, *code, static_cast<int>(*lever))) {
              return SwapError(200, 1045, reject->msg);
            }
            {
              std::lock_guard<std::mutex> lock(lock_);
              swap_extra_[-1] = {price_type, offset, static_cast<int>(*lever)};
            }
            sim::OrderResult placed = engine().Place(order);
            {
              std::lock_guard<std::mutex> lock(lock_);
              SwapExtra extra = swap_extra_[-1];
              swap_extra_.erase(-1);
              if (!placed.error) swap_extra_[placed.order.id] = extra;
            }
            if (placed.error) return SwapError(200, 1047, placed.error->msg);
            OJson data = {{"order_id", placed.order.id},
                          {"order_id_str", std::to_string(placed.order.id)}};
            if (client) data["client_order_id"] = *client;
            return SwapOk(data, venue_.NowMs());
          });
  Private("POST", api + cross + "cancel",
          [this, json_body, contract](const Request& request, const Form&,
                                      const std::string& account) {
            OJson body = json_body(request);
            auto code = contract(body);
            if (!code) return SwapError(200, 1014, "This contract doesnt exist.");
            std::string ids = Str(body, "order_id");
            if (ids.empty()) return SwapError(200, 1030, "Input error: order_id");
            auto id = EngineOrderId(ids);
            auto found = id ? engine().Query(account, *code, *id, "") : sim::OrderResult{};
            OJson errors = OJson::array();
            std::string successes;
            if (!id || found.error) {
              errors.push_back({{"order_id", ids}, {"err_code", 1061}, {"err_msg", "This order doesnt exist."}});
            } else if (!found.order.Working()) {
              errors.push_back({{"order_id", ids}, {"err_code", 1071}, {"err_msg", "Repeated withdraw."}});
            } else {
              engine().Cancel(account, *code, *id, "");
              successes = ids;
            }
            return SwapOk({{"errors", errors}, {"successes", successes}}, venue_.NowMs());
          });
  Private("POST", api + cross + "cancelall",
          [this](const Request&, const Form&, const std::string& account) {
            std::string successes;
            for (const sim::Order& o : engine().OpenOrders(account, "")) {
              if (engine().Cancel(account, o.symbol, o.id, "").error) continue;
              successes += (successes.empty() ? "" : ",") + std::to_string(o.id);
            }
            return SwapOk({{"errors", OJson::array()}, {"successes", successes}}, venue_.NowMs());
          });
  Private("POST", api + cross + "order_info",
          [this, json_body, contract](const Request& request, const Form&,
                                      const std::string& account) {
            OJson body = json_body(request);
            auto code = contract(body);
            if (!code) return SwapError(200, 1014, "This contract doesnt exist.");
            // By order id, else by client order id: a number, sent as one or as its digits.
            sim::OrderResult found;
            if (body.contains("order_id")) {
              auto id = EngineOrderId(Str(body, "order_id"));
              if (!id) return SwapError(200, 1017, "Order doesnt exist.");
              found = engine().Query(account, *code, *id, "");
            } else if (body.contains("client_order_id")) {
              auto client = IntMember(body, "client_order_id");
              if (!client || *client <= 0) {
                return SwapError(200, 1030, "Input error: client_order_id");
              }
              found = engine().Query(account, *code, 0, std::to_string(*client));
            } else {
              return SwapError(200, 1030, "Input error: order_id");
            }
            if (found.error) return SwapError(200, 1017, "Order doesnt exist.");
            return SwapOk(OJson::array({SwapOrder(found.order)}), venue_.NowMs());
          });
  auto list = [this, json_body, contract](bool open) {
    return [this, json_body, contract, open](const Request& request, const Form&,
                                             const std::string& account) {
      OJson body = json_body(request);
      auto code = contract(body);
      if (!code) return SwapError(200, 1014, "This contract doesnt exist.");
      if (!open) {
        for (const char* key : {"trade_type", "type", "status", "create_date"}) {
          if (!body.contains(key)) return SwapError(200, 1030, std::string("Input error: ") + key);
        }
      }
      int64_t size = IntMember(body, "page_size").value_or(20);
      if (size <= 0 || size > 50) size = 20;
      std::vector<sim::Order> orders =
          open ? engine().OpenOrders(account, *code) : engine().AllOrders(account, *code);
      OJson list = OJson::array();
      for (auto it = orders.rbegin(); it != orders.rend() && static_cast<int64_t>(list.size()) < size;
           ++it) {
        if (!open && it->Working()) continue;
        list.push_back(SwapOrder(*it));
      }
      size_t total = list.size();
      return SwapOk({{"orders", list}, {"total_page", 1}, {"current_page", 1}, {"total_size", total}},
                    venue_.NowMs());
    };
  };
  Private("POST", api + cross + "openorders", list(true));
  Private("POST", api + cross + "hisorders", list(false));
}

}  // namespace testkit
