// The fake WOO's shell: construction, the test's controls, the public
// stream's commands and pushes, and the private stream's login, topics and
// events.
#include "testkit/woo/fake.h"

#include "exchange/codec/hmac.h"
#include "testkit/woo/messages.h"

namespace testkit {

using sim::Decimal;
using OJson = woo::Json;

namespace {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A command's answer: {"id", "event", "success": true, "ts", "data": topic}
// or, refused, "errorMsg" instead of "data".
OJson Answer(const OJson& id, const std::string& event, const std::string& topic,
             const std::string& error = "") {
  OJson answer = {{"id", id}, {"event", event}, {"success", error.empty()}, {"ts", WallMs()}};
  if (error.empty()) {
    if (!topic.empty()) answer["data"] = topic;
  } else {
    answer["errorMsg"] = error;
  }
  return answer;
}

}  // namespace

FakeWoo::FakeWoo() : FakeWoo(Options{}) {}

FakeWoo::FakeWoo(Options options) : venue_(std::move(options)) {
  InstallRest();
  InstallAccountRest();
  bridge_ = std::make_unique<EngineBridge>(venue_.engine(), Pushes());
}

// The server goes first: its handlers use the members below it.
FakeWoo::~FakeWoo() { venue_.server().Stop(); }

std::string FakeWoo::BaseURL() const { return venue_.server().Url(); }
std::string FakeWoo::MarketWs() const { return venue_.server().WsUrl("/ws/stream"); }
std::string FakeWoo::NotifyWs() const { return venue_.server().WsUrl("/v2/ws/private/stream"); }

nlohmann::json FakeWoo::Endpoints() const {
  return {{"wo-sp", {{"BaseURL", BaseURL()}, {"MarketWs", MarketWs()}, {"NotifyWs", NotifyWs()}}}};
}

void FakeWoo::AddSymbol(const sim::SymbolListing& listing, const Decimal& price) {
  engine().AddSymbol(listing, price);
}

void FakeWoo::SetBook(const std::string& symbol, std::vector<sim::Level> bids,
                      std::vector<sim::Level> asks) {
  engine().SetBook(symbol, std::move(bids), std::move(asks));
}

void FakeWoo::SetQuote(const std::string& symbol, const Decimal& bid, const Decimal& bid_qty,
                       const Decimal& ask, const Decimal& ask_qty) {
  engine().SetBook(symbol, {{bid, bid_qty}}, {{ask, ask_qty}});
}

void FakeWoo::Trade(const std::string& symbol, const Decimal& price, const Decimal& qty) {
  engine().RecordTrade(symbol, price, qty);
}

void FakeWoo::AddAccount(const std::string& api_key, const std::string& secret,
                         const std::string& app_id) {
  venue_.AddAccount(api_key, secret);
  bool fresh;
  {
    std::lock_guard<std::mutex> lock(lock_);
    apps_[api_key] = app_id;
    fresh = app_ids_.insert(app_id).second;
  }
  if (fresh) InstallStreams(app_id);
}

void FakeWoo::SetBalance(const std::string& api_key, const std::string& asset, const Decimal& free,
                         const Decimal& locked) {
  engine().SetBalance(api_key, asset, free, locked);
}

bool FakeWoo::Fill(int64_t order_id, const Decimal& qty) { return engine().Fill(order_id, qty); }

bool FakeWoo::Cancel(int64_t order_id) { return engine().CancelById(order_id); }

void FakeWoo::FailNext(const std::string& method, const std::string& path, int status, int code,
                       const std::string& message, int times) {
  Reply reply;
  reply.status = status;
  reply.body = woo::ErrorBody(code, message).dump();
  venue_.failures().FailNext(method, path, reply, times);
}

void FakeWoo::RefuseAuth(const std::string& message) {
  std::lock_guard<std::mutex> lock(lock_);
  refuse_auth_ = message;
}

void FakeWoo::AnswerAuth(bool on) {
  std::lock_guard<std::mutex> lock(lock_);
  answer_auth_ = on;
}

void FakeWoo::DropMarketStreams() {
  std::set<std::string> apps;
  {
    std::lock_guard<std::mutex> lock(lock_);
    market_conns_.clear();
    apps = app_ids_;
  }
  for (const std::string& app : apps) MarketStream(app).Drop();
}

void FakeWoo::DropPrivateStreams() {
  std::set<std::string> apps;
  {
    std::lock_guard<std::mutex> lock(lock_);
    private_conns_.clear();
    apps = app_ids_;
  }
  for (const std::string& app : apps) PrivateStream(app).Drop();
}

void FakeWoo::PushMarket(const std::string& text) {
  std::set<std::string> apps;
  {
    std::lock_guard<std::mutex> lock(lock_);
    apps = app_ids_;
  }
  for (const std::string& app : apps) MarketStream(app).Push(text);
}

void FakeWoo::PushPrivate(const std::string& text) {
  std::set<std::string> apps;
  {
    std::lock_guard<std::mutex> lock(lock_);
    apps = app_ids_;
  }
  for (const std::string& app : apps) PrivateStream(app).Push(text);
}

void FakeWoo::PushUserEvent(const std::string& api_key, const nlohmann::json& event) {
  PushUser(api_key, event);
}

std::vector<Request> FakeWoo::Requests(std::string_view method, std::string_view path) const {
  return venue_.Requests(method, path);
}

bool FakeWoo::WaitRequests(std::string_view method, std::string_view path, size_t count,
                           std::chrono::milliseconds deadline) const {
  return venue_.WaitRequests(method, path, count, deadline);
}

bool FakeWoo::Subscribed(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [key, conn] : market_conns_) {
    if (conn.topics.contains(topic)) return true;
  }
  return false;
}

bool FakeWoo::WaitSubscribed(const std::string& topic, std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return Subscribed(topic); }, deadline);
}

bool FakeWoo::PrivateSubscribed(const std::string& api_key, const std::string& topic) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [key, conn] : private_conns_) {
    if (conn.account == api_key && conn.topics.contains(topic)) return true;
  }
  return false;
}

bool FakeWoo::WaitPrivateSubscribed(const std::string& api_key, const std::string& topic,
                                    std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return PrivateSubscribed(api_key, topic); }, deadline);
}

WsEndpoint& FakeWoo::MarketStream(const std::string& app_id) {
  return server().Ws("/ws/stream/" + app_id);
}

WsEndpoint& FakeWoo::PrivateStream(const std::string& app_id) {
  return server().Ws("/v2/ws/private/stream/" + app_id);
}

std::vector<nlohmann::json> FakeWoo::UserEvents(const std::string& api_key) const {
  return venue_.user_events().Events(api_key);
}

bool FakeWoo::WaitUserEvents(const std::string& api_key, size_t count,
                             std::chrono::milliseconds deadline) const {
  return venue_.user_events().Wait(api_key, count, deadline);
}

std::optional<int64_t> FakeWoo::EngineOrderId(const std::string& order_id) {
  try {
    size_t used = 0;
    int64_t id = std::stoll(order_id, &used);
    if (used != order_id.size()) return std::nullopt;
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool FakeWoo::PostOnly(int64_t order_id) const {
  std::lock_guard<std::mutex> lock(lock_);
  return post_only_.contains(order_id);
}

// ---- streams ----

void FakeWoo::InstallStreams(const std::string& app_id) {
  MarketStream(app_id).OnFrame([this, app_id](WsPeer& peer, const std::string& frame) {
    OnMarketFrame(app_id, peer, frame);
  });
  PrivateStream(app_id).OnFrame([this, app_id](WsPeer& peer, const std::string& frame) {
    OnPrivateFrame(app_id, peer, frame);
  });
}

void FakeWoo::OnMarketFrame(const std::string& app_id, WsPeer& peer, const std::string& frame) {
  OJson command = OJson::parse(frame, nullptr, false);
  if (command.is_discarded() || !command.is_object()) {
    peer.Send(Answer(nullptr, "", "", "Invalid request").dump());
    return;
  }
  std::string event = command.value("event", "");
  OJson id = command.value("id", OJson());
  if (event == "ping") {
    peer.Send(OJson{{"event", "pong"}, {"ts", WallMs()}}.dump());
    return;
  }
  if (event == "pong") return;
  if (event != "subscribe" && event != "unsubscribe") {
    peer.Send(Answer(id, event, "", "Invalid event").dump());
    return;
  }
  std::string topic = command.value("topic", "");
  size_t at = topic.find('@');
  bool known = at != std::string::npos && engine().Snapshot(topic.substr(0, at)).has_value() &&
               woo::KnownTopicKind(topic.substr(at + 1));
  if (!known) {
    peer.Send(Answer(id, event, "", "Invalid topic").dump());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto& topics = market_conns_[{app_id, peer.Id()}].topics;
    if (event == "subscribe") {
      topics.insert(topic);
    } else {
      topics.erase(topic);
    }
  }
  peer.Send(Answer(id, event, topic).dump());
}

void FakeWoo::OnPrivateFrame(const std::string& app_id, WsPeer& peer, const std::string& frame) {
  OJson command = OJson::parse(frame, nullptr, false);
  if (command.is_discarded() || !command.is_object()) {
    peer.Send(Answer(nullptr, "", "", "Invalid request").dump());
    return;
  }
  std::string event = command.value("event", "");
  OJson id = command.value("id", OJson());
  if (event == "ping") {
    peer.Send(OJson{{"event", "pong"}, {"ts", WallMs()}}.dump());
    return;
  }
  if (event == "pong") return;
  ConnKey key{app_id, peer.Id()};
  if (event == "auth") {
    OJson params = command.value("params", OJson::object());
    std::string apikey = params.is_object() ? params.value("apikey", "") : "";
    std::string sign = params.is_object() ? params.value("sign", "") : "";
    std::string ts =
        params.is_object() && params.contains("timestamp") && params["timestamp"].is_string()
            ? params["timestamp"].get<std::string>()
            : "";
    std::optional<std::string> secret = venue_.Secret(apikey);
    std::string refusal;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!answer_auth_) return;
      refusal = refuse_auth_;
      auto app = apps_.find(apikey);
      if (refusal.empty() && (!secret || app == apps_.end() || app->second != app_id)) {
        refusal = "the api key or secret is in wrong format";
      }
    }
    if (refusal.empty() && !woo::InWindow(ts, WallMs())) refusal = "timestamp is expired";
    if (refusal.empty() && exchange::HmacSha256Hex(*secret, "|" + ts) != sign) {
      refusal = "signature is invalid";
    }
    if (refusal.empty()) {
      std::lock_guard<std::mutex> lock(lock_);
      private_conns_[key].account = apikey;
    }
    peer.Send(Answer(id, "auth", "", refusal).dump());
    return;
  }
  if (event != "subscribe" && event != "unsubscribe") {
    peer.Send(Answer(id, event, "", "Invalid event").dump());
    return;
  }
  std::string topic = command.value("topic", "");
  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto conn = private_conns_.find(key);
    if (conn == private_conns_.end() || conn->second.account.empty()) {
      refusal = "Auth is needed.";
    } else if (topic != "executionreport" && topic != "positioninfo") {
      refusal = "Invalid topic";
    } else if (event == "subscribe") {
      conn->second.topics.insert(topic);
    } else {
      conn->second.topics.erase(topic);
    }
  }
  peer.Send(Answer(id, event, refusal.empty() ? topic : "", refusal).dump());
}

EngineBridge::Handlers FakeWoo::Pushes() {
  return {
      .order =
          [this](const sim::Order& order, std::string_view execution, const Decimal& price,
                 const Decimal& qty) {
            bool post_only;
            {
              std::lock_guard<std::mutex> lock(lock_);
              if (execution == "NEW" && placing_post_only_) post_only_.insert(order.id);
              post_only = post_only_.contains(order.id);
            }
            PushUser(order.account,
                     woo::ExecutionReport(order, post_only, execution, price, qty, WallMs()));
          },
      .balances =
          [this](const std::string& account, const std::map<std::string, sim::Balance>& changed) {
            PushUser(account, woo::PositionInfo(changed, WallMs()));
          },
      .market = [this](const sim::Market& market) { PushMarketData(market); },
  };
}

void FakeWoo::PushMarketData(const sim::Market& market) {
  const std::string prefix = market.listing.symbol + "@";
  std::vector<std::pair<ConnKey, std::string>> targets;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [key, conn] : market_conns_) {
      for (const std::string& topic : conn.topics) {
        if (topic.starts_with(prefix)) targets.emplace_back(key, topic);
      }
    }
  }
  int64_t now = WallMs();
  for (const auto& [key, topic] : targets) {
    std::optional<OJson> message = woo::MarketMessage(market, topic, now);
    if (message) MarketStream(key.first).PushTo(key.second, message->dump());
  }
}

void FakeWoo::PushUser(const std::string& account, const nlohmann::json& event) {
  venue_.user_events().Record(account, event);
  std::string topic = event.value("topic", "");
  std::vector<ConnKey> targets;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [key, conn] : private_conns_) {
      if (conn.account == account && conn.topics.contains(topic)) targets.push_back(key);
    }
  }
  for (const ConnKey& key : targets) PrivateStream(key.first).PushTo(key.second, event.dump());
}

}  // namespace testkit
