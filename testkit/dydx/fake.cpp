// The fake dYdX's shell: construction, the test's controls, the stream
// address with its order-book and account channels, and the records in
// dYdX's shapes.
#include "testkit/dydx/fake.h"

#include "exchange/codec/hmac.h"
#include "testkit/dydx/shapes.h"

namespace testkit {

using sim::Decimal;

FakeDydx::FakeDydx() : FakeDydx(Options{}) {}

FakeDydx::FakeDydx(Options options) : venue_(std::move(options)) {
  InstallRest();
  InstallOrderRest();
  InstallStream();
  bridge_ = std::make_unique<EngineBridge>(venue_.engine(), Pushes());
}

// The server goes first: its handlers use the members below it.
FakeDydx::~FakeDydx() { venue_.server().Stop(); }

std::string FakeDydx::BaseURL() const { return venue_.server().Url(); }
std::string FakeDydx::WsURL() const { return venue_.server().WsUrl("/v3/ws"); }

nlohmann::json FakeDydx::Endpoints() const {
  return {{"dy-uc", {{"BaseURL", BaseURL()}, {"MarketWs", WsURL()}, {"NotifyWs", WsURL()}}}};
}

std::string FakeDydx::AddMarket(const std::string& base, const Decimal& price,
                                sim::SymbolListing filters) {
  filters.symbol = base + "-USD";
  filters.base = base;
  filters.quote = "USD";
  filters.contract = true;
  filters.inverse = false;
  filters.contract_size = Decimal(1);
  filters.margin_asset = "USD";
  // The engine counts sizes and prices from their minimum in steps.
  if (!sim::OnStep(filters.min_price, Decimal(), filters.tick_size)) {
    filters.min_price = filters.tick_size;
  }
  if (!sim::OnStep(filters.min_qty, Decimal(), filters.step_size)) filters.min_qty = filters.step_size;
  engine().AddSymbol(filters, price);
  return filters.symbol;
}

void FakeDydx::SetBook(const std::string& market, std::vector<sim::Level> bids,
                       std::vector<sim::Level> asks) {
  engine().SetBook(market, std::move(bids), std::move(asks));
}

void FakeDydx::Trade(const std::string& market, const Decimal& price, const Decimal& qty) {
  engine().RecordTrade(market, price, qty);
}

void FakeDydx::AddAccount(const std::string& api_key, const std::string& secret,
                          const std::string& passphrase, std::string_view stark_public_key) {
  venue_.AddAccount(api_key, secret);
  auto decoded = dydx::DecodeBase64URL(secret);
  std::lock_guard<std::mutex> lock(lock_);
  AccountRecord record;
  record.secret = decoded ? *decoded : secret;
  record.passphrase = passphrase;
  record.stark_key = std::string(stark_public_key);
  record.position_id = std::to_string(1000 + accounts_.size());
  record.id = "acct-" + record.position_id;
  accounts_[api_key] = std::move(record);
}

void FakeDydx::SetBalance(const std::string& api_key, const Decimal& usd) {
  engine().SetBalance(api_key, "USD", usd);
}

std::string FakeDydx::PositionID(const std::string& api_key) const {
  auto account = Account(api_key);
  return account ? account->position_id : "";
}

std::optional<FakeDydx::AccountRecord> FakeDydx::Account(const std::string& api_key) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = accounts_.find(api_key);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

bool FakeDydx::Fill(int64_t order_id, const Decimal& qty) { return engine().Fill(order_id, qty); }

bool FakeDydx::Cancel(int64_t order_id) { return engine().CancelById(order_id); }

void FakeDydx::FailNext(const std::string& method, const std::string& path, int status,
                        const std::string& message, int times) {
  Reply reply;
  reply.status = status;
  reply.body = dydx::ErrorBody(message).dump();
  venue_.failures().FailNext(method, path, reply, times);
}

void FakeDydx::RefuseSubscribe(const std::string& message) {
  std::lock_guard<std::mutex> lock(lock_);
  refuse_subscribe_ = message;
}

void FakeDydx::AnswerSubscribe(bool on) {
  std::lock_guard<std::mutex> lock(lock_);
  answer_subscribe_ = on;
}

void FakeDydx::DropStreams() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    conns_.clear();
  }
  Stream().Drop();
}

void FakeDydx::Push(const std::string& text) { Stream().Push(text); }

void FakeDydx::PushAccount(const std::string& api_key, const Json& contents) {
  PushUser(api_key, contents);
}

std::vector<Request> FakeDydx::Requests(std::string_view method, std::string_view path) const {
  return venue_.Requests(method, path);
}

bool FakeDydx::WaitRequests(std::string_view method, std::string_view path, size_t count,
                            std::chrono::milliseconds deadline) const {
  return venue_.WaitRequests(method, path, count, deadline);
}

int FakeDydx::Subscribed(const std::string& market) const {
  std::lock_guard<std::mutex> lock(lock_);
  int count = 0;
  for (const auto& [id, conn] : conns_) count += conn.markets.contains(market) ? 1 : 0;
  return count;
}

bool FakeDydx::WaitSubscribed(const std::string& market, int connections,
                              std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return Subscribed(market) >= connections; }, deadline);
}

bool FakeDydx::AccountSubscribed(const std::string& api_key) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [id, conn] : conns_) {
    if (conn.account == api_key) return true;
  }
  return false;
}

bool FakeDydx::WaitAccountSubscribed(const std::string& api_key,
                                     std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return AccountSubscribed(api_key); }, deadline);
}

std::vector<nlohmann::json> FakeDydx::UserEvents(const std::string& api_key) const {
  return venue_.user_events().Events(api_key);
}

bool FakeDydx::WaitUserEvents(const std::string& api_key, size_t count,
                              std::chrono::milliseconds deadline) const {
  return venue_.user_events().Wait(api_key, count, deadline);
}

std::optional<int64_t> FakeDydx::EngineOrderId(const std::string& order_id) {
  try {
    size_t used = 0;
    int64_t id = std::stoll(order_id, &used);
    if (used != order_id.size() || id <= 0) return std::nullopt;
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- records ----

FakeDydx::Json FakeDydx::OrderJson(const sim::Order& o) const {
  bool post_only;
  std::string expires;
  {
    std::lock_guard<std::mutex> lock(lock_);
    post_only = post_only_.contains(o.id);
    auto it = expirations_.find(o.id);
    if (it != expirations_.end()) expires = it->second;
  }
  return dydx::OrderRecord(o, post_only, expires);
}

FakeDydx::Json FakeDydx::AccountJson(const std::string& api_key) {
  auto balances = engine().Balances(api_key);
  return AccountFrom(api_key, balances["USD"], engine().Positions(api_key));
}

FakeDydx::Json FakeDydx::AccountFrom(const std::string& api_key, const sim::Balance& usd,
                           const std::vector<sim::Position>& positions) const {
  auto account = Account(api_key);
  if (!account) return Json::object();
  return dydx::AccountRecord(account->id, account->stark_key, account->position_id, usd,
                             positions);
}

FakeDydx::Json FakeDydx::PositionsJson(const std::string& api_key) {
  Json out = Json::array();
  for (const sim::Position& p : engine().Positions(api_key)) {
    if (p.amount.IsZero()) continue;
    out.push_back(dydx::PositionRecord(p));
  }
  return out;
}

// ---- the stream ----

void FakeDydx::InstallStream() {
  Stream().OnConnect([this](WsPeer& peer) {
    int64_t id;
    {
      std::lock_guard<std::mutex> lock(lock_);
      id = ++message_id_;
    }
    peer.Send(Json{{"type", "connected"},
                   {"connection_id", "conn-" + std::to_string(peer.Id())},
                   {"message_id", id}}
                  .dump());
  });
  Stream().OnFrame([this](WsPeer& peer, const std::string& frame) { OnFrame(peer, frame); });
}

void FakeDydx::OnFrame(WsPeer& peer, const std::string& frame) {
  Json command = Json::parse(frame, nullptr, false);
  auto error = [&peer](const std::string& message) {
    peer.Send(Json{{"type", "error"},
                   {"message", message},
                   {"connection_id", "conn-" + std::to_string(peer.Id())}}
                  .dump());
  };
  if (command.is_discarded() || !command.is_object()) return error("Invalid message");
  std::string type = command.value("type", "");
  std::string channel = command.value("channel", "");
  if (type == "ping") {
    peer.Send(Json{{"type", "pong"}}.dump());
    return;
  }
  if (type != "subscribe" && type != "unsubscribe") return error("Invalid type: " + type);
  if (channel == "v3_orderbook") {
    if (type == "subscribe") return SubscribeBook(peer, command);
    std::string market = command.value("id", "");
    {
      std::lock_guard<std::mutex> lock(lock_);
      conns_[peer.Id()].markets.erase(market);
    }
    peer.Send(Json{{"type", "unsubscribed"}, {"channel", channel}, {"id", market}}.dump());
    return;
  }
  if (channel == "v3_accounts") {
    if (type == "subscribe") return SubscribeAccount(peer, command);
    std::lock_guard<std::mutex> lock(lock_);
    conns_[peer.Id()].account.clear();
    return;
  }
  error("Invalid channel: " + channel);
}

void FakeDydx::SubscribeBook(WsPeer& peer, const Json& command) {
  std::string market = command.value("id", "");
  auto snapshot = engine().Snapshot(market);
  if (!snapshot) {
    peer.Send(Json{{"type", "error"}, {"message", "Invalid subscription id for channel"}}.dump());
    return;
  }
  std::lock_guard<std::mutex> lock(lock_);
  if (!books_.contains(market)) books_[market] = dydx::Sent(*snapshot, offset_);
  conns_[peer.Id()].markets.insert(market);
  peer.Send(Json{{"type", "subscribed"},
                 {"connection_id", "conn-" + std::to_string(peer.Id())},
                 {"message_id", ++message_id_},
                 {"channel", "v3_orderbook"},
                 {"id", market},
                 {"contents", dydx::BookSnapshot(books_[market])}}
                .dump());
}

void FakeDydx::SubscribeAccount(WsPeer& peer, const Json& command) {
  std::string key = command.value("apiKey", "");
  std::string timestamp = command.value("timestamp", "");
  std::string signature = command.value("signature", "");
  std::string passphrase = command.value("passphrase", "");
  auto account = Account(key);
  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!answer_subscribe_) return;
    refusal = refuse_subscribe_;
  }
  if (refusal.empty() && (!account || account->passphrase != passphrase)) {
    refusal = "Invalid API key or passphrase";
  }
  if (refusal.empty() && !dydx::FreshTimestamp(timestamp)) refusal = "Timestamp is too old";
  if (refusal.empty() &&
      dydx::Signature(account->secret, timestamp + "GET/ws/accounts") != signature) {
    refusal = "Invalid signature for API key";
  }
  if (!refusal.empty()) {
    peer.Send(Json{{"type", "error"}, {"message", refusal}}.dump());
    return;
  }
  Json orders = Json::array();
  for (const sim::Order& o : engine().OpenOrders(key, "")) orders.push_back(OrderJson(o));
  Json contents = {{"orders", orders}, {"account", AccountJson(key)}};
  std::lock_guard<std::mutex> lock(lock_);
  conns_[peer.Id()].account = key;
  peer.Send(Json{{"type", "subscribed"},
                 {"channel", "v3_accounts"},
                 {"connection_id", "conn-" + std::to_string(peer.Id())},
                 {"id", account->id},
                 {"message_id", ++message_id_},
                 {"contents", contents}}
                .dump());
}

EngineBridge::Handlers FakeDydx::Pushes() {
  return {
      .order =
          [this](const sim::Order& order, std::string_view execution, const Decimal&,
                 const Decimal&) {
            {
              std::lock_guard<std::mutex> lock(lock_);
              if (execution == "NEW" && placing_post_only_) post_only_.insert(order.id);
            }
            PushUser(order.account, Json{{"orders", Json::array({OrderJson(order)})}});
          },
      .balances =
          [this](const std::string& account, const std::map<std::string, sim::Balance>& changed) {
            // The listener holds the engine lock: the account is built from the change.
            auto usd = changed.find("USD");
            if (usd == changed.end()) return;
            PushUser(account, Json{{"accounts", Json::array({AccountFrom(account, usd->second, {})})}});
          },
      .market = [this](const sim::Market& market) { PushBookChange(market); },
      .positions =
          [this](const std::string& account, std::string_view,
                 const std::map<std::string, sim::Balance>& balances,
                 const std::vector<sim::Position>& positions) {
            Json list = Json::array();
            for (const sim::Position& p : positions) list.push_back(dydx::PositionRecord(p));
            Json contents = {{"positions", list}};
            if (auto usd = balances.find("USD"); usd != balances.end()) {
              contents["accounts"] = Json::array({AccountFrom(account, usd->second, positions)});
            }
            PushUser(account, contents);
          },
  };
}

void FakeDydx::PushBookChange(const sim::Market& market) {
  std::vector<int> targets;
  Json update;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = books_.find(market.listing.symbol);
    if (it == books_.end()) return;  // nobody has asked for it yet
    auto changes = dydx::Diff(it->second, market, offset_ + 1);
    if (!changes) return;
    ++offset_;
    update = {{"type", "channel_data"},
              {"id", market.listing.symbol},
              {"connection_id", ""},
              {"message_id", ++message_id_},
              {"channel", "v3_orderbook"},
              {"contents", *changes}};
    for (const auto& [id, conn] : conns_) {
      if (conn.markets.contains(market.listing.symbol)) targets.push_back(id);
    }
  }
  std::string text = update.dump();
  for (int id : targets) Stream().PushTo(id, text);
}

void FakeDydx::PushUser(const std::string& account, const Json& contents) {
  venue_.user_events().Record(account, nlohmann::json::parse(contents.dump()));
  std::vector<int> targets;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [conn_id, conn] : conns_) {
      if (conn.account == account) targets.push_back(conn_id);
    }
    auto it = accounts_.find(account);
    if (it != accounts_.end()) id = it->second.id;
  }
  Json message = {{"type", "channel_data"},
                  {"channel", "v3_accounts"},
                  {"id", id},
                  {"contents", contents}};
  std::string text = message.dump();
  for (int conn_id : targets) Stream().PushTo(conn_id, text);
}

}  // namespace testkit
