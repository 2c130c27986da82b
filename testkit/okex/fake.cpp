// The fake OKEx's shell: construction, the test's controls, OKEx's record
// shapes, and the public, business and private streams.
#include "testkit/okex/fake.h"

namespace testkit {

using OJson = nlohmann::ordered_json;
using sim::Decimal;

namespace {

std::string Text(const Decimal& d) { return d.String(); }

// The bar texts of OKEx's candle channels and their lengths.
int64_t BarMs(const std::string& bar) {
  static const std::map<std::string, int64_t> kBars = {
      {"1m", 60000},    {"3m", 180000},    {"5m", 300000},    {"15m", 900000},
      {"30m", 1800000}, {"1H", 3600000},   {"2H", 7200000},   {"4H", 14400000},
      {"1D", 86400000}, {"1W", 604800000}, {"1M", 2592000000}};
  auto it = kBars.find(bar);
  return it == kBars.end() ? 0 : it->second;
}

std::string State(const sim::Order& order) {
  if (order.status == "NEW") return "live";
  if (order.status == "PARTIALLY_FILLED") return "partially_filled";
  if (order.status == "FILLED") return "filled";
  return "canceled";
}

}  // namespace

Reply FakeOKEx::Error(int status, const std::string& code, const std::string& msg) {
  Reply reply;
  reply.status = status;
  reply.body = OJson{{"code", code}, {"msg", msg}, {"data", OJson::array()}}.dump();
  return reply;
}

FakeOKEx::FakeOKEx() : FakeOKEx(Options{}) {}

FakeOKEx::FakeOKEx(Options options)
    : kind_(options.market),
      venue_(std::move(options)),
      public_(venue_.server().Ws("/ws/v5/public")),
      business_(venue_.server().Ws("/ws/v5/business")) {
  InstallPublicRest();
  InstallAccountRest();
  InstallTradeRest();
  InstallMarketStream(public_, false);
  InstallMarketStream(business_, true);
  InstallPrivateStream();
  bridge_ = std::make_unique<EngineBridge>(venue_.engine(), Pushes());
}

// The server goes first: its handlers use the members below it.
FakeOKEx::~FakeOKEx() { venue_.server().Stop(); }

nlohmann::json FakeOKEx::Endpoints() const {
  return {{ExchangeKey(),
           {{"BaseURL", BaseURL()},
            {"MarketWs", PublicWs()},
            {"KLineWs", BusinessWs()},
            {"NotifyWs", PrivateWs()}}}};
}

std::string FakeOKEx::ExchangeKey() const {
  switch (kind_) {
    case OKExMarket::kUsdtSwap:
      return "ok-uc";
    case OKExMarket::kCoinSwap:
      return "ok-bc";
    default:
      return "ok-sp";
  }
}

std::string FakeOKEx::AddInstrument(const std::string& base, const std::string& quote,
                                    const Decimal& price, sim::SymbolListing listing) {
  listing.base = base;
  listing.quote = quote;
  listing.symbol = base + "-" + quote + (Swap() ? "-SWAP" : "");
  if (Swap()) {
    listing.contract = true;
    listing.inverse = kind_ == OKExMarket::kCoinSwap;
    listing.margin_asset = listing.inverse ? base : quote;
  }
  engine().AddSymbol(listing, price);
  return listing.symbol;
}

void FakeOKEx::AddAccount(const std::string& api_key, const std::string& secret,
                          const std::string& passphrase) {
  venue_.AddAccount(api_key, secret);
  std::lock_guard<std::mutex> lock(lock_);
  passphrases_[api_key] = passphrase;
}

void FakeOKEx::SetAccountLevel(const std::string& api_key, const std::string& level) {
  std::lock_guard<std::mutex> lock(lock_);
  levels_[api_key] = level;
}

std::string FakeOKEx::Level(const std::string& account) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = levels_.find(account);
  return it == levels_.end() ? "2" : it->second;
}

void FakeOKEx::FailNext(const std::string& method, const std::string& path, int status,
                        const std::string& code, const std::string& msg, int times) {
  venue_.failures().FailNext(method, path, Error(status, code, msg), times);
}

void FakeOKEx::AnswerCommands(bool on) {
  std::lock_guard<std::mutex> lock(lock_);
  answer_commands_ = on;
}

bool FakeOKEx::WaitSubscribed(const std::string& stream, std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return public_.Subscribed(stream) || business_.Subscribed(stream); },
                 deadline);
}

bool FakeOKEx::WaitPrivateSubscribed(const std::string& api_key, const std::string& channel,
                                     std::chrono::milliseconds deadline) const {
  return WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(lock_);
        for (const auto& [connection, login] : logins_) {
          if (login.account == api_key && login.channels.contains(channel)) return true;
        }
        return false;
      },
      deadline);
}

std::optional<int64_t> FakeOKEx::EngineOrderId(const std::string& ord_id) const {
  try {
    return std::stoll(ord_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// --- shapes ---

OJson FakeOKEx::Instrument(const sim::SymbolListing& l) const {
  return {{"instType", InstType()},
          {"instId", l.symbol},
          {"uly", Swap() ? l.base + "-" + l.quote : ""},
          {"category", "1"},
          {"baseCcy", Swap() ? "" : l.base},
          {"quoteCcy", Swap() ? "" : l.quote},
          {"settleCcy", Swap() ? l.margin_asset : ""},
          {"ctVal", Swap() ? Text(l.contract_size) : ""},
          {"ctMult", Swap() ? "1" : ""},
          {"ctValCcy", Swap() ? (l.inverse ? l.quote : l.base) : ""},
          {"optType", ""},
          {"stk", ""},
          {"listTime", "1606468572000"},
          {"expTime", ""},
          {"lever", Swap() ? "100" : "10"},
          {"tickSz", Text(l.tick_size)},
          {"lotSz", Text(l.step_size)},
          {"minSz", Text(l.min_qty)},
          {"ctType", Swap() ? (l.inverse ? "inverse" : "linear") : ""},
          {"alias", ""},
          {"state", "live"}};
}

OJson FakeOKEx::Ticker(const sim::Market& m) const {
  auto px = [](const std::vector<sim::Level>& side, bool qty) {
    if (side.empty()) return std::string();
    return Text(qty ? side.front().qty : side.front().price);
  };
  std::string ts = std::to_string(venue_.NowMs());
  return {{"instType", InstType()},     {"instId", m.listing.symbol},
          {"last", Text(m.last)},       {"lastSz", "0"},
          {"askPx", px(m.asks, false)}, {"askSz", px(m.asks, true)},
          {"bidPx", px(m.bids, false)}, {"bidSz", px(m.bids, true)},
          {"open24h", Text(m.open)},    {"high24h", Text(m.high)},
          {"low24h", Text(m.low)},      {"volCcy24h", Text(m.quote_volume)},
          {"vol24h", Text(m.volume)},   {"sodUtc0", Text(m.open)},
          {"sodUtc8", Text(m.open)},    {"ts", ts}};
}

OJson FakeOKEx::Book(const sim::Market& m) const {
  auto levels = [](const std::vector<sim::Level>& side) {
    OJson out = OJson::array();
    for (size_t i = 0; i < side.size() && i < 5; ++i) {
      out.push_back({Text(side[i].price), Text(side[i].qty), "0", "1"});
    }
    return out;
  };
  return {{"asks", levels(m.asks)},
          {"bids", levels(m.bids)},
          {"instId", m.listing.symbol},
          {"ts", std::to_string(venue_.NowMs())},
          {"seqId", m.update_id}};
}

OJson FakeOKEx::OrderRecord(const sim::Order& o) const {
  OrderExtra extra;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // An order being placed is told of before its id is filed: its details wait under -1.
    if (auto it = extras_.find(o.id); it != extras_.end()) {
      extra = it->second;
    } else if (auto pending = extras_.find(-1); pending != extras_.end()) {
      extra = pending->second;
    }
  }
  if (extra.ord_type.empty()) extra.ord_type = o.type == "MARKET" ? "market" : "limit";
  Decimal avg =
      o.executed_qty.IsPositive()
          ? (o.avg_price.IsZero() ? o.cum_quote_qty.DivRound(o.executed_qty, 8) : o.avg_price)
          : Decimal();
  const sim::Level* last = o.fills.empty() ? nullptr : &o.fills.back();
  return {{"instType", InstType()},
          {"instId", o.symbol},
          {"ccy", ""},
          {"ordId", std::to_string(o.id)},
          {"clOrdId", o.client_id},
          {"tag", ""},
          {"px", o.type == "MARKET" ? "" : Text(o.price)},
          {"sz", Text(o.quote_order_qty.IsPositive() ? o.quote_order_qty : o.orig_qty)},
          {"pnl", "0"},
          {"ordType", extra.ord_type},
          {"side", o.side == sim::Side::kBuy ? "buy" : "sell"},
          {"posSide", Swap() ? "net" : ""},
          {"tdMode", extra.td_mode},
          {"accFillSz", Text(o.executed_qty)},
          {"fillPx", last ? Text(last->price) : ""},
          {"tradeId", ""},
          {"fillSz", last ? Text(last->qty) : "0"},
          {"fillTime", last ? std::to_string(o.update_time) : ""},
          {"state", State(o)},
          {"avgPx", avg.IsZero() ? "" : Text(avg)},
          {"lever", Swap() ? "20" : ""},
          {"tpTriggerPx", ""},
          {"tpTriggerPxType", ""},
          {"tpOrdPx", ""},
          {"slTriggerPx", ""},
          {"slTriggerPxType", ""},
          {"slOrdPx", ""},
          {"feeCcy", "USDT"},
          {"fee", "0"},
          {"rebateCcy", "USDT"},
          {"rebate", "0"},
          {"tgtCcy", extra.tgt_ccy},
          {"source", ""},
          {"category", "normal"},
          {"uTime", std::to_string(o.update_time)},
          {"cTime", std::to_string(o.time)}};
}

OJson FakeOKEx::BalanceDetail(const std::string& account, const std::string& ccy,
                              const sim::Balance& b) const {
  Decimal cash = b.free + b.locked;
  // Simple accounts (level 1) leave the margin figures empty.
  bool simple = Level(account) == "1";
  return {{"availBal", Text(b.free)},
          {"availEq", simple ? "" : Text(b.free)},
          {"cashBal", Text(cash)},
          {"ccy", ccy},
          {"crossLiab", simple ? "" : "0"},
          {"disEq", Text(cash)},
          {"eq", Text(cash)},
          {"eqUsd", Text(cash)},
          {"frozenBal", Text(b.locked)},
          {"interest", simple ? "" : "0"},
          {"isoEq", simple ? "" : "0"},
          {"isoLiab", simple ? "" : "0"},
          {"isoUpl", ""},
          {"liab", simple ? "" : "0"},
          {"maxLoan", ""},
          {"mgnRatio", ""},
          {"notionalLever", ""},
          {"ordFrozen", Text(b.locked)},
          {"twap", "0"},
          {"uTime", std::to_string(venue_.NowMs())},
          {"upl", simple ? "" : "0"},
          {"uplLiab", simple ? "" : "0"},
          {"stgyEq", "0"}};
}

OJson FakeOKEx::PositionRecord(const sim::Position& p) const {
  std::string ms = std::to_string(p.update_time);
  return {{"adl", "1"},
          {"availPos", Text(p.amount.Abs())},
          {"avgPx", Text(p.entry_price)},
          {"cTime", ms},
          {"ccy", p.margin_asset},
          {"imr", Text(p.initial_margin)},
          {"instId", p.symbol},
          {"instType", "SWAP"},
          {"interest", "0"},
          {"last", Text(p.mark_price)},
          {"lever", std::to_string(p.leverage)},
          {"liab", ""},
          {"liabCcy", ""},
          {"liqPx", ""},
          {"markPx", Text(p.mark_price)},
          {"margin", ""},
          {"mgnMode", "cross"},
          {"mgnRatio", ""},
          {"mmr", "0"},
          {"notionalUsd", Text(p.notional.Abs())},
          {"pos", Text(p.amount)},
          {"posCcy", ""},
          {"posId", "1"},
          {"posSide", "net"},
          {"tradeId", ""},
          {"uTime", ms},
          {"upl", Text(p.unrealized_profit)},
          {"uplRatio", ""}};
}

// --- streams ---

EngineBridge::Handlers FakeOKEx::Pushes() {
  auto balances = [this](const std::string& account,
                         const std::map<std::string, sim::Balance>& changed) {
    OJson details = OJson::array();
    for (const auto& [ccy, b] : changed) details.push_back(BalanceDetail(account, ccy, b));
    std::string ms = std::to_string(venue_.NowMs());
    PushUser(account, "account",
             OJson::array({{{"uTime", ms},
                            {"totalEq", ""},
                            {"isoEq", ""},
                            {"adjEq", ""},
                            {"ordFroz", ""},
                            {"imr", ""},
                            {"mmr", ""},
                            {"mgnRatio", ""},
                            {"notionalUsd", ""},
                            {"details", details}}}));
  };
  return {
      .order =
          [this](const sim::Order& order, std::string_view, const Decimal&, const Decimal&) {
            PushUser(order.account, "orders", OJson::array({OrderRecord(order)}));
          },
      .balances = balances,
      .market = [this](const sim::Market& market) { PushMarket(market); },
      .positions =
          [this, balances](const std::string& account, std::string_view,
                           const std::map<std::string, sim::Balance>& changed,
                           const std::vector<sim::Position>& positions) {
            balances(account, changed);
            OJson data = OJson::array();
            for (const sim::Position& p : positions) data.push_back(PositionRecord(p));
            PushUser(account, "positions", data);
          },
  };
}

void FakeOKEx::PushUser(const std::string& account, const std::string& channel,
                        const nlohmann::json& data) {
  OJson arg = {{"channel", channel}, {"uid", "77" + std::to_string(account.size())}};
  if (channel == "orders") arg["instType"] = "ANY";
  if (channel == "positions") arg["instType"] = "SWAP";
  OJson message = {{"arg", arg}, {"data", data}};
  venue_.user_events().Record(account, nlohmann::json::parse(message.dump()));
  std::vector<int> to;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [connection, login] : logins_) {
      if (login.account == account && login.channels.contains(channel)) to.push_back(connection);
    }
  }
  for (int connection : to) PrivateStream().PushTo(connection, message.dump());
}

void FakeOKEx::PushPrivate(const std::string& api_key, const std::string& frame) {
  std::vector<int> to;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [connection, login] : logins_) {
      if (login.account == api_key) to.push_back(connection);
    }
  }
  for (int connection : to) PrivateStream().PushTo(connection, frame);
}

void FakeOKEx::PushMarket(const sim::Market& market) {
  const std::string& inst = market.listing.symbol;
  for (Subscriptions* subs : {&public_, &business_}) {
    for (const auto& [connection, name] : subs->WithPrefix("")) {
      size_t colon = name.find(':');
      if (colon == std::string::npos || name.substr(colon + 1) != inst) continue;
      std::string channel = name.substr(0, colon);
      OJson data;
      if (channel == "tickers") {
        data = OJson::array({Ticker(market)});
      } else if (channel == "books5") {
        data = OJson::array({Book(market)});
      } else if (channel.starts_with("candle")) {
        int64_t ms = BarMs(channel.substr(6));
        auto candles = sim::Aggregate(market.candles, ms, 1);
        if (candles.empty()) continue;
        const sim::Candle& c = candles.back();
        data = OJson::array(
            {{std::to_string(c.open_time), Text(c.open), Text(c.high), Text(c.low), Text(c.close),
              Text(c.volume), Text(c.quote_volume), Text(c.quote_volume), "0"}});
      } else {
        continue;
      }
      OJson message = {{"arg", {{"channel", channel}, {"instId", inst}}}, {"data", data}};
      subs->stream().PushTo(connection, message.dump());
    }
  }
}

void FakeOKEx::InstallMarketStream(Subscriptions& subs, bool business) {
  subs.stream().OnFrame([this, &subs, business](WsPeer& peer, const std::string& frame) {
    if (frame == "ping") {
      peer.Send("pong");
      return;
    }
    OJson command = OJson::parse(frame, nullptr, false);
    std::string conn_id = "c" + std::to_string(peer.Id());
    if (command.is_discarded() || !command.is_object()) {
      peer.Send(OJson{
          {"event", "error"},
          {"code", "60012"},
          {"msg", "Invalid request: " + frame},
          {"connId",
           conn_id}}.dump());
      return;
    }
    std::string op = command.value("op", "");
    if (op != "subscribe" && op != "unsubscribe") {
      peer.Send(OJson{
          {"event", "error"}, {"code", "60019"}, {"msg", "Invalid op: " + op}, {"connId", conn_id}}
                    .dump());
      return;
    }
    std::vector<sim::SymbolListing> listed = engine().Symbols();
    for (const OJson& arg : command.value("args", OJson::array())) {
      std::string channel = arg.value("channel", "");
      std::string inst = arg.value("instId", "");
      bool known = std::any_of(listed.begin(), listed.end(),
                               [&](const sim::SymbolListing& l) { return l.symbol == inst; });
      bool candle = channel.starts_with("candle") && BarMs(channel.substr(6)) > 0;
      bool served = business ? candle : (channel == "tickers" || channel == "books5");
      if (!known || !served) {
        peer.Send(OJson{
            {"event", "error"},
            {"code", "60018"},
            {"msg", "Wrong URL or channel:" + channel + ",instId:" + inst +
                        " doesn't exist. Please use the correct URL, channel and "
                        "parameters referring to API document."},
            {"connId",
             conn_id}}.dump());
        continue;
      }
      subs.Update(peer.Id(), [&](std::set<std::string>& streams) {
        if (op == "subscribe") {
          streams.insert(channel + ":" + inst);
        } else {
          streams.erase(channel + ":" + inst);
        }
      });
      {
        std::lock_guard<std::mutex> lock(lock_);
        if (!answer_commands_) continue;
      }
      peer.Send(OJson{{"event", op}, {"arg", arg}, {"connId", conn_id}}.dump());
    }
  });
}

void FakeOKEx::InstallPrivateStream() {
  PrivateStream().OnFrame(
      [this](WsPeer& peer, const std::string& frame) { OnPrivateFrame(peer, frame); });
}

}  // namespace testkit
