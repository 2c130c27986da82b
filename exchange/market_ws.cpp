// The market's WebSocket clients: subscriptions, their replies, and the push loop.
#include "exchange/market_ws.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <unordered_map>
#include <utility>

#include "exchange/market.h"
#include "exchange/model/json.h"
#include "exchange/model/log.h"
#include "exchange/model/value_map.h"

namespace exchange {
namespace {

std::string Reply(const std::string& action, int code, const std::string& message = "") {
  Json reply = Json::object();
  reply["action"] = action;
  reply["code"] = code;
  if (!message.empty()) reply["message"] = message;
  return reply.dump();
}

// The validated subscription, or the refusal's text.
using Parsed = std::pair<std::shared_ptr<MarketSubscription>, std::string>;

Parsed ParseKLine(const MarketSubscription& now, const ValueMap& msg) {
  const Json* intervals = msg.Find("intervals");
  if (!intervals || !intervals->is_object() || intervals->empty()) {
    return {nullptr, "intervals is empty"};
  }
  auto next = std::make_shared<MarketSubscription>(now);
  next->Intervals.clear();
  for (const auto& [symbol, list] : intervals->items()) {
    std::vector<std::string> texts;
    if (list.is_array()) {
      for (const auto& each : list) {
        if (each.is_string()) texts.push_back(each.get<std::string>());
      }
    }
    if (texts.empty()) return {nullptr, symbol + " intervals is empty"};
    next->Intervals[symbol] = std::move(texts);
  }
  return {next, ""};
}

// A whole number of levels, 0 for anything else. Counts past int64 (which
// JSON readers give as floating point) are as good as every level.
int64_t Levels(const Json& count) {
  constexpr double kMost = 9.2e18;
  if (count.is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(count.get<uint64_t>(), INT64_MAX));
  }
  if (count.is_number_integer()) return count.get<int64_t>();
  if (!count.is_number_float()) return 0;
  double d = count.get<double>();
  if (!(d >= 1) || d != std::floor(d)) return 0;
  return d >= kMost ? INT64_MAX : static_cast<int64_t>(d);
}

Parsed ParseDepth(const MarketSubscription& now, const ValueMap& msg) {
  const Json* max = msg.Find("max");
  if (!max || !max->is_object() || max->empty()) return {nullptr, "max is empty"};
  auto next = std::make_shared<MarketSubscription>(now);
  next->DepthMax.clear();
  for (const auto& [symbol, count] : max->items()) {
    int64_t levels = Levels(count);
    if (levels < 1) return {nullptr, symbol + " max less 1"};
    next->DepthMax[symbol] = levels;
  }
  return {next, ""};
}

Parsed ParseTicker(const MarketSubscription& now, const ValueMap& msg) {
  const Json* symbols = msg.Find("symbols");
  std::vector<std::string> list;
  if (symbols && symbols->is_array()) {
    for (const auto& each : *symbols) {
      if (each.is_string()) list.push_back(each.get<std::string>());
    }
  }
  if (list.empty()) return {nullptr, "symbols is empty"};
  auto next = std::make_shared<MarketSubscription>(now);
  next->Ticker = std::move(list);
  return {next, ""};
}

std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// Each record is encoded once per round, however many clients take it.
class RoundFrames {
 public:
  const std::string& KLineFrame(const KLinePtr& k) {
    auto [it, added] = klines_.try_emplace(k.get());
    if (added) it->second = Frame("notify.kline", "kline", Json(*k));
    return it->second;
  }
  const std::string& TickerFrame(const TickerPtr& t) {
    auto [it, added] = tickers_.try_emplace(t.get());
    if (added) it->second = Frame("notify.ticker", "ticker", Json(*t));
    return it->second;
  }
  // The book cut to `levels` per side.
  const std::string& DepthFrame(const DepthPtr& d, int64_t levels) {
    size_t cut = static_cast<size_t>(
        std::min<int64_t>(levels, static_cast<int64_t>(std::max(d->Bids.size(), d->Asks.size()))));
    auto [it, added] = depths_.try_emplace({d.get(), cut});
    if (added) {
      Depth copy;
      copy.Symbol = d->Symbol;
      copy.Bids.assign(d->Bids.begin(), d->Bids.begin() + std::min(cut, d->Bids.size()));
      copy.Asks.assign(d->Asks.begin(), d->Asks.begin() + std::min(cut, d->Asks.size()));
      it->second = Frame("notify.depth", "depth", Json(copy));
    }
    return it->second;
  }

 private:
  static std::string Frame(const char* action, const char* name, Json record) {
    Json frame = Json::object();
    frame["action"] = action;
    frame[name] = std::move(record);
    frame["code"] = 0;
    return frame.dump();
  }

  struct PairHash {
    size_t operator()(const std::pair<const Depth*, size_t>& p) const {
      return std::hash<const void*>()(p.first) ^ (p.second * 0x9e3779b97f4a7c15ULL);
    }
  };
  std::unordered_map<const KLine*, std::string> klines_;
  std::unordered_map<const Ticker*, std::string> tickers_;
  std::unordered_map<std::pair<const Depth*, size_t>, std::string, PairHash> depths_;
};

// Sends one client its records in order; false at the first failed send.
bool Push(Market& market, const MarketConn& client, RoundFrames& frames) {
  auto sub = client.Subscription();
  WsServerConn& conn = *client.Conn;
  for (const auto& [symbol, intervals] : sub->Intervals) {
    for (const std::string& interval : intervals) {
      if (KLinePtr k = market.LatestKLine(symbol, interval)) {
        if (conn.Send(frames.KLineFrame(k))) return false;
      }
    }
  }
  for (const auto& [symbol, levels] : sub->DepthMax) {
    DepthPtr d = market.LatestDepth(symbol);
    if (d && (!d->Bids.empty() || !d->Asks.empty())) {
      if (conn.Send(frames.DepthFrame(d, levels))) return false;
    }
  }
  for (const std::string& symbol : sub->Ticker) {
    if (TickerPtr t = market.LatestTicker(symbol)) {
      if (conn.Send(frames.TickerFrame(t))) return false;
    }
  }
  return true;
}

}  // namespace

// ---- MarketConn ----

MarketConn::MarketConn(std::shared_ptr<WsServerConn> conn)
    : Conn(std::move(conn)),
      Latest(std::chrono::steady_clock::now()),
      sub_(std::make_shared<MarketSubscription>()) {}

std::string MarketConn::Key() const { return Hex(this); }

std::shared_ptr<MarketSubscription const> MarketConn::Subscription() const {
  std::lock_guard guard(lock_);
  return sub_;
}

void MarketConn::Subscribe(std::shared_ptr<MarketSubscription const> next) {
  {
    std::lock_guard guard(lock_);
    sub_ = std::move(next);
  }
  Ready = true;
}

// ---- accepting ----

// The server's handler of one client: files it in the table for its life.
class MarketWs::Client : public WsServerHandler {
 public:
  explicit Client(MarketWs& owner) : owner_(owner) {}

  void OnOpen(const std::shared_ptr<WsServerConn>& conn) override {
    client_ = std::make_shared<MarketConn>(conn);
    owner_.Add(client_);
    Infof("Market accept ws from %v", conn->Remote());
  }
  Error OnMessage(const std::shared_ptr<WsServerConn>&, std::string_view payload) override {
    return owner_.OnMessage(*client_, payload);
  }
  void OnClosed(const std::shared_ptr<WsServerConn>& conn, const Error& why) override {
    Infof("Market ws from %v is closed by %v", conn->Remote(), why);
    owner_.Remove(client_->Key());
    client_.reset();
  }

 private:
  MarketWs& owner_;
  std::shared_ptr<MarketConn> client_;
};

MarketWs::MarketWs(Market& market, WsServerLimits limits)
    : market_(market), server_(std::make_unique<WsServer>(limits)) {}

MarketWs::~MarketWs() {
  Stop();
  server_->Stop();
}

void MarketWs::HandWs(WsUpgrade upgrade) {
  server_->Accept(std::move(upgrade), std::make_shared<Client>(*this));
}

void MarketWs::Add(const std::shared_ptr<MarketConn>& client) {
  std::unique_lock guard(clients_lock_);
  clients_[client->Key()] = client;
}

void MarketWs::Remove(const std::string& key) {
  std::shared_ptr<MarketConn> gone;  // released after the lock
  std::unique_lock guard(clients_lock_);
  auto found = clients_.find(key);
  if (found == clients_.end()) return;
  gone = std::move(found->second);
  clients_.erase(found);
}

size_t MarketWs::Clients() const {
  std::shared_lock guard(clients_lock_);
  return clients_.size();
}

Error MarketWs::OnMessage(MarketConn& client, std::string_view payload) {
  auto msg = ValueMap::Parse(payload);
  if (!msg.ok()) return msg.err();
  if (msg->Empty()) return {};
  std::string action = msg->GetString("action");
  Parsed parsed;
  auto now = client.Subscription();
  if (action == "sub.kline") {
    parsed = ParseKLine(*now, *msg);
  } else if (action == "sub.depth") {
    parsed = ParseDepth(*now, *msg);
  } else if (action == "sub.ticker") {
    parsed = ParseTicker(*now, *msg);
  } else {
    (void)client.Conn->Send(Reply("error", 10, "unknow action"));
    return Error::New("unknow action");
  }
  if (!parsed.first) return client.Conn->Send(Reply(action, 10, parsed.second));
  // The push loop reads the whole subscription at once, so it never sees half of one.
  client.Subscribe(std::move(parsed.first));
  return client.Conn->Send(Reply(action, 0));
}

// ---- push loop ----

void MarketWs::Start() {
  std::lock_guard guard(loop_lock_);
  if (loop_.joinable()) return;
  stop_ = false;
  loop_ = std::thread([this] { Loop(); });
}

void MarketWs::Stop() {
  std::thread ending;
  {
    std::lock_guard guard(loop_lock_);
    if (!loop_.joinable()) return;
    stop_ = true;
    ending = std::move(loop_);
  }
  wake_.notify_all();
  ending.join();
}

void MarketWs::Loop() {
  auto next = std::chrono::steady_clock::now();
  // How long the rounds took, told when the loop stops (for sizing a host).
  int64_t rounds = 0;
  std::chrono::nanoseconds total{0}, longest{0};
  while (true) {
    next += market_.NotifyDelay.AsTime();
    {
      std::unique_lock guard(loop_lock_);
      if (wake_.wait_until(guard, next, [this] { return stop_; })) break;
    }
    // A round that overran its tick is not made up for with a burst.
    next = std::max(next, std::chrono::steady_clock::now() - market_.NotifyDelay.AsTime());
    auto started = std::chrono::steady_clock::now();
    try {
      Round();
    } catch (const std::exception& e) {
      ErrorLogf("Market proc notify panic with %v, callstack is \n%v", e.what(), "");
    }
    auto took = std::chrono::steady_clock::now() - started;
    ++rounds;
    total += took;
    longest = std::max<std::chrono::nanoseconds>(longest, took);
  }
  if (rounds > 0) {
    Infof("Market notify %v rounds took %v on average, %v at most", rounds,
          Duration(total / rounds), Duration(longest));
  }
  Infof("Market notify loop is stopped");
}

void MarketWs::Round() {
  std::vector<std::shared_ptr<MarketConn>> clients;
  {
    std::shared_lock guard(clients_lock_);
    clients.reserve(clients_.size());
    for (const auto& [key, client] : clients_) clients.push_back(client);
  }
  auto now = std::chrono::steady_clock::now();
  RoundFrames frames;
  for (const auto& client : clients) {
    if (client->Conn->Closed()) continue;
    if (!client->Ready) {
      if (now - client->Latest > market_.WaitTimeout.AsTime()) client->Conn->Close();
      continue;
    }
    if (!Push(market_, *client, frames)) client->Conn->Close();
  }
}

}  // namespace exchange
