// The fake Binance's shell: construction, the test's controls, the market
// stream's commands and pushes, and the user-data stream's events.
#include "testkit/binance/fake.h"

#include <random>

#include "testkit/binance/messages.h"

namespace testkit {

using OJson = binance::Json;
using sim::Decimal;

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The streams that a combined-stream handshake names: "/stream?streams=a/b".
std::set<std::string> HandshakeStreams(const Request& handshake) {
  std::set<std::string> out;
  std::string list = PercentDecode(handshake.Param("streams"));
  size_t start = 0;
  while (start < list.size()) {
    size_t slash = list.find('/', start);
    if (slash == std::string::npos) slash = list.size();
    if (slash > start) out.insert(list.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The levels of a partial book stream: "depth5", "depth10" or "depth20",
// optionally with an update speed ("depth20@100ms"); 0 for other kinds.
size_t PartialDepthLevels(std::string_view kind) {
  std::string_view levels = kind.substr(0, kind.find('@'));
  if (levels == "depth5") return 5;
  if (levels == "depth10") return 10;
  if (levels == "depth20") return 20;
  return 0;
}

}  // namespace

// Turns the engine's changes into stream messages.
class FakeBinance::Events : public sim::Listener {
 public:
  explicit Events(FakeBinance& fake) : fake_(fake) {}

  void OrderChanged(const sim::Order& order, std::string_view execution, const Decimal& last_price,
                    const Decimal& last_qty) override {
    fake_.PushUser(order.account, binance::ExecutionReport(order, execution, last_price, last_qty,
                                                           fake_.clock_->NowMs()));
  }
  void BalancesChanged(const std::string& account,
                       const std::map<std::string, sim::Balance>& changed) override {
    fake_.PushUser(account, binance::AccountPosition(changed, fake_.clock_->NowMs()));
  }
  void BalanceDelta(const std::string& account, const std::string& asset,
                    const Decimal& delta) override {
    fake_.PushUser(account, binance::BalanceUpdate(asset, delta, fake_.clock_->NowMs()));
  }
  void MarketChanged(const sim::Market& market) override { fake_.PushMarket(market); }

 private:
  FakeBinance& fake_;
};

FakeBinance::FakeBinance() : FakeBinance(Options{}) {}

FakeBinance::FakeBinance(Options options)
    : clock_(options.clock ? options.clock : std::make_shared<sim::ManualClock>()),
      engine_(*clock_),
      events_(std::make_unique<Events>(*this)),
      server_(options.server),
      key_seed_(options.seed) {
  engine_.SetListener(events_.get());
  InstallRest();
  InstallAccountRest();
  InstallMarketStream();
}

FakeBinance::~FakeBinance() { engine_.SetListener(nullptr); }

std::string FakeBinance::BaseURL() const { return server_.Url(); }
std::string FakeBinance::MarketWs() const { return server_.WsUrl("/stream"); }
std::string FakeBinance::NotifyWs() const { return server_.WsUrl("/ws"); }

nlohmann::json FakeBinance::Endpoints(const std::string& exchange_key) const {
  return {
      {exchange_key, {{"BaseURL", BaseURL()}, {"MarketWs", MarketWs()}, {"NotifyWs", NotifyWs()}}}};
}

void FakeBinance::AddSymbol(const sim::SymbolListing& listing, const Decimal& price) {
  engine_.AddSymbol(listing, price);
}

void FakeBinance::SetBook(const std::string& symbol, std::vector<sim::Level> bids,
                          std::vector<sim::Level> asks) {
  engine_.SetBook(symbol, std::move(bids), std::move(asks));
}

void FakeBinance::SetQuote(const std::string& symbol, const Decimal& bid, const Decimal& bid_qty,
                           const Decimal& ask, const Decimal& ask_qty) {
  engine_.SetBook(symbol, {{bid, bid_qty}}, {{ask, ask_qty}});
}

void FakeBinance::Trade(const std::string& symbol, const Decimal& price, const Decimal& qty) {
  engine_.RecordTrade(symbol, price, qty);
}

void FakeBinance::AddAccount(const std::string& api_key, const std::string& secret) {
  std::lock_guard<std::mutex> lock(lock_);
  secrets_[api_key] = secret;
}

void FakeBinance::SetBalance(const std::string& api_key, const std::string& asset,
                             const Decimal& free, const Decimal& locked) {
  engine_.SetBalance(api_key, asset, free, locked);
}

bool FakeBinance::Fill(int64_t order_id, const Decimal& qty) { return engine_.Fill(order_id, qty); }

bool FakeBinance::Cancel(int64_t order_id) { return engine_.CancelById(order_id); }

void FakeBinance::FailNext(const std::string& method, const std::string& path, int status, int code,
                           const std::string& msg, int times) {
  Reply reply;
  reply.status = status;
  reply.body = binance::ErrorBody(code, msg).dump();
  std::lock_guard<std::mutex> lock(lock_);
  auto& queue = failures_[{method, path}];
  for (int i = 0; i < times; ++i) queue.push_back(reply);
}

std::optional<Reply> FakeBinance::Injected(const Request& request) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = failures_.find({request.method, request.path});
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  Reply reply = it->second.front();
  it->second.pop_front();
  return reply;
}

void FakeBinance::AnswerCommands(bool on) {
  std::lock_guard<std::mutex> lock(lock_);
  answer_commands_ = on;
}

void FakeBinance::DropMarketStreams() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    subscriptions_.clear();
  }
  server_.Ws("/stream").Drop();
}

void FakeBinance::ExpireListenKeys() {
  std::map<std::string, std::string> expired;
  {
    std::lock_guard<std::mutex> lock(lock_);
    expired.swap(listen_keys_);
  }
  for (const auto& [account, key] : expired) {
    WsEndpoint& stream = server_.Ws("/ws/" + key);
    stream.OnConnect([](WsPeer& peer) { peer.Close(); });
    stream.Close();
  }
}

std::vector<Request> FakeBinance::Requests(std::string_view method, std::string_view path) const {
  std::vector<Request> out;
  for (Request& r : server_.Requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

bool FakeBinance::WaitRequests(std::string_view method, std::string_view path, size_t count,
                               std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return Requests(method, path).size() >= count; }, deadline);
}

std::vector<std::string> FakeBinance::MarketCommands() const {
  return const_cast<FakeServer&>(server_).Ws("/stream").Received();
}

bool FakeBinance::Subscribed(const std::string& stream) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [connection, streams] : subscriptions_) {
    if (streams.count(stream) != 0) return true;
  }
  return false;
}

bool FakeBinance::WaitSubscribed(const std::string& stream,
                                 std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return Subscribed(stream); }, deadline);
}

std::string FakeBinance::ListenKey(const std::string& api_key) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = listen_keys_.find(api_key);
  return it == listen_keys_.end() ? "" : it->second;
}

WsEndpoint& FakeBinance::UserStream(const std::string& listen_key) {
  return server_.Ws("/ws/" + listen_key);
}

std::vector<nlohmann::json> FakeBinance::UserEvents(const std::string& api_key) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = user_events_.find(api_key);
  return it == user_events_.end() ? std::vector<nlohmann::json>{} : it->second;
}

bool FakeBinance::WaitUserEvents(const std::string& api_key, size_t count,
                                 std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return UserEvents(api_key).size() >= count; }, deadline);
}

std::string FakeBinance::NewListenKey() {
  // 60 letters and digits, as Binance's keys look; seeded so runs repeat.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 random(key_seed_++);
  std::string key;
  for (int i = 0; i < 60; ++i) key += kAlphabet[random() % kAlphabet.size()];
  return key;
}

void FakeBinance::PushUser(const std::string& account, const nlohmann::json& event) {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(lock_);
    user_events_[account].push_back(event);
    auto it = listen_keys_.find(account);
    if (it == listen_keys_.end()) return;
    key = it->second;
  }
  server_.Ws("/ws/" + key).Push(event.dump());
}

void FakeBinance::InstallMarketStream() {
  WsEndpoint& stream = server_.Ws("/stream");
  stream.OnConnect([this, &stream](WsPeer& peer) {
    std::vector<Request> handshakes = stream.Handshakes();
    if (peer.Id() < 1 || static_cast<size_t>(peer.Id()) > handshakes.size()) return;
    auto streams = HandshakeStreams(handshakes[peer.Id() - 1]);
    std::lock_guard<std::mutex> lock(lock_);
    subscriptions_[peer.Id()] = std::move(streams);
  });
  stream.OnFrame([this](WsPeer& peer, const std::string& frame) { OnCommand(peer, frame); });
}

void FakeBinance::OnCommand(WsPeer& peer, const std::string& frame) {
  OJson command = OJson::parse(frame, nullptr, false);
  if (command.is_discarded() || !command.is_object()) {
    peer.Send(OJson{{"code", 3}, {"msg", "Invalid JSON: expected value"}, {"id", nullptr}}.dump());
    return;
  }
  OJson id = command.value("id", OJson());
  std::string method = command.value("method", "");
  OJson params = command.value("params", OJson::array());
  if (!id.is_number_unsigned()) {
    peer.Send(OJson{
        {"code", 2}, {"msg", "Invalid request: request ID must be an unsigned integer"}, {"id", id}}
                  .dump());
    return;
  }
  OJson reply = {{"result", nullptr}, {"id", id}};
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto& streams = subscriptions_[peer.Id()];
    if (method == "SUBSCRIBE" || method == "UNSUBSCRIBE") {
      for (const OJson& name : params) {
        if (!name.is_string()) continue;
        if (method == "SUBSCRIBE") {
          streams.insert(name.get<std::string>());
        } else {
          streams.erase(name.get<std::string>());
        }
      }
    } else if (method == "LIST_SUBSCRIPTIONS") {
      reply["result"] = OJson(std::vector<std::string>(streams.begin(), streams.end()));
    } else {
      reply = {{"code", 2},
               {"msg", "Invalid request: unknown variant " + method +
                           ", expected one of SUBSCRIBE, UNSUBSCRIBE, LIST_SUBSCRIPTIONS"},
               {"id", id}};
    }
    if (!answer_commands_) return;
  }
  peer.Send(reply.dump());
}

void FakeBinance::PushMarket(const sim::Market& market) {
  std::string prefix = Lower(market.listing.symbol) + "@";
  int64_t now = clock_->NowMs();
  std::vector<std::pair<int, std::string>> sends;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [connection, streams] : subscriptions_) {
      for (auto it = streams.lower_bound(prefix);
           it != streams.end() && it->compare(0, prefix.size(), prefix) == 0; ++it) {
        std::string kind = it->substr(prefix.size());
        OJson data;
        if (kind == "bookTicker") {
          data = binance::BookTickerEvent(market);
        } else if (kind == "miniTicker") {
          data = binance::MiniTickerEvent(market, now);
        } else if (kind.rfind("kline_", 0) == 0) {
          data = binance::KLineEvent(market, kind.substr(6), now);
        } else if (auto levels = PartialDepthLevels(kind)) {
          data = binance::PartialDepthEvent(market, levels);
        } else {
          continue;
        }
        sends.emplace_back(connection, OJson{{"stream", *it}, {"data", data}}.dump());
      }
    }
  }
  WsEndpoint& stream = server_.Ws("/stream");
  for (auto& [connection, text] : sends) stream.PushTo(connection, std::move(text));
}

}  // namespace testkit
