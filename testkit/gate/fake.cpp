// The fake Gate's shell: construction, the test's controls, Gate's record
// shapes, and the stream's public and private channels.
#include "testkit/gate/fake.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>


namespace testkit {

using OJson = nlohmann::ordered_json;
using sim::Decimal;

namespace {

std::string Text(const Decimal& d) { return d.String(); }

// A decimal as a JSON number, as Gate's futures messages send many of them.
OJson Number(const Decimal& d) { return OJson::parse(d.String()); }

// Decimal places of a step such as "0.01" (2) or "1" (0).
int Places(const Decimal& step) {
  std::string text = step.String();
  size_t dot = text.find('.');
  if (dot == std::string::npos) return 0;
  while (text.back() == '0') text.pop_back();
  return static_cast<int>(text.size() - dot - 1);
}

int64_t IntervalMs(const std::string& interval) {
  static const std::map<std::string, int64_t> kIntervals = {
      {"10s", 10000},     {"1m", 60000},      {"5m", 300000},     {"15m", 900000},
      {"30m", 1800000},   {"1h", 3600000},    {"4h", 14400000},   {"8h", 28800000},
      {"1d", 86400000},   {"7d", 604800000},  {"30d", 2592000000}};
  auto it = kIntervals.find(interval);
  return it == kIntervals.end() ? 0 : it->second;
}

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Reply FakeGate::Error(int status, const std::string& label, const std::string& message) {
  Reply reply;
  reply.status = status;
  reply.body = OJson{{"label", label}, {"message", message}}.dump();
  return reply;
}

FakeGate::FakeGate() : FakeGate(Options{}) {}

FakeGate::FakeGate(Options options)
    : kind_(options.market),
      venue_(std::move(options)),
      stream_(venue_.server().Ws(StreamPath())) {
  InstallPublicRest();
  InstallAccountRest();
  InstallOrderRest();
  InstallStream();
  bridge_ = std::make_unique<EngineBridge>(venue_.engine(), Pushes());
}

// The server goes first: its handlers use the members below it.
FakeGate::~FakeGate() { venue_.server().Stop(); }

std::string FakeGate::StreamPath() const {
  switch (kind_) {
    case GateMarket::kUsdt:
      return "/v4/ws/usdt";
    case GateMarket::kBtc:
      return "/v4/ws/btc";
    default:
      return "/ws/v4/";
  }
}

std::string FakeGate::Prefix() const {
  switch (kind_) {
    case GateMarket::kUsdt:
      return "/api/v4/futures/usdt";
    case GateMarket::kBtc:
      return "/api/v4/futures/btc";
    default:
      return "/api/v4/spot";
  }
}

nlohmann::json FakeGate::Endpoints() const {
  return {{ExchangeKey(),
           {{"BaseURL", BaseURL()}, {"MarketWs", StreamUrl()}, {"NotifyWs", StreamUrl()}}}};
}

std::string FakeGate::ExchangeKey() const {
  switch (kind_) {
    case GateMarket::kUsdt:
      return "ga-uc";
    case GateMarket::kBtc:
      return "ga-bc";
    default:
      return "ga-sp";
  }
}

std::string FakeGate::AddMarket(const std::string& base, const std::string& quote,
                                const Decimal& price, sim::SymbolListing listing) {
  listing.base = base;
  listing.quote = quote;
  listing.symbol = base + "_" + quote;
  if (Futures()) {
    listing.contract = true;
    listing.inverse = kind_ == GateMarket::kBtc;
    listing.margin_asset = listing.inverse ? base : quote;
    // Futures trade whole contracts.
    listing.step_size = Decimal(1);
    listing.min_qty = Decimal(1);
  }
  engine().AddSymbol(listing, price);
  return listing.symbol;
}

void FakeGate::AddAccount(const std::string& api_key, const std::string& secret,
                          const std::string& user_id) {
  venue_.AddAccount(api_key, secret);
  std::lock_guard<std::mutex> lock(lock_);
  users_[api_key] = user_id;
}

std::string FakeGate::UserId(const std::string& account) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = users_.find(account);
  return it == users_.end() ? "" : it->second;
}

void FakeGate::FailNext(const std::string& method, const std::string& path, int status,
                        const std::string& label, const std::string& message, int times) {
  venue_.failures().FailNext(method, path, Error(status, label, message), times);
}

void FakeGate::AnswerCommands(bool on) {
  std::lock_guard<std::mutex> lock(lock_);
  answer_commands_ = on;
}

bool FakeGate::WaitSubscribed(const std::string& stream, std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return stream_.Subscribed(stream); }, deadline);
}

bool FakeGate::WaitPrivateSubscribed(const std::string& api_key, const std::string& channel,
                                     std::chrono::milliseconds deadline) const {
  return WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(lock_);
        for (const auto& [connection, p] : privates_) {
          if (p.account == api_key && p.channels.contains(channel)) return true;
        }
        return false;
      },
      deadline);
}

std::optional<int64_t> FakeGate::EngineOrderId(const std::string& order_id) const {
  try {
    size_t used = 0;
    int64_t id = std::stoll(order_id, &used);
    if (used != order_id.size()) return std::nullopt;
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Reply FakeGate::NoMarket() const {
  return Futures() ? Error(400, "CONTRACT_NOT_FOUND", "Contract not found")
                   : Error(400, "INVALID_CURRENCY_PAIR", "Invalid currency pair");
}

// --- shapes ---

OJson FakeGate::Listing(const sim::SymbolListing& l) {
  if (!Futures()) {
    return {{"id", l.symbol},
            {"base", l.base},
            {"quote", l.quote},
            {"fee", "0.2"},
            {"min_base_amount", Text(l.min_qty)},
            {"min_quote_amount", "1"},
            {"amount_precision", Places(l.step_size)},
            {"precision", Places(l.tick_size)},
            {"trade_status", "tradable"},
            {"sell_start", 1516378650},
            {"buy_start", 1516378650}};
  }
  auto market = engine().Snapshot(l.symbol);
  std::string last = market ? Text(market->last) : "0";
  return {{"name", l.symbol},
          {"type", l.inverse ? "inverse" : "direct"},
          {"quanto_multiplier", l.inverse ? "0" : Text(l.contract_size)},
          {"ref_discount_rate", "0"},
          {"order_price_deviate", "0.5"},
          {"maintenance_rate", "0.005"},
          {"mark_type", "index"},
          {"last_price", last},
          {"mark_price", last},
          {"index_price", last},
          {"funding_rate_indicative", "0.0001"},
          {"mark_price_round", Text(l.tick_size)},
          {"funding_offset", 0},
          {"in_delisting", false},
          {"risk_limit_base", "1000000"},
          {"interest_rate", "0.0003"},
          {"order_price_round", Text(l.tick_size)},
          {"order_size_min", 1},
          {"ref_rebate_rate", "0.2"},
          {"funding_interval", 28800},
          {"risk_limit_step", "1000000"},
          {"leverage_min", "1"},
          {"leverage_max", "100"},
          {"risk_limit_max", "8000000"},
          {"maker_fee_rate", "-0.00025"},
          {"taker_fee_rate", "0.00075"},
          {"funding_rate", "0.0001"},
          {"order_size_max", 1000000},
          {"funding_next_apply", 1610035200},
          {"short_users", 977},
          {"config_change_time", 1609899548},
          {"trade_size", 28530850594},
          {"position_size", 5223816},
          {"long_users", 455},
          {"funding_impact_value", "60000"},
          {"orders_limit", 50},
          {"trade_id", 10851092},
          {"orderbook_id", 2129638396}};
}

// The first levels of a book: [price, amount] texts for spot, {"p": text,
// "s": integer} for futures. `rest` gives the REST answer's head
// ("id", "current", "update"; futures times in seconds with a fraction),
// otherwise the stream's ("t", "s" or "contract").
OJson FakeGate::Book(const sim::Market& m, bool rest) const {
  auto levels = [this](const std::vector<sim::Level>& side) {
    OJson out = OJson::array();
    for (size_t i = 0; i < side.size() && i < 5; ++i) {
      if (Futures()) {
        out.push_back({{"p", Text(side[i].price)}, {"s", side[i].qty.IntPart()}});
      } else {
        out.push_back({Text(side[i].price), Text(side[i].qty)});
      }
    }
    return out;
  };
  int64_t ms = venue_.NowMs();
  OJson book;
  if (rest) {
    book["id"] = m.update_id;
    if (Futures()) {
      book["current"] = Number(Decimal(ms, -3));
      book["update"] = Number(Decimal(ms, -3));
    } else {
      book["current"] = ms;
      book["update"] = ms;
    }
  } else {
    book["t"] = ms;
    if (Futures()) {
      book["contract"] = m.listing.symbol;
      book["id"] = m.update_id;
    } else {
      book["lastUpdateId"] = m.update_id;
      book["s"] = m.listing.symbol;
    }
  }
  book["asks"] = levels(m.asks);
  book["bids"] = levels(m.bids);
  return book;
}

OJson FakeGate::OrderRecord(const sim::Order& o) const {
  std::string tif;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // An order being placed is told of before its id is filed: its time in force waits under -1.
    if (auto it = tifs_.find(o.id); it != tifs_.end()) {
      tif = it->second;
    } else if (auto pending = tifs_.find(-1); pending != tifs_.end()) {
      tif = pending->second;
    }
  }
  if (tif.empty()) tif = o.time_in_force == "IOC" ? "ioc" : o.time_in_force == "FOK" ? "fok" : "gtc";
  const bool working = o.Working();
  std::string finish_as = working                  ? "open"
                          : o.status == "FILLED"   ? "filled"
                          : o.status == "EXPIRED"  ? "ioc"
                                                   : "cancelled";
  if (Futures()) {
    Decimal size = o.side == sim::Side::kBuy ? o.orig_qty : o.orig_qty.Neg();
    Decimal left = o.Remaining();
    if (o.side == sim::Side::kSell) left = left.Neg();
    Decimal avg = o.executed_qty.IsPositive() ? o.avg_price : Decimal();
    return {{"id", o.id},
            {"user", std::stoll("0" + UserId(o.account))},
            {"contract", o.symbol},
            {"create_time", Number(Decimal(o.time, -3))},
            {"finish_time", working ? OJson() : Number(Decimal(o.update_time, -3))},
            {"finish_as", working ? OJson() : OJson(finish_as)},
            {"status", working ? "open" : "finished"},
            {"size", size.IntPart()},
            {"iceberg", 0},
            {"price", o.type == "MARKET" ? "0" : Text(o.price)},
            {"close", false},
            {"is_close", false},
            {"reduce_only", false},
            {"is_reduce_only", false},
            {"is_liq", false},
            {"tif", tif},
            {"left", left.IntPart()},
            {"fill_price", Text(avg)},
            {"text", o.client_id},
            {"tkfr", "0.0005"},
            {"mkfr", "-0.00025"},
            {"refu", 0}};
  }
  Decimal avg = o.executed_qty.IsPositive() ? o.cum_quote_qty.DivRound(o.executed_qty, 8) : Decimal();
  const std::string status = working ? "open" : o.status == "FILLED" ? "closed" : "cancelled";
  return {{"id", std::to_string(o.id)},
          {"text", o.client_id},
          {"amend_text", "-"},
          {"create_time", std::to_string(o.time / 1000)},
          {"update_time", std::to_string(o.update_time / 1000)},
          {"create_time_ms", o.time},
          {"update_time_ms", o.update_time},
          {"status", status},
          {"currency_pair", o.symbol},
          {"type", o.type == "MARKET" ? "market" : "limit"},
          {"account", "spot"},
          {"side", o.side == sim::Side::kBuy ? "buy" : "sell"},
          {"amount", Text(o.orig_qty)},
          {"price", Text(o.price)},
          {"time_in_force", tif},
          {"iceberg", "0"},
          {"left", Text(o.Remaining())},
          {"filled_total", Text(o.cum_quote_qty)},
          {"avg_deal_price", Text(avg)},
          {"fee", "0"},
          {"fee_currency", o.side == sim::Side::kBuy ? "BTC" : "USDT"},
          {"point_fee", "0"},
          {"gt_fee", "0"},
          {"gt_maker_fee", "0"},
          {"gt_taker_fee", "0"},
          {"gt_discount", false},
          {"rebated_fee", "0"},
          {"rebated_fee_currency", "USDT"},
          {"finish_as", finish_as}};
}

OJson FakeGate::PositionRecord(const std::string& account, const sim::Position& p) const {
  return {{"user", std::stoll("0" + UserId(account))},
          {"contract", p.symbol},
          {"size", p.amount.IntPart()},
          {"leverage", std::to_string(p.leverage)},
          {"risk_limit", "1000000"},
          {"leverage_max", "100"},
          {"maintenance_rate", "0.005"},
          {"value", Text(p.notional.Abs())},
          {"margin", Text(p.initial_margin)},
          {"entry_price", Text(p.entry_price)},
          {"liq_price", "0"},
          {"mark_price", Text(p.mark_price)},
          {"unrealised_pnl", Text(p.unrealized_profit)},
          {"realised_pnl", "0"},
          {"history_pnl", "0"},
          {"last_close_pnl", "0"},
          {"realised_point", "0"},
          {"history_point", "0"},
          {"adl_ranking", 5},
          {"pending_orders", 0},
          {"close_order", nullptr},
          {"mode", "single"},
          {"cross_leverage_limit", "0"}};
}

OJson FakeGate::FuturesAccount(const std::string& account) {
  std::string currency = kind_ == GateMarket::kBtc ? "BTC" : "USDT";
  sim::Balance b;
  auto balances = engine().Balances(account);
  if (auto it = balances.find(currency); it != balances.end()) b = it->second;
  Decimal upl;
  for (const sim::Position& p : engine().Positions(account)) upl += p.unrealized_profit;
  return {{"user", std::stoll("0" + UserId(account))},
          {"currency", currency},
          {"total", Text(b.free + b.locked)},
          {"unrealised_pnl", Text(upl)},
          {"position_margin", Text(b.locked)},
          {"order_margin", "0"},
          {"available", Text(b.free)},
          {"point", "0"},
          {"bonus", "0"},
          {"in_dual_mode", false}};
}

// --- streams ---

EngineBridge::Handlers FakeGate::Pushes() {
  return {
      .order =
          [this](const sim::Order& order, std::string_view, const Decimal&, const Decimal&) {
            OJson record = OrderRecord(order);
            if (!Futures()) record["event"] = order.Working() ? "update" : "finish";
            PushUser(order.account, Channel("orders"), OJson::array({record}));
          },
      .balances =
          [this](const std::string& account, const std::map<std::string, sim::Balance>& changed) {
            int64_t ms = venue_.NowMs();
            OJson result = OJson::array();
            for (const auto& [currency, b] : changed) {
              if (Futures()) {
                result.push_back({{"balance", Number(b.free + b.locked)},
                                  {"change", 0},
                                  {"text", ""},
                                  {"time", ms / 1000},
                                  {"time_ms", ms},
                                  {"type", "dnw"},
                                  {"user", UserId(account)},
                                  {"currency", currency}});
              } else {
                result.push_back({{"timestamp", std::to_string(ms / 1000)},
                                  {"timestamp_ms", std::to_string(ms)},
                                  {"user", UserId(account)},
                                  {"currency", currency},
                                  {"change", "0"},
                                  {"total", Text(b.free + b.locked)},
                                  {"available", Text(b.free)},
                                  {"freeze", Text(b.locked)},
                                  {"freeze_change", "0"},
                                  {"change_type", "order-create"}});
              }
            }
            if (!result.empty()) PushUser(account, Channel("balances"), result);
          },
      .market = [this](const sim::Market& market) { PushMarket(market); },
      .positions =
          [this](const std::string& account, std::string_view,
                 const std::map<std::string, sim::Balance>& changed,
                 const std::vector<sim::Position>& positions) {
            int64_t ms = venue_.NowMs();
            std::string market = positions.empty() ? "" : positions.front().symbol;
            OJson balances = OJson::array();
            for (const auto& [currency, b] : changed) {
              balances.push_back({{"balance", Number(b.free + b.locked)},
                                  {"change", 0},
                                  {"text", market.empty() ? "" : market + ":1"},
                                  {"time", ms / 1000},
                                  {"time_ms", ms},
                                  {"type", "pnl"},
                                  {"user", UserId(account)},
                                  {"currency", currency}});
            }
            if (!balances.empty()) PushUser(account, "futures.balances", balances);
            OJson result = OJson::array();
            for (const sim::Position& p : positions) {
              OJson record = PositionRecord(account, p);
              record["time"] = ms / 1000;
              record["time_ms"] = ms;
              result.push_back(std::move(record));
            }
            PushUser(account, "futures.positions", result);
          },
  };
}

void FakeGate::PushUser(const std::string& account, const std::string& channel,
                        const nlohmann::json& result) {
  int64_t ms = venue_.NowMs();
  OJson message = {{"time", ms / 1000},
                   {"time_ms", ms},
                   {"channel", channel},
                   {"event", "update"},
                   {"result", OJson::parse(result.dump())}};
  venue_.user_events().Record(account, nlohmann::json::parse(message.dump()));
  std::vector<int> to;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [connection, p] : privates_) {
      if (p.account == account && p.channels.contains(channel)) to.push_back(connection);
    }
  }
  for (int connection : to) stream_.stream().PushTo(connection, message.dump());
}

void FakeGate::PushPrivate(const std::string& api_key, const std::string& frame) {
  std::vector<int> to;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [connection, p] : privates_) {
      if (p.account == api_key) to.push_back(connection);
    }
  }
  for (int connection : to) stream_.stream().PushTo(connection, frame);
}

void FakeGate::PushMarket(const sim::Market& m) {
  const std::string& name = m.listing.symbol;
  const int64_t ms = venue_.NowMs();
  // The last price goes out before the best bid and offer, as a trade
  // comes before the book it moved.
  auto streams = stream_.WithPrefix("");
  std::stable_partition(streams.begin(), streams.end(), [](const auto& entry) {
    return entry.second.find("book_ticker:") == std::string::npos;
  });
  for (const auto& [connection, stream] : streams) {
    size_t colon = stream.find(':');
    if (colon == std::string::npos) continue;
    std::string channel = stream.substr(0, colon);
    std::string target = stream.substr(colon + 1);
    OJson result;
    if (channel == Channel("candlesticks")) {
      size_t cut = target.find('_');
      if (cut == std::string::npos || target.substr(cut + 1) != name) continue;
      auto candles = sim::Aggregate(m.candles, IntervalMs(target.substr(0, cut)), 1);
      if (candles.empty()) continue;
      const sim::Candle& c = candles.back();
      OJson candle = {{"t", Futures() ? OJson(c.open_time / 1000)
                                      : OJson(std::to_string(c.open_time / 1000))},
                      {"v", Futures() ? OJson(c.volume.IntPart()) : OJson(Text(c.quote_volume))},
                      {"c", Text(c.close)},
                      {"h", Text(c.high)},
                      {"l", Text(c.low)},
                      {"o", Text(c.open)},
                      {"n", target}};
      if (!Futures()) {
        candle["a"] = Text(c.volume);
        candle["w"] = false;
      }
      result = Futures() ? OJson::array({candle}) : candle;
    } else if (target != name) {
      continue;
    } else if (channel == Channel("order_book")) {
      result = Book(m, false);
    } else if (channel == Channel("tickers")) {
      std::string ask = m.asks.empty() ? "" : Text(m.asks.front().price);
      std::string bid = m.bids.empty() ? "" : Text(m.bids.front().price);
      if (Futures()) {
        result = OJson::array({{{"contract", name},
                                {"last", Text(m.last)},
                                {"change_percentage", "0"},
                                {"total_size", "0"},
                                {"volume_24h", Text(m.volume)},
                                {"mark_price", Text(m.last)},
                                {"funding_rate", "0.0001"},
                                {"index_price", Text(m.last)},
                                {"low_24h", Text(m.low)},
                                {"high_24h", Text(m.high)}}});
      } else {
        result = {{"currency_pair", name},         {"last", Text(m.last)},
                  {"lowest_ask", ask},             {"highest_bid", bid},
                  {"change_percentage", "0"},      {"base_volume", Text(m.volume)},
                  {"quote_volume", Text(m.quote_volume)}, {"high_24h", Text(m.high)},
                  {"low_24h", Text(m.low)}};
      }
    } else if (channel == Channel("book_ticker")) {
      if (m.asks.empty() || m.bids.empty()) continue;
      auto qty = [this](const Decimal& q) { return Futures() ? OJson(q.IntPart()) : OJson(Text(q)); };
      result = {{"t", ms},
                {"u", m.update_id},
                {"s", name},
                {"b", Text(m.bids.front().price)},
                {"B", qty(m.bids.front().qty)},
                {"a", Text(m.asks.front().price)},
                {"A", qty(m.asks.front().qty)}};
    } else {
      continue;
    }
    OJson message = {{"time", ms / 1000},
                     {"time_ms", ms},
                     {"channel", channel},
                     {"event", channel == "futures.order_book" ? "all" : "update"},
                     {"result", result}};
    stream_.stream().PushTo(connection, message.dump());
  }
}

void FakeGate::InstallStream() {
  stream_.stream().OnFrame([this](WsPeer& peer, const std::string& frame) { OnFrame(peer, frame); });
}

void FakeGate::OnFrame(WsPeer& peer, const std::string& frame) {
  const int64_t ms = WallMs();
  OJson command = OJson::parse(frame, nullptr, false);
  auto answer = [&](const std::string& channel, const std::string& event, const OJson& error) {
    OJson message = {{"time", ms / 1000}, {"time_ms", ms}, {"channel", channel}, {"event", event}};
    if (error.is_null()) {
      message["result"] = {{"status", "success"}};
    } else {
      message["error"] = error;
      message["result"] = nullptr;
    }
    peer.Send(message.dump());
  };
  if (command.is_discarded() || !command.is_object()) {
    return answer("", "", {{"code", 1}, {"message", "invalid request body format"}});
  }
  std::string channel = command.value("channel", "");
  std::string event = command.value("event", "");
  OJson payload = command.contains("payload") ? command["payload"] : OJson();
  if (channel == Channel("ping")) {
    peer.Send(OJson{{"time", ms / 1000}, {"time_ms", ms}, {"channel", Channel("pong")},
                    {"event", ""}, {"result", nullptr}}
                  .dump());
    return;
  }
  if (event != "subscribe" && event != "unsubscribe") {
    return answer(channel, event, {{"code", 1}, {"message", "invalid event " + event}});
  }
  if (!command.contains("time") || !command["time"].is_number_integer()) {
    return answer(channel, event, {{"code", 2}, {"message", "invalid argument: time"}});
  }
  const bool on = event == "subscribe";
  std::vector<std::string> args;
  if (payload.is_array()) {
    for (const OJson& item : payload) {
      if (!item.is_string()) return answer(channel, event, {{"code", 2}, {"message", "invalid argument"}});
      args.push_back(item.get<std::string>());
    }
  }
  // Private channels: a signed request of a known key.
  if (channel == Channel("balances") || channel == Channel("orders") ||
      (Futures() && channel == "futures.positions")) {
    const OJson auth = command.value("auth", OJson::object());
    std::string key = auth.value("KEY", ""), sign = auth.value("SIGN", "");
    std::optional<std::string> secret = venue_.Secret(key);
    int64_t time = command["time"].get<int64_t>();
    std::string text = "channel=" + channel + "&event=" + event + "&time=" + std::to_string(time);
    if (auth.value("method", "") != "api_key" || !secret ||
        GateHmacSha512Hex(*secret, text) != sign || std::llabs(ms / 1000 - time) > 60) {
      return answer(channel, event, {{"code", 4}, {"message", "Authentication failed"}});
    }
    if (Futures() && (args.empty() || args.front() != UserId(key))) {
      return answer(channel, event, {{"code", 2}, {"message", "invalid argument: user id"}});
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      Private& p = privates_[peer.Id()];
      p.account = key;
      if (on) {
        p.channels.insert(channel);
      } else {
        p.channels.erase(channel);
      }
      if (!answer_commands_) return;
    }
    return answer(channel, event, OJson());
  }
  std::string market;
  std::string name;
  if (channel == Channel("tickers") || channel == Channel("book_ticker")) {
    if (args.size() != 1) return answer(channel, event, {{"code", 2}, {"message", "invalid argument"}});
    market = args[0];
    name = channel + ":" + market;
  } else if (channel == Channel("order_book")) {
    std::string interval = Futures() ? "0" : "100ms";
    if (args.size() != 3 || args[1] != "5" || (args[2] != interval && args[2] != "1000ms")) {
      return answer(channel, event, {{"code", 2}, {"message", "invalid argument"}});
    }
    market = args[0];
    name = channel + ":" + market;
  } else if (channel == Channel("candlesticks")) {
    if (args.size() != 2 || IntervalMs(args[0]) == 0) {
      return answer(channel, event, {{"code", 2}, {"message", "invalid argument"}});
    }
    market = args[1];
    name = channel + ":" + args[0] + "_" + market;
  } else {
    return answer(channel, event, {{"code", 2}, {"message", "unknown channel " + channel}});
  }
  if (!engine().Snapshot(market)) {
    return answer(channel, event,
                  {{"code", 2},
                   {"message", (Futures() ? "unknown contract " : "unknown currency pair ") + market}});
  }
  stream_.Update(peer.Id(), [&](std::set<std::string>& streams) {
    if (on) {
      streams.insert(name);
    } else {
      streams.erase(name);
    }
  });
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!answer_commands_) return;
  }
  answer(channel, event, OJson());
}

}  // namespace testkit
