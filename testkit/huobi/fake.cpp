// The fake Huobi's shell: construction, the test's controls, Huobi's record
// shapes, the public stream with its pings, and the pushes of the engine's
// changes.
#include "testkit/huobi/fake.h"

#include <algorithm>

namespace testkit {

using OJson = nlohmann::ordered_json;
using sim::Decimal;

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Huobi writes figures as JSON numbers.
OJson Num(const Decimal& d) {
  OJson number = OJson::parse(d.String());
  // A double that would print in exponent form goes as its exact text.
  if (number.dump().find_first_of("eE") != std::string::npos) return d.String();
  return number;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

int64_t HuobiPeriodMs(const std::string& period) {
  static const std::map<std::string, int64_t> kPeriods = {
      {"1min", 60000},     {"5min", 300000},     {"15min", 900000},
      {"30min", 1800000},  {"60min", 3600000},   {"4hour", 14400000},
      {"1day", 86400000},  {"1week", 604800000}, {"1mon", 2592000000}};
  auto it = kPeriods.find(period);
  return it == kPeriods.end() ? 0 : it->second;
}

Reply FakeHuobi::SpotError(int status, const std::string& code, const std::string& msg) {
  Reply reply;
  reply.status = status;
  reply.body = OJson{{"status", "error"}, {"err-code", code}, {"err-msg", msg}, {"data", nullptr}}
                   .dump();
  return reply;
}

Reply FakeHuobi::SwapError(int status, int code, const std::string& msg) {
  Reply reply;
  reply.status = status;
  reply.body = OJson{{"status", "error"},
                     {"err_code", code},
                     {"err_msg", msg},
                     {"ts", std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()}}
                   .dump();
  return reply;
}

Reply FakeHuobi::Refusal(int status, const std::string& spot_code, int swap_code,
                         const std::string& msg) const {
  return Swap() ? SwapError(status, swap_code, msg) : SpotError(status, spot_code, msg);
}

FakeHuobi::FakeHuobi() : FakeHuobi(Options{}) {}

FakeHuobi::FakeHuobi(Options options)
    : kind_(options.market),
      venue_(options),
      market_(venue_.server().Ws(MarketPath())) {
  if (Swap()) {
    InstallSwapRest();
  } else {
    InstallSpotRest();
  }
  InstallMarketStream();
  InstallPrivateStream();
  bridge_ = std::make_unique<EngineBridge>(venue_.engine(), Pushes());
  if (options.ping_every.count() > 0) {
    pinger_ = std::thread([this, every = options.ping_every] { Pinger(every); });
  }
}

FakeHuobi::~FakeHuobi() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (pinger_.joinable()) pinger_.join();
  // The server goes next: its handlers use the members below it.
  venue_.server().Stop();
}

std::string FakeHuobi::MarketPath() const {
  switch (kind_) {
    case HuobiMarket::kUsdtSwap:
      return "/linear-swap-ws";
    case HuobiMarket::kCoinSwap:
      return "/swap-ws";
    default:
      return "/ws";
  }
}

std::string FakeHuobi::NotifyPath() const {
  switch (kind_) {
    case HuobiMarket::kUsdtSwap:
      return "/linear-swap-notification";
    case HuobiMarket::kCoinSwap:
      return "/swap-notification";
    default:
      return "/ws/v2";
  }
}

std::string FakeHuobi::ExchangeKey() const {
  switch (kind_) {
    case HuobiMarket::kUsdtSwap:
      return "hb-uc";
    case HuobiMarket::kCoinSwap:
      return "hb-bc";
    default:
      return "hb-sp";
  }
}

nlohmann::json FakeHuobi::Endpoints() const {
  return {{ExchangeKey(),
           {{"BaseURL", BaseURL()}, {"MarketWs", MarketWs()}, {"NotifyWs", NotifyWs()}}}};
}

std::string FakeHuobi::AddSymbol(const std::string& base, const std::string& quote,
                                 const Decimal& price, sim::SymbolListing listing) {
  listing.base = base;
  listing.quote = quote;
  if (Swap()) {
    listing.symbol = base + "-" + quote;
    listing.contract = true;
    listing.inverse = kind_ == HuobiMarket::kCoinSwap;
    listing.margin_asset = listing.inverse ? base : quote;
    listing.step_size = Decimal(1);
    listing.min_qty = Decimal(1);
    if (listing.inverse && listing.contract_size == Decimal(1)) listing.contract_size = Decimal(100);
    if (!listing.inverse && listing.contract_size == Decimal(1)) {
      listing.contract_size = Decimal::MustParse("0.001");
    }
  } else {
    listing.symbol = Lower(base + quote);
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    listings_[listing.symbol] = listing;
  }
  engine().AddSymbol(listing, price);
  return listing.symbol;
}

void FakeHuobi::AddAccount(const std::string& api_key, const std::string& secret) {
  venue_.AddAccount(api_key, secret);
  std::lock_guard<std::mutex> lock(lock_);
  if (!account_ids_.contains(api_key)) {
    account_ids_[api_key] = 100009 + static_cast<int64_t>(account_ids_.size());
  }
}

sim::SymbolListing FakeHuobi::Listing(const std::string& symbol) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = listings_.find(symbol);
  return it == listings_.end() ? sim::SymbolListing{} : it->second;
}

int64_t FakeHuobi::AccountId(const std::string& api_key) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = account_ids_.find(api_key);
  return it == account_ids_.end() ? 0 : it->second;
}

void FakeHuobi::FailNext(const std::string& method, const std::string& path, int status,
                         const std::string& code, const std::string& msg, int times) {
  Reply reply = Swap() ? SwapError(status, std::atoi(code.c_str()), msg)
                       : SpotError(status, code, msg);
  venue_.failures().FailNext(method, path, reply, times);
}

void FakeHuobi::AnswerAuth(bool on) {
  std::lock_guard<std::mutex> lock(lock_);
  answer_auth_ = on;
}

bool FakeHuobi::WaitSubscribed(const std::string& topic, std::chrono::milliseconds deadline) const {
  return market_.WaitSubscribed(topic, deadline);
}

bool FakeHuobi::WaitPrivateSubscribed(const std::string& api_key, const std::string& topic,
                                      std::chrono::milliseconds deadline) const {
  return WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(lock_);
        for (const auto& [connection, login] : logins_) {
          if (login.account == api_key && login.topics.contains(topic)) return true;
        }
        return false;
      },
      deadline);
}

void FakeHuobi::PushPrivate(const std::string& api_key, const std::string& frame) {
  std::vector<int> to;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [connection, login] : logins_) {
      if (login.account == api_key) to.push_back(connection);
    }
  }
  for (int connection : to) PrivateStream().PushTo(connection, frame);
}

std::optional<int64_t> FakeHuobi::EngineOrderId(const std::string& order_id) const {
  try {
    size_t used = 0;
    int64_t id = std::stoll(order_id, &used);
    if (used != order_id.size()) return std::nullopt;
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// --- pings ---

int64_t FakeHuobi::PingMarket() {
  int64_t ping = 0;
  std::vector<int> to;
  {
    std::lock_guard<std::mutex> lock(lock_);
    ping = 1700000000000 + next_ping_++;
    for (const auto& [connection, streams] : market_.WithPrefix("")) {
      (void)streams;
      to.push_back(connection);
    }
    for (int connection = 1; connection <= market_.stream().Accepted(); ++connection) {
      to.push_back(connection);
    }
    std::sort(to.begin(), to.end());
    to.erase(std::unique(to.begin(), to.end()), to.end());
    for (int connection : to) {
      std::set<int64_t>& waiting = pings_[connection];
      if (waiting.size() >= 2) dead_.insert(connection);
      waiting.insert(ping);
    }
  }
  for (int connection : to) market_.stream().PushTo(connection, OJson{{"ping", ping}}.dump());
  return ping;
}

bool FakeHuobi::WaitPong(int64_t ping, std::chrono::milliseconds deadline) const {
  return WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(lock_);
        return pongs_.contains(ping);
      },
      deadline);
}

void FakeHuobi::Pinger(std::chrono::milliseconds every) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(lock_);
      if (wake_.wait_for(lock, every, [this] { return stop_; })) return;
    }
    PingMarket();
  }
}

// --- shapes ---

std::string FakeHuobi::SpotType(const sim::Order& o) const {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (auto it = spot_types_.find(o.id); it != spot_types_.end()) return it->second;
    if (auto it = spot_types_.find(-1); it != spot_types_.end()) return it->second;
  }
  std::string side = o.side == sim::Side::kBuy ? "buy" : "sell";
  return side + (o.type == "MARKET" ? "-market" : "-limit");
}

OJson FakeHuobi::SpotOrder(const sim::Order& o) const {
  std::string state = "submitted";
  if (o.status == "PARTIALLY_FILLED") state = "partial-filled";
  if (o.status == "FILLED") state = "filled";
  if (o.status == "CANCELED" || o.status == "EXPIRED") {
    state = o.executed_qty.IsPositive() ? "partial-canceled" : "canceled";
  }
  bool done = !o.Working();
  return {{"id", o.id},
          {"symbol", o.symbol},
          {"account-id", AccountId(o.account)},
          {"client-order-id", o.client_id},
          {"amount", (o.quote_order_qty.IsPositive() ? o.quote_order_qty : o.orig_qty).String()},
          {"market-amount", "0"},
          {"price", o.type == "MARKET" ? "0.0" : o.price.String()},
          {"created-at", o.time},
          {"type", SpotType(o)},
          {"field-amount", o.executed_qty.String()},
          {"field-cash-amount", o.cum_quote_qty.String()},
          {"field-fees", "0"},
          {"finished-at", done ? o.update_time : 0},
          {"source", "spot-api"},
          {"state", state},
          {"canceled-at", o.status == "CANCELED" ? o.update_time : 0}};
}

OJson FakeHuobi::SwapOrder(const sim::Order& o) const {
  SwapExtra extra;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (auto it = swap_extra_.find(o.id); it != swap_extra_.end()) {
      extra = it->second;
    } else if (auto pending = swap_extra_.find(-1); pending != swap_extra_.end()) {
      extra = pending->second;
    }
  }
  if (extra.price_type.empty()) extra.price_type = o.type == "MARKET" ? "opponent" : "limit";
  if (extra.offset.empty()) extra.offset = "open";
  int status = 3;
  if (o.status == "PARTIALLY_FILLED") status = 4;
  if (o.status == "FILLED") status = 6;
  if (o.status == "CANCELED" || o.status == "EXPIRED") status = o.executed_qty.IsPositive() ? 5 : 7;
  sim::SymbolListing listing = Listing(o.symbol);
  const std::string& margin = listing.margin_asset;
  OJson client = nullptr;
  if (!o.client_id.empty() &&
      std::all_of(o.client_id.begin(), o.client_id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    client = std::stoll(o.client_id);
  }
  return {{"symbol", listing.base},
          {"contract_code", o.symbol},
          {"volume", Num(o.orig_qty)},
          {"price", Num(o.price)},
          {"order_price_type", extra.price_type},
          {"order_type", 1},
          {"direction", o.side == sim::Side::kBuy ? "buy" : "sell"},
          {"offset", extra.offset},
          {"lever_rate", extra.lever},
          {"order_id", o.id},
          {"order_id_str", std::to_string(o.id)},
          {"client_order_id", client},
          {"created_at", o.time},
          {"trade_volume", Num(o.executed_qty)},
          {"trade_turnover", Num(o.cum_quote_qty)},
          {"fee", 0},
          {"trade_avg_price", o.avg_price.IsZero() ? OJson(nullptr) : Num(o.avg_price)},
          {"margin_frozen", Num(o.margin)},
          {"profit", 0},
          {"status", status},
          {"order_source", "api"},
          {"fee_asset", margin},
          {"liquidation_type", "0"},
          {"canceled_at", o.status == "CANCELED" ? o.update_time : 0},
          {"margin_asset", margin},
          {"margin_mode", kind_ == HuobiMarket::kUsdtSwap ? "cross" : "isolated"},
          {"margin_account", kind_ == HuobiMarket::kUsdtSwap ? margin : o.symbol},
          {"is_tpsl", 0},
          {"real_profit", Num(o.realized_profit)}};
}

OJson FakeHuobi::SwapAccount(const std::string& asset, const sim::Balance& b,
                             const Decimal& upl) const {
  Decimal total = b.free + b.locked + upl;
  if (kind_ == HuobiMarket::kUsdtSwap) {
    return {{"margin_mode", "cross"},          {"margin_account", asset},
            {"margin_asset", asset},           {"margin_balance", Num(total)},
            {"margin_static", Num(b.free + b.locked)},
            {"margin_position", Num(b.locked)}, {"margin_frozen", Num(b.locked)},
            {"profit_real", 0},                {"profit_unreal", Num(upl)},
            {"withdraw_available", Num(b.free)}, {"risk_rate", nullptr},
            {"contract_detail", OJson::array()}};
  }
  return {{"symbol", asset},
          {"margin_balance", Num(total)},
          {"margin_position", Num(b.locked)},
          {"margin_frozen", Num(b.locked)},
          {"margin_available", Num(b.free)},
          {"profit_real", 0},
          {"profit_unreal", Num(upl)},
          {"risk_rate", nullptr},
          {"withdraw_available", Num(b.free)},
          {"liquidation_price", nullptr},
          {"lever_rate", 20},
          {"adjust_factor", 0.04},
          {"margin_static", Num(b.free + b.locked)},
          {"contract_code", asset + "-USD"},
          {"margin_asset", asset},
          {"margin_mode", "isolated"},
          {"margin_account", asset + "-USD"}};
}

OJson FakeHuobi::SwapPosition(const sim::Position& p) const {
  return {{"symbol", Listing(p.symbol).base},
          {"contract_code", p.symbol},
          {"volume", Num(p.amount.Abs())},
          {"available", Num(p.amount.Abs())},
          {"frozen", 0},
          {"cost_open", Num(p.entry_price)},
          {"cost_hold", Num(p.entry_price)},
          {"profit_unreal", Num(p.unrealized_profit)},
          {"profit_rate", 0},
          {"lever_rate", p.leverage},
          {"position_margin", Num(p.initial_margin)},
          {"direction", p.amount.Sign() < 0 ? "sell" : "buy"},
          {"profit", Num(p.unrealized_profit)},
          {"last_price", Num(p.mark_price)},
          {"margin_asset", p.margin_asset},
          {"margin_mode", kind_ == HuobiMarket::kUsdtSwap ? "cross" : "isolated"},
          {"margin_account", kind_ == HuobiMarket::kUsdtSwap ? p.margin_asset : p.symbol}};
}

// --- the public stream ---

void FakeHuobi::InstallMarketStream() {
  market_.stream().CompressFrames(true);
  market_.stream().OnFrame([this](WsPeer& peer, const std::string& frame) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (dead_.contains(peer.Id())) {
        // Two pings went unanswered: Huobi closes the connection.
        peer.Drop();
        return;
      }
    }
    const int64_t ts = venue_.NowMs();
    OJson command = OJson::parse(frame, nullptr, false);
    if (command.is_discarded() || !command.is_object()) {
      peer.Send(OJson{{"status", "error"},
                      {"ts", ts},
                      {"err-code", "bad-request"},
                      {"err-msg", "invalid request"}}
                    .dump());
      return;
    }
    if (command.contains("pong")) {
      int64_t pong = command["pong"].is_number_integer() ? command["pong"].get<int64_t>() : 0;
      std::lock_guard<std::mutex> lock(lock_);
      if (pings_[peer.Id()].erase(pong) > 0) pongs_.insert(pong);
      return;
    }
    bool sub = command.contains("sub");
    if (!sub && !command.contains("unsub")) return;  // keep-alive messages and the like
    std::string topic = command.value(sub ? "sub" : "unsub", "");
    OJson id = command.contains("id") ? command["id"] : OJson(nullptr);
    auto parts = Split(topic, '.');
    bool known = false;
    if (parts.size() >= 3 && parts[0] == "market" && venue_.engine().Snapshot(parts[1])) {
      const std::string& kind = parts[2];
      if (parts.size() == 3) known = kind == (Swap() ? "bbo" : "ticker");
      if (parts.size() == 4) {
        known = (kind == "depth" && parts[3] == "step0") ||
                (kind == "kline" && HuobiPeriodMs(parts[3]) > 0);
      }
    }
    if (!known) {
      peer.Send(OJson{{"id", id},
                      {"status", "error"},
                      {"err-code", "bad-request"},
                      {"err-msg", "invalid topic " + topic},
                      {"ts", ts}}
                    .dump());
      return;
    }
    market_.Update(peer.Id(), [&](std::set<std::string>& topics) {
      if (sub) {
        topics.insert(topic);
      } else {
        topics.erase(topic);
      }
    });
    peer.Send(
        OJson{{"id", id}, {"status", "ok"}, {sub ? "subbed" : "unsubbed", topic}, {"ts", ts}}.dump());
  });
}

void FakeHuobi::PushMarket(const sim::Market& m) {
  const std::string& name = m.listing.symbol;
  const int64_t ts = venue_.NowMs();
  for (const auto& [connection, topic] : market_.WithPrefix("market." + name + ".")) {
    auto parts = Split(topic, '.');
    if (parts.size() < 3 || parts[1] != name) continue;
    OJson tick;
    if (parts[2] == "ticker" || parts[2] == "bbo") {
      auto first = [](const std::vector<sim::Level>& side) {
        return side.empty() ? sim::Level{} : side.front();
      };
      sim::Level bid = first(m.bids), ask = first(m.asks);
      if (parts[2] == "bbo") {
        tick = {{"mrid", m.update_id},     {"id", ts / 1000},
                {"bid", {Num(bid.price), Num(bid.qty)}},
                {"ask", {Num(ask.price), Num(ask.qty)}},
                {"ts", ts},                {"version", m.update_id},
                {"ch", topic}};
      } else {
        tick = {{"open", Num(m.open)},         {"high", Num(m.high)},
                {"low", Num(m.low)},           {"close", Num(m.last)},
                {"amount", Num(m.volume)},     {"vol", Num(m.quote_volume)},
                {"count", 0},                  {"bid", Num(bid.price)},
                {"bidSize", Num(bid.qty)},     {"ask", Num(ask.price)},
                {"askSize", Num(ask.qty)},     {"lastPrice", Num(m.last)},
                {"lastSize", 0}};
      }
    } else if (parts[2] == "depth") {
      auto levels = [](const std::vector<sim::Level>& side) {
        OJson out = OJson::array();
        for (size_t i = 0; i < side.size() && i < 150; ++i) {
          out.push_back({Num(side[i].price), Num(side[i].qty)});
        }
        return out;
      };
      tick = {{"bids", levels(m.bids)}, {"asks", levels(m.asks)}, {"version", m.update_id},
              {"ts", ts}};
      if (Swap()) {
        tick["mrid"] = m.update_id;
        tick["id"] = ts / 1000;
        tick["ch"] = topic;
      }
    } else if (parts[2] == "kline" && parts.size() == 4) {
      auto candles = sim::Aggregate(m.candles, HuobiPeriodMs(parts[3]), 1);
      if (candles.empty()) continue;
      const sim::Candle& c = candles.back();
      tick = {{"id", c.open_time / 1000},     {"open", Num(c.open)},
              {"close", Num(c.close)},        {"low", Num(c.low)},
              {"high", Num(c.high)},          {"amount", Num(c.volume)},
              {"vol", Num(c.quote_volume)},   {"count", c.trades}};
      if (Swap()) tick["mrid"] = m.update_id;
    } else {
      continue;
    }
    market_.stream().PushTo(connection, OJson{{"ch", topic}, {"ts", ts}, {"tick", tick}}.dump());
  }
}

// --- account pushes ---

EngineBridge::Handlers FakeHuobi::Pushes() {
  auto balances = [this](const std::string& account,
                         const std::map<std::string, sim::Balance>& changed,
                         const std::vector<sim::Position>& positions) {
    const int64_t ts = venue_.NowMs();
    if (!Swap()) {
      for (const auto& [asset, b] : changed) {
        PushUser(account, "accounts.update#2",
                 OJson{{"action", "push"},
                       {"ch", "accounts.update#2"},
                       {"data",
                        {{"currency", Lower(asset)},
                         {"accountId", AccountId(account)},
                         {"balance", (b.free + b.locked).String()},
                         {"available", b.free.String()},
                         {"changeType", "order.match"},
                         {"accountType", "trade"},
                         {"changeTime", ts}}}});
      }
      return;
    }
    for (const auto& [asset, b] : changed) {
      Decimal upl;
      for (const sim::Position& p : positions) {
        if (p.margin_asset == asset) upl += p.unrealized_profit;
      }
      std::string topic = (kind_ == HuobiMarket::kUsdtSwap ? "accounts_cross." : "accounts.") +
                          Lower(asset);
      PushUser(account, topic,
               OJson{{"op", "notify"},
                     {"topic", topic},
                     {"ts", ts},
                     {"event", "order.match"},
                     {"data", OJson::array({SwapAccount(asset, b, upl)})},
                     {"uid", "123456789"}});
    }
  };
  return {
      .order =
          [this](const sim::Order& order, std::string_view, const Decimal&, const Decimal&) {
            const int64_t ts = venue_.NowMs();
            if (!Swap()) {
              std::string status = SpotOrder(order)["state"].get<std::string>();
              PushUser(order.account, "orders#" + order.symbol,
                       OJson{{"action", "push"},
                             {"ch", "orders#" + order.symbol},
                             {"data",
                              {{"orderId", order.id},
                               {"clientOrderId", order.client_id},
                               {"symbol", order.symbol},
                               {"accountId", AccountId(order.account)},
                               {"type", SpotType(order)},
                               {"orderStatus", status},
                               {"orderSize", order.orig_qty.String()},
                               {"orderPrice", order.price.String()},
                               {"orderCreateTime", order.time},
                               {"eventType", "trigger"}}}});
              return;
            }
            std::string topic = (kind_ == HuobiMarket::kUsdtSwap ? "orders_cross." : "orders.") +
                                Lower(order.symbol);
            OJson frame = {{"op", "notify"}, {"topic", topic}, {"ts", ts}, {"uid", "123456789"}};
            OJson record = SwapOrder(order);
            for (auto& [key, value] : record.items()) frame[key] = value;
            PushUser(order.account, topic, frame);
          },
      .balances =
          [balances](const std::string& account,
                     const std::map<std::string, sim::Balance>& changed) {
            balances(account, changed, {});
          },
      .market = [this](const sim::Market& market) { PushMarket(market); },
      .positions =
          [this, balances](const std::string& account, std::string_view,
                           const std::map<std::string, sim::Balance>& changed,
                           const std::vector<sim::Position>& positions) {
            balances(account, changed, positions);
            std::map<std::string, OJson> by_code;
            for (const sim::Position& p : positions) {
              auto& data = by_code[p.symbol];
              if (data.is_null()) data = OJson::array();
              data.push_back(SwapPosition(p));
            }
            for (auto& [code, data] : by_code) {
              std::string topic =
                  (kind_ == HuobiMarket::kUsdtSwap ? "positions_cross." : "positions.") +
                  Lower(code);
              PushUser(account, topic,
                       OJson{{"op", "notify"},
                             {"topic", topic},
                             {"ts", venue_.NowMs()},
                             {"event", "order.match"},
                             {"data", data},
                             {"uid", "123456789"}});
            }
          },
  };
}

// A push reaches the connections subscribed to its topic, to the topic's
// "*" form ("orders_cross.*", "orders#*"), or to the same in other case.
void FakeHuobi::PushUser(const std::string& account, const std::string& topic,
                         const OJson& frame) {
  venue_.user_events().Record(account, nlohmann::json::parse(frame.dump()));
  const std::string lower = Lower(topic);
  size_t cut = lower.find_first_of(".#");
  std::string wildcard = cut == std::string::npos ? lower : lower.substr(0, cut + 1) + "*";
  std::vector<int> to;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [connection, login] : logins_) {
      if (login.account != account) continue;
      for (const std::string& t : login.topics) {
        std::string held = Lower(t);
        if (held == lower || held == wildcard) {
          to.push_back(connection);
          break;
        }
      }
    }
  }
  for (int connection : to) PrivateStream().PushTo(connection, frame.dump());
}

}  // namespace testkit
