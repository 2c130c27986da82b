// The fake FTX's shell: construction, the test's controls, FTX's record
// shapes, and the stream with its public channels, login and private
// channels.
#include "testkit/ftx/fake.h"

#include <zlib.h>

#include <cstdlib>
#include <ctime>

#include "exchange/codec/hmac.h"

namespace testkit {

using sim::Decimal;
using OJson = FakeFTX::OJson;

namespace {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// FTX writes its numbers as Python writes floats ("20000.0", "1e-05").
OJson Num(const Decimal& d) { return OJson(std::stod(d.String())); }

// "2019-03-05T09:56:55.728933+00:00"
std::string Iso(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d000+00:00",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

std::string Key(const std::string& channel, const std::string& market) {
  return channel + ":" + market;
}

OJson Levels(const std::vector<sim::Level>& side, size_t limit) {
  OJson out = OJson::array();
  for (size_t i = 0; i < side.size() && i < limit; ++i) {
    out.push_back(OJson::array({Num(side[i].price), Num(side[i].qty)}));
  }
  return out;
}

}  // namespace

Reply FakeFTX::Error(int status, const std::string& error) {
  Reply reply;
  reply.status = status;
  reply.body = OJson{{"success", false}, {"error", error}}.dump();
  return reply;
}

uint32_t FakeFTX::Checksum(const std::vector<sim::Level>& bids,
                           const std::vector<sim::Level>& asks) {
  std::string text;
  for (size_t i = 0; i < 100 && (i < bids.size() || i < asks.size()); ++i) {
    for (const auto* side : {&bids, &asks}) {
      if (i >= side->size()) continue;
      if (!text.empty()) text += ':';
      text += Num((*side)[i].price).dump() + ":" + Num((*side)[i].qty).dump();
    }
  }
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

FakeFTX::FakeFTX() : FakeFTX(Options{}) {}

FakeFTX::FakeFTX(Options options) : kind_(options.market), venue_(std::move(options)) {
  InstallPublicRest();
  InstallAccountRest();
  InstallOrderRest();
  Stream().OnFrame([this](WsPeer& peer, const std::string& frame) { OnFrame(peer, frame); });
  bridge_ = std::make_unique<EngineBridge>(venue_.engine(), Pushes());
}

// The server goes first: its handlers use the members below it.
FakeFTX::~FakeFTX() { venue_.server().Stop(); }

nlohmann::json FakeFTX::Endpoints() const {
  return {{ExchangeKey(),
           {{"BaseURL", BaseURL()}, {"MarketWs", StreamURL()}, {"NotifyWs", StreamURL()}}}};
}

std::string FakeFTX::AddSpot(const std::string& base, const std::string& quote,
                             const Decimal& price, sim::SymbolListing listing) {
  listing.base = base;
  listing.quote = quote;
  listing.symbol = base + "/" + quote;
  listing.contract = false;
  engine().AddSymbol(listing, price);
  return listing.symbol;
}

std::string FakeFTX::AddPerp(const std::string& base, const Decimal& price,
                             sim::SymbolListing listing) {
  listing.base = base;
  listing.quote = "USD";
  listing.symbol = base + "-PERP";
  listing.contract = true;
  listing.inverse = false;
  listing.contract_size = Decimal(1);
  listing.margin_asset = "USD";
  engine().AddSymbol(listing, price);
  return listing.symbol;
}

std::string FakeFTX::AddFuture(const std::string& name, const std::string& base,
                               const Decimal& price) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    dated_.insert(name);
  }
  sim::SymbolListing listing{.symbol = name, .base = base, .quote = "USD"};
  listing.contract = true;
  listing.margin_asset = "USD";
  engine().AddSymbol(listing, price);
  return name;
}

void FakeFTX::SetBook(const std::string& market, std::vector<sim::Level> bids,
                      std::vector<sim::Level> asks) {
  engine().SetBook(market, std::move(bids), std::move(asks));
}

void FakeFTX::Trade(const std::string& market, const Decimal& price, const Decimal& qty) {
  engine().RecordTrade(market, price, qty);
}

void FakeFTX::AddAccount(const std::string& api_key, const std::string& secret) {
  venue_.AddAccount(api_key, secret);
}

void FakeFTX::AddDeposit(const std::string& api_key, const std::string& coin,
                         const std::string& size, const std::string& status) {
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(lock_);
    id = next_transfer_++;
  }
  std::string time = Iso(WallMs());
  std::string text = OJson{{"coin", coin},
                           {"confirmations", 64},
                           {"confirmedTime", time},
                           {"fee", 0},
                           {"id", id},
                           {"sentTime", time},
                           {"size", "@SIZE@"},
                           {"status", status},
                           {"time", time},
                           {"txid", "0x8078356ae4b06a036d64747546c274af19581f1c78c510b60505798a7ffcaf1"}}
                         .dump();
  text.replace(text.find("\"@SIZE@\""), 8, size);
  if (status == "confirmed") {
    auto balances = engine().Balances(api_key);
    Decimal free = balances.contains(coin) ? balances[coin].free : Decimal();
    Decimal locked = balances.contains(coin) ? balances[coin].locked : Decimal();
    engine().SetBalance(api_key, coin, free + Decimal::MustParse(size), locked);
  }
  std::lock_guard<std::mutex> lock(lock_);
  deposits_[api_key].push_back(std::move(text));
}

void FakeFTX::FailNext(const std::string& method, const std::string& path, int status,
                       const std::string& error, int times) {
  venue_.failures().FailNext(method, path, Error(status, error), times);
}

void FakeFTX::CorruptChecksums(int count) {
  std::lock_guard<std::mutex> lock(lock_);
  corrupt_ = count;
}

void FakeFTX::RefuseLogins(bool on) {
  std::lock_guard<std::mutex> lock(lock_);
  refuse_logins_ = on;
}

void FakeFTX::AnswerSubscriptions(bool on) {
  std::lock_guard<std::mutex> lock(lock_);
  answer_subscriptions_ = on;
}

void FakeFTX::Push(const std::string& text) { Stream().Push(text); }

void FakeFTX::DropStreams() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    conns_.clear();
  }
  Stream().Drop();
}

bool FakeFTX::Subscribed(const std::string& channel, const std::string& market) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [id, conn] : conns_) {
    if (conn.subs.contains(Key(channel, market))) return true;
  }
  return false;
}

bool FakeFTX::WaitSubscribed(const std::string& channel, const std::string& market,
                             std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return Subscribed(channel, market); }, deadline);
}

bool FakeFTX::WaitPrivateSubscribed(const std::string& api_key, const std::string& channel,
                                    std::chrono::milliseconds deadline) const {
  return WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(lock_);
        for (const auto& [id, conn] : conns_) {
          if (conn.account == api_key && conn.channels.contains(channel)) return true;
        }
        return false;
      },
      deadline);
}

std::optional<int64_t> FakeFTX::EngineOrderId(const std::string& order_id) {
  if (order_id.empty() || order_id.size() > 18 ||
      order_id.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(order_id);
}

bool FakeFTX::IsPerp(const std::string& market) const { return market.ends_with("-PERP"); }

// ---- shapes ----

OJson FakeFTX::MarketRecord(const sim::Market& m) const {
  const sim::SymbolListing& l = m.listing;
  bool future = l.contract;
  auto best = [](const std::vector<sim::Level>& side) {
    return side.empty() ? OJson(nullptr) : Num(side.front().price);
  };
  return {{"name", l.symbol},
          {"enabled", true},
          {"postOnly", false},
          {"priceIncrement", Num(l.tick_size)},
          {"sizeIncrement", Num(l.step_size)},
          {"minProvideSize", Num(l.min_qty)},
          {"last", Num(m.last)},
          {"bid", best(m.bids)},
          {"ask", best(m.asks)},
          {"price", Num(m.last)},
          {"type", future ? "future" : "spot"},
          {"baseCurrency", future ? OJson(nullptr) : OJson(l.base)},
          {"quoteCurrency", future ? OJson(nullptr) : OJson(l.quote)},
          {"underlying", future ? OJson(l.base) : OJson(nullptr)},
          {"restricted", false},
          {"highLeverageFeeExempt", future},
          {"change1h", 0.0},
          {"change24h", 0.0},
          {"changeBod", 0.0},
          {"quoteVolume24h", Num(m.quote_volume)},
          {"volumeUsd24h", Num(m.quote_volume)}};
}

OJson FakeFTX::TickerData(const sim::Market& m) const {
  auto side = [](const std::vector<sim::Level>& levels, bool qty) {
    if (levels.empty()) return OJson(nullptr);
    return Num(qty ? levels.front().qty : levels.front().price);
  };
  int64_t ms = WallMs();
  return {{"bid", side(m.bids, false)},
          {"ask", side(m.asks, false)},
          {"bidSize", side(m.bids, true)},
          {"askSize", side(m.asks, true)},
          {"last", Num(m.last)},
          {"time", static_cast<double>(ms) / 1000.0}};
}

OJson FakeFTX::OrderRecord(const sim::Order& o) const {
  OrderExtra extra;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (auto it = extras_.find(o.id); it != extras_.end()) {
      extra = it->second;
    } else if (placing_) {
      extra = *placing_;
    }
  }
  Decimal avg = o.executed_qty.IsPositive()
                    ? (o.avg_price.IsZero() ? o.cum_quote_qty.DivRound(o.executed_qty, 8)
                                            : o.avg_price)
                    : Decimal();
  return {{"id", o.id},
          {"clientId", extra.client_id.empty() ? OJson(nullptr) : OJson(extra.client_id)},
          {"market", o.symbol},
          {"type", extra.type},
          {"side", o.side == sim::Side::kBuy ? "buy" : "sell"},
          {"price", o.type == "MARKET" ? OJson(nullptr) : Num(o.price)},
          {"size", Num(o.orig_qty)},
          {"status", o.Working() ? "open" : "closed"},
          {"filledSize", Num(o.executed_qty)},
          {"remainingSize", o.Working() ? Num(o.Remaining()) : OJson(0.0)},
          {"reduceOnly", extra.reduce_only},
          {"liquidation", false},
          {"avgFillPrice", avg.IsZero() ? OJson(nullptr) : Num(avg)},
          {"postOnly", extra.post_only},
          {"ioc", extra.ioc},
          {"createdAt", Iso(o.time)},
          {"future", IsPerp(o.symbol) ? OJson(o.symbol) : OJson(nullptr)}};
}

OJson FakeFTX::FillRecord(const sim::Order& o, const Decimal& price, const Decimal& qty) const {
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(lock_);
    id = next_fill_++;
  }
  return {{"fee", 0.0},
          {"feeRate", 0.0},
          {"future", IsPerp(o.symbol) ? OJson(o.symbol) : OJson(nullptr)},
          {"id", id},
          {"liquidity", "maker"},
          {"market", o.symbol},
          {"orderId", o.id},
          {"tradeId", id},
          {"price", Num(price)},
          {"side", o.side == sim::Side::kBuy ? "buy" : "sell"},
          {"size", Num(qty)},
          {"time", Iso(WallMs())},
          {"type", "order"}};
}

// ---- the stream ----

std::string FakeFTX::BookMessage(const std::string& market, const std::string& type,
                                 const OJson& bids, const OJson& asks, uint32_t checksum) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (corrupt_ > 0) {
      --corrupt_;
      checksum ^= 0x5a5a5a5au;
    }
  }
  return OJson{{"channel", "orderbook"},
               {"market", market},
               {"type", type},
               {"data",
                {{"time", static_cast<double>(WallMs()) / 1000.0},
                 {"checksum", checksum},
                 {"bids", bids},
                 {"asks", asks},
                 {"action", type}}}}
      .dump();
}

void FakeFTX::OnFrame(WsPeer& peer, const std::string& frame) {
  OJson command = OJson::parse(frame, nullptr, false);
  auto error = [&peer](int code, const std::string& msg) {
    peer.Send(OJson{{"type", "error"}, {"code", code}, {"msg", msg}}.dump());
  };
  if (command.is_discarded() || !command.is_object()) return error(400, "Invalid JSON");
  std::string op = command.value("op", "");
  if (op == "ping") return peer.Send(R"({"type": "pong"})");
  if (op == "login") {
    OJson args = command.value("args", OJson::object());
    std::string key = args.is_object() ? args.value("key", "") : "";
    std::string sign = args.is_object() ? args.value("sign", "") : "";
    int64_t time = args.is_object() && args.contains("time") && args["time"].is_number_integer()
                       ? args["time"].get<int64_t>()
                       : 0;
    std::optional<std::string> secret = venue_.Secret(key);
    bool valid = secret && std::llabs(time - WallMs()) < 30'000 &&
                 exchange::HmacSha256Hex(*secret, std::to_string(time) + "websocket_login") == sign;
    std::lock_guard<std::mutex> lock(lock_);
    Conn& conn = conns_[peer.Id()];
    if (!conn.account.empty()) return error(400, "Already logged in");
    if (!valid || refuse_logins_) return error(400, "Invalid login credentials");
    conn.account = key;  // FTX answers an accepted login with nothing
    return;
  }
  if (op != "subscribe" && op != "unsubscribe") return error(400, "Invalid op");
  std::string channel = command.value("channel", "");
  bool on = op == "subscribe";
  if (channel == "orders" || channel == "fills") {
    std::lock_guard<std::mutex> lock(lock_);
    Conn& conn = conns_[peer.Id()];
    if (conn.account.empty()) return error(400, "Not logged in");
    if (on && conn.channels.contains(channel)) return error(400, "Already subscribed");
    if (!on && !conn.channels.contains(channel)) return error(400, "Not subscribed");
    if (on) {
      conn.channels.insert(channel);
    } else {
      conn.channels.erase(channel);
    }
    if (answer_subscriptions_) {
      peer.Send(OJson{{"type", on ? "subscribed" : "unsubscribed"}, {"channel", channel}}.dump());
    }
    return;
  }
  if (channel != "ticker" && channel != "orderbook") return error(400, "Invalid channel");
  std::string market = command.value("market", "");
  std::optional<sim::Market> snapshot = engine().Snapshot(market);  // before lock_
  if (!snapshot) return error(404, "No such market: " + market);
  std::string partial;
  if (on && channel == "orderbook") {
    partial = BookMessage(market, "partial", Levels(snapshot->bids, 100),
                          Levels(snapshot->asks, 100), Checksum(snapshot->bids, snapshot->asks));
  }
  std::lock_guard<std::mutex> lock(lock_);
  Conn& conn = conns_[peer.Id()];
  std::string key = Key(channel, market);
  if (on && conn.subs.contains(key)) return error(400, "Already subscribed");
  if (!on && !conn.subs.contains(key)) return error(400, "Not subscribed");
  OJson answer = {{"type", on ? "subscribed" : "unsubscribed"},
                  {"channel", channel},
                  {"market", market}};
  peer.Send(answer.dump());
  if (!on) {
    conn.subs.erase(key);
    conn.books.erase(market);
    return;
  }
  conn.subs.insert(key);
  if (channel == "orderbook") {
    Sent& sent = conn.books[market];
    for (size_t i = 0; i < snapshot->bids.size() && i < 100; ++i) {
      sent.bids[snapshot->bids[i].price] = snapshot->bids[i].qty;
    }
    for (size_t i = 0; i < snapshot->asks.size() && i < 100; ++i) {
      sent.asks[snapshot->asks[i].price] = snapshot->asks[i].qty;
    }
    // Under lock_, so no update of the book can overtake its snapshot.
    peer.Send(partial);
  }
}

EngineBridge::Handlers FakeFTX::Pushes() {
  return {
      .order =
          [this](const sim::Order& order, std::string_view execution, const Decimal& price,
                 const Decimal& qty) {
            PushUser(order.account, "orders", OrderRecord(order));
            if (execution == "TRADE") PushUser(order.account, "fills", FillRecord(order, price, qty));
          },
      .market = [this](const sim::Market& market) { PushMarket(market); },
  };
}

void FakeFTX::PushMarket(const sim::Market& market) {
  const std::string& name = market.listing.symbol;
  std::vector<sim::Level> bids(market.bids.begin(),
                               market.bids.begin() + std::min<size_t>(market.bids.size(), 100));
  std::vector<sim::Level> asks(market.asks.begin(),
                               market.asks.begin() + std::min<size_t>(market.asks.size(), 100));
  const uint32_t checksum = Checksum(bids, asks);
  const std::string ticker =
      OJson{{"channel", "ticker"}, {"market", name}, {"type", "update"}, {"data", TickerData(market)}}
          .dump();
  std::vector<std::pair<int, std::string>> out;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& [id, conn] : conns_) {
      if (conn.subs.contains(Key("ticker", name))) out.emplace_back(id, ticker);
      if (!conn.subs.contains(Key("orderbook", name))) continue;
      Sent& sent = conn.books[name];
      Sent now;
      for (const sim::Level& l : bids) now.bids[l.price] = l.qty;
      for (const sim::Level& l : asks) now.asks[l.price] = l.qty;
      // The levels that changed, and those gone with size 0.
      auto diff = [](const auto& before, const auto& after) {
        OJson changes = OJson::array();
        for (const auto& [price, qty] : after) {
          auto it = before.find(price);
          if (it == before.end() || it->second != qty) {
            changes.push_back(OJson::array({Num(price), Num(qty)}));
          }
        }
        for (const auto& [price, qty] : before) {
          if (!after.contains(price)) changes.push_back(OJson::array({Num(price), 0}));
        }
        return changes;
      };
      OJson bid_changes = diff(sent.bids, now.bids);
      OJson ask_changes = diff(sent.asks, now.asks);
      if (bid_changes.empty() && ask_changes.empty()) continue;
      sent = std::move(now);
      uint32_t sum = checksum;
      if (corrupt_ > 0) {
        --corrupt_;
        sum ^= 0x5a5a5a5au;
      }
      out.emplace_back(id, OJson{{"channel", "orderbook"},
                                 {"market", name},
                                 {"type", "update"},
                                 {"data",
                                  {{"time", static_cast<double>(WallMs()) / 1000.0},
                                   {"checksum", sum},
                                   {"bids", bid_changes},
                                   {"asks", ask_changes},
                                   {"action", "update"}}}}
                               .dump());
    }
    // Queued under lock_, in the order the book changed.
    for (auto& [id, text] : out) Stream().PushTo(id, std::move(text));
  }
}

void FakeFTX::PushUser(const std::string& account, const std::string& channel,
                       const OJson& data) {
  OJson message = {{"channel", channel}, {"type", "update"}, {"data", data}};
  venue_.user_events().Record(account, nlohmann::json::parse(message.dump()));
  std::vector<int> to;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [id, conn] : conns_) {
      if (conn.account == account && conn.channels.contains(channel)) to.push_back(id);
    }
  }
  for (int id : to) Stream().PushTo(id, message.dump());
}

}  // namespace testkit
