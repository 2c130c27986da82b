// The fake Binance's shell: construction, the test's controls, the market
// stream's commands and pushes, and the user-data stream's events.
#include "testkit/binance/fake.h"

#include "testkit/binance/futures_messages.h"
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

BinancePaths BinancePaths::For(BinanceMarket market) {
  if (market == BinanceMarket::kSpot) return {};
  std::string v1 = market == BinanceMarket::kUsdMargined ? "/fapi/v1" : "/dapi/v1";
  return {
      .time = v1 + "/time",
      .exchange_info = v1 + "/exchangeInfo",
      .klines = v1 + "/klines",
      .ticker = v1 + "/ticker/bookTicker",
      .depth = v1 + "/depth",
      .account = market == BinanceMarket::kUsdMargined ? "/fapi/v2/account" : "/dapi/v1/account",
      .order = v1 + "/order",
      .open_orders = v1 + "/openOrders",
      .all_orders = v1 + "/allOrders",
      .listen_key = v1 + "/listenKey",
      .withdraw = "",
      .leverage = v1 + "/leverage"};
}

EngineBridge::Handlers FakeBinance::Pushes() {
  if (Futures()) {
    return {
        .order =
            [this](const sim::Order& order, std::string_view execution, const Decimal& price,
                   const Decimal& qty) {
              PushUser(order.account,
                       binance::OrderTradeUpdate(order, execution, price, qty, venue_.NowMs()));
            },
        // Deposits and withdrawals; fills come with their positions below.
        .balances =
            [this](const std::string& account, const std::map<std::string, sim::Balance>& changed) {
              PushUser(account, binance::AccountUpdate("DEPOSIT", changed, {}, venue_.NowMs()));
            },
        .market = [this](const sim::Market& market) { PushMarket(market); },
        .positions =
            [this](const std::string& account, std::string_view reason,
                   const std::map<std::string, sim::Balance>& balances,
                   const std::vector<sim::Position>& positions) {
              PushUser(account,
                       binance::AccountUpdate(reason, balances, positions, venue_.NowMs()));
            },
    };
  }
  return {
      .order =
          [this](const sim::Order& order, std::string_view execution, const Decimal& price,
                 const Decimal& qty) {
            PushUser(order.account,
                     binance::ExecutionReport(order, execution, price, qty, venue_.NowMs()));
          },
      .balances =
          [this](const std::string& account, const std::map<std::string, sim::Balance>& changed) {
            PushUser(account, binance::AccountPosition(changed, venue_.NowMs()));
          },
      .balance_delta =
          [this](const std::string& account, const std::string& asset, const Decimal& delta) {
            PushUser(account, binance::BalanceUpdate(asset, delta, venue_.NowMs()));
          },
      .market = [this](const sim::Market& market) { PushMarket(market); },
  };
}

FakeBinance::FakeBinance() : FakeBinance(Options{}) {}

FakeBinance::FakeBinance(Options options)
    : market_kind_(options.market),
      paths_(BinancePaths::For(options.market)),
      venue_(std::move(options)),
      market_(venue_.server().Ws("/stream")) {
  InstallRest();
  if (Futures()) {
    InstallFuturesAccountRest();
  } else {
    InstallAccountRest();
  }
  InstallListenKey();
  InstallMarketStream();
  bridge_ = std::make_unique<EngineBridge>(venue_.engine(), Pushes());
}

// The server goes first: its handlers use the members below it.
FakeBinance::~FakeBinance() { venue_.server().Stop(); }

std::string FakeBinance::BaseURL() const { return venue_.server().Url(); }
std::string FakeBinance::MarketWs() const { return venue_.server().WsUrl("/stream"); }
std::string FakeBinance::NotifyWs() const { return venue_.server().WsUrl("/ws"); }

nlohmann::json FakeBinance::Endpoints(const std::string& exchange_key) const {
  return {{exchange_key.empty() ? ExchangeKey() : exchange_key,
           {{"BaseURL", BaseURL()}, {"MarketWs", MarketWs()}, {"NotifyWs", NotifyWs()}}}};
}

std::string FakeBinance::ExchangeKey() const {
  switch (market_kind_) {
    case BinanceMarket::kUsdMargined:
      return "ba-uc";
    case BinanceMarket::kCoinMargined:
      return "ba-bc";
    default:
      return "ba-sp";
  }
}

void FakeBinance::AddSymbol(const sim::SymbolListing& listing, const Decimal& price) {
  sim::SymbolListing l = listing;
  if (Futures()) {
    l.contract = true;
    l.inverse = Coin();
    l.margin_asset = Coin() ? l.base : l.quote;
    if (Coin() && l.contract_size == Decimal(1))
      l.contract_size = Decimal(l.base == "BTC" ? 100 : 10);
  }
  engine().AddSymbol(l, price);
}

void FakeBinance::SetPosition(const std::string& api_key, const std::string& symbol,
                              const Decimal& amount, const Decimal& entry_price) {
  engine().SetPosition(api_key, symbol, amount, entry_price);
}

std::vector<sim::Position> FakeBinance::Positions(const std::string& api_key) const {
  return const_cast<Venue&>(venue_).engine().Positions(api_key);
}

void FakeBinance::SetBook(const std::string& symbol, std::vector<sim::Level> bids,
                          std::vector<sim::Level> asks) {
  engine().SetBook(symbol, std::move(bids), std::move(asks));
}

void FakeBinance::SetQuote(const std::string& symbol, const Decimal& bid, const Decimal& bid_qty,
                           const Decimal& ask, const Decimal& ask_qty) {
  engine().SetBook(symbol, {{bid, bid_qty}}, {{ask, ask_qty}});
}

void FakeBinance::Trade(const std::string& symbol, const Decimal& price, const Decimal& qty) {
  engine().RecordTrade(symbol, price, qty);
}

void FakeBinance::AddAccount(const std::string& api_key, const std::string& secret) {
  venue_.AddAccount(api_key, secret);
}

void FakeBinance::SetBalance(const std::string& api_key, const std::string& asset,
                             const Decimal& free, const Decimal& locked) {
  engine().SetBalance(api_key, asset, free, locked);
}

bool FakeBinance::Fill(int64_t order_id, const Decimal& qty) {
  return engine().Fill(order_id, qty);
}

bool FakeBinance::Cancel(int64_t order_id) { return engine().CancelById(order_id); }

void FakeBinance::FailNext(const std::string& method, const std::string& path, int status, int code,
                           const std::string& msg, int times) {
  Reply reply;
  reply.status = status;
  reply.body = binance::ErrorBody(code, msg).dump();
  venue_.failures().FailNext(method, path, reply, times);
}

void FakeBinance::AnswerCommands(bool on) {
  std::lock_guard<std::mutex> lock(lock_);
  answer_commands_ = on;
}

void FakeBinance::DropMarketStreams() { market_.DropAll(); }

void FakeBinance::ExpireListenKeys() {
  std::map<std::string, std::string> expired;
  {
    std::lock_guard<std::mutex> lock(lock_);
    expired.swap(listen_keys_);
  }
  for (const auto& [account, key] : expired) {
    WsEndpoint& stream = server().Ws("/ws/" + key);
    stream.OnConnect([](WsPeer& peer) { peer.Close(); });
    stream.Close();
  }
}

void FakeBinance::ExpireListenKey(const std::string& api_key) {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = listen_keys_.find(api_key);
    if (it == listen_keys_.end()) return;
    key = it->second;
    listen_keys_.erase(it);
  }
  nlohmann::json event = {{"e", "listenKeyExpired"}, {"E", venue_.NowMs()}, {"listenKey", key}};
  venue_.user_events().Record(api_key, event);
  server().Ws("/ws/" + key).Push(event.dump());
}

void FakeBinance::PushUserEvent(const std::string& api_key, const nlohmann::json& event) {
  PushUser(api_key, event);
}

void FakeBinance::ClearFailures() { venue_.failures().Clear(); }

void FakeBinance::PushVia(const std::string& stream, const std::string& frame) {
  for (const auto& [connection, name] : market_.WithPrefix(stream)) {
    if (name == stream) market_.stream().PushTo(connection, frame);
  }
}

std::vector<Request> FakeBinance::Requests(std::string_view method, std::string_view path) const {
  return venue_.Requests(method, path);
}

bool FakeBinance::WaitRequests(std::string_view method, std::string_view path, size_t count,
                               std::chrono::milliseconds deadline) const {
  return venue_.WaitRequests(method, path, count, deadline);
}

std::vector<std::string> FakeBinance::MarketCommands() const {
  return const_cast<Subscriptions&>(market_).stream().Received();
}

bool FakeBinance::Subscribed(const std::string& stream) const { return market_.Subscribed(stream); }

bool FakeBinance::WaitSubscribed(const std::string& stream,
                                 std::chrono::milliseconds deadline) const {
  return market_.WaitSubscribed(stream, deadline);
}

std::string FakeBinance::ListenKey(const std::string& api_key) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = listen_keys_.find(api_key);
  return it == listen_keys_.end() ? "" : it->second;
}

WsEndpoint& FakeBinance::UserStream(const std::string& listen_key) {
  return server().Ws("/ws/" + listen_key);
}

std::vector<nlohmann::json> FakeBinance::UserEvents(const std::string& api_key) const {
  return venue_.user_events().Events(api_key);
}

bool FakeBinance::WaitUserEvents(const std::string& api_key, size_t count,
                                 std::chrono::milliseconds deadline) const {
  return venue_.user_events().Wait(api_key, count, deadline);
}

void FakeBinance::PushUser(const std::string& account, const nlohmann::json& event) {
  venue_.user_events().Record(account, event);
  std::string key = ListenKey(account);
  if (!key.empty()) server().Ws("/ws/" + key).Push(event.dump());
}

void FakeBinance::InstallMarketStream() {
  WsEndpoint& stream = market_.stream();
  stream.OnConnect([this, &stream](WsPeer& peer) {
    std::vector<Request> handshakes = stream.Handshakes();
    if (peer.Id() < 1 || static_cast<size_t>(peer.Id()) > handshakes.size()) return;
    market_.Set(peer.Id(), HandshakeStreams(handshakes[peer.Id() - 1]));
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
  market_.Update(peer.Id(), [&](std::set<std::string>& streams) {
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
  });
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!answer_commands_) return;
  }
  peer.Send(reply.dump());
}

void FakeBinance::PushMarket(const sim::Market& market) {
  std::string prefix = Lower(market.listing.symbol) + "@";
  int64_t now = venue_.NowMs();
  WsEndpoint& stream = market_.stream();
  for (const auto& [connection, name] : market_.WithPrefix(prefix)) {
    std::string kind = name.substr(prefix.size());
    OJson data;
    if (kind == "bookTicker") {
      data = Futures() ? binance::FuturesBookTickerEvent(market, now)
                       : binance::BookTickerEvent(market);
    } else if (kind == "miniTicker") {
      data = binance::MiniTickerEvent(market, now);
    } else if (kind.rfind("kline_", 0) == 0) {
      data = binance::KLineEvent(market, kind.substr(6), now);
    } else if (auto levels = PartialDepthLevels(kind)) {
      data = Futures() ? binance::FuturesPartialDepthEvent(market, levels, now)
                       : binance::PartialDepthEvent(market, levels);
    } else {
      continue;
    }
    stream.PushTo(connection, OJson{{"stream", name}, {"data", data}}.dump());
  }
}

}  // namespace testkit
