// The Huobi connector objects: the endpoint records and their registration,
// start and stop, the keep-alive loop, and what both types share of the
// public stream (k-lines, order books, pings) and of the private streams'
// authentication.
#include "exchange/base/watchdog.h"
#include "exchange/huobi/huobi.h"

#include <array>
#include <condition_variable>

#include "exchange/codec/json_reader.h"
#include "exchange/codec/text.h"
#include "exchange/huobi/messages.h"
#include "exchange/huobi/util.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::huobi {

HuobiSpotConf HuobiSpotConfSP = {
    .BaseURL = "https://api.huobi.pro",
    .MarketWs = "wss://api.huobi.pro/ws",
    .NotifyWs = "wss://api.huobi.pro/ws/v2",
};

HuobiSwapConf HuobiSwapConfUC = {
    .Exchange = "hb-uc",
    .ContactInfo = "/linear-swap-api/v1/swap_contract_info",
    .KLine = "/linear-swap-ex/market/history/kline",
    .Ticker = "/linear-swap-ex/market/detail/batch_merged",
    .AccountInfo = "/linear-swap-api/v1/swap_cross_account_info",
    .PositionInfo = "/linear-swap-api/v1/swap_cross_position_info",
    .PlaceOrder = "/linear-swap-api/v1/swap_cross_order",
    .CancelOrder = "/linear-swap-api/v1/swap_cross_cancel",
    .CancelOrderAll = "/linear-swap-api/v1/swap_cross_cancelall",
    .OrderInfo = "/linear-swap-api/v1/swap_cross_order_info",
    .OpenOrders = "/linear-swap-api/v1/swap_cross_openorders",
    .HisOrders = "/linear-swap-api/v1/swap_cross_hisorders",
    .MarketWs = "/linear-swap-ws",
    .NotifyWs = "/linear-swap-notification",
    .BalanceSub = "accounts_cross.*",
    .PositionSub = "positions_cross.*",
    .OrderSub = "orders_cross.*",
    .BaseURL = "https://api.hbdm.com",
};

HuobiSwapConf HuobiSwapConfBC = {
    .Exchange = "hb-bc",
    .ContactInfo = "/swap-api/v1/swap_contract_info",
    .KLine = "/swap-ex/market/history/kline",
    .Ticker = "/swap-ex/market/detail/batch_merged",
    .AccountInfo = "/swap-api/v1/swap_account_info",
    .PositionInfo = "/swap-api/v1/swap_position_info",
    .PlaceOrder = "/swap-api/v1/swap_order",
    .CancelOrder = "/swap-api/v1/swap_cancel",
    .CancelOrderAll = "/swap-api/v1/swap_cancelall",
    .OrderInfo = "/swap-api/v1/swap_order_info",
    .OpenOrders = "/swap-api/v1/swap_openorders",
    .HisOrders = "/swap-api/v1/swap_hisorders",
    .MarketWs = "/swap-ws",
    .NotifyWs = "/swap-notification",
    .BalanceSub = "accounts.*",
    .PositionSub = "positions.*",
    .OrderSub = "orders.*",
    .BaseURL = "https://api.hbdm.com",
};

const std::vector<base::ConfField<HuobiSpotConf>>& HuobiSpotConf::Fields() {
  static const std::vector<base::ConfField<HuobiSpotConf>> fields = {
      {"BaseURL", &HuobiSpotConf::BaseURL},
      {"MarketWs", &HuobiSpotConf::MarketWs},
      {"NotifyWs", &HuobiSpotConf::NotifyWs}};
  return fields;
}

const std::vector<base::ConfField<HuobiSwapConf>>& HuobiSwapConf::Fields() {
  static const std::vector<base::ConfField<HuobiSwapConf>> fields = {
      {"Exchange", &HuobiSwapConf::Exchange},
      {"ContactInfo", &HuobiSwapConf::ContactInfo},
      {"KLine", &HuobiSwapConf::KLine},
      {"Ticker", &HuobiSwapConf::Ticker},
      {"AccountInfo", &HuobiSwapConf::AccountInfo},
      {"PositionInfo", &HuobiSwapConf::PositionInfo},
      {"PlaceOrder", &HuobiSwapConf::PlaceOrder},
      {"CancelOrder", &HuobiSwapConf::CancelOrder},
      {"CancelOrderAll", &HuobiSwapConf::CancelOrderAll},
      {"OrderInfo", &HuobiSwapConf::OrderInfo},
      {"OpenOrders", &HuobiSwapConf::OpenOrders},
      {"HisOrders", &HuobiSwapConf::HisOrders},
      {"MarketWs", &HuobiSwapConf::MarketWs},
      {"NotifyWs", &HuobiSwapConf::NotifyWs},
      {"BalanceSub", &HuobiSwapConf::BalanceSub},
      {"PositionSub", &HuobiSwapConf::PositionSub},
      {"OrderSub", &HuobiSwapConf::OrderSub},
      {"BaseURL", &HuobiSwapConf::BaseURL}};
  return fields;
}

namespace {

const base::ConnectorTable<HuobiSpotConf> kSpotTable(
    HuobiSpotConf::Fields(), {{"hb-sp", &HuobiSpotConfSP, base::Make<HuobiSpot, HuobiSpotConf>}});
const base::ConnectorTable<HuobiSwapConf> kSwapTable(
    HuobiSwapConf::Fields(), {{"hb-uc", &HuobiSwapConfUC, base::Make<HuobiSwap, HuobiSwapConf>},
                              {"hb-bc", &HuobiSwapConfBC, base::Make<HuobiSwap, HuobiSwapConf>}});

// Huobi's interval texts: the model's, but Huobi knows the hour as "60min".
constexpr std::array<std::pair<Duration, std::string_view>, 9> kIntervals = {{
    {Duration1MIN, "1min"},
    {Duration5MIN, "5min"},
    {Duration15MIN, "15min"},
    {Duration30MIN, "30min"},
    {Duration1Hour, "60min"},
    {Duration4Hour, "4hour"},
    {Duration1Day, "1day"},
    {Duration1Week, "1week"},
    {Duration1Mon, "1mon"},
}};

// A signed call succeeds at Huobi only with "status" "ok"; a refusal is the whole answer.
Error CheckStatus(const Json& doc, std::string_view text) {
  if (Str(doc, "status") == "ok") return {};
  return Error::New(std::string(text));
}

}  // namespace

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string NewCid() {
  static std::atomic<uint64_t> next{0};
  static const uint64_t start =
      static_cast<uint64_t>(UnixMilli(std::chrono::system_clock::now()));
  return std::to_string(start) + "-" + std::to_string(++next);
}

KLinePtr RestKLine(const Symbol& symbol, Duration interval, const Json& item) {
  auto k = std::make_shared<KLine>();
  k->Symbol = symbol;
  k->Interval = interval;
  k->StartTime = FromUnixMilli(Int(item, "id") * 1000);
  k->Amount = Dec(item, "amount");
  k->Count = Int(item, "count");
  k->Open = Dec(item, "open");
  k->Close = Dec(item, "close");
  k->Low = Dec(item, "low");
  k->High = Dec(item, "high");
  k->Volume = Dec(item, "vol");
  return k;
}

std::string HostOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return Lower(url.substr(0, url.find('/')));
}

std::string PathOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  size_t slash = url.find('/');
  if (slash == std::string_view::npos) return "/";
  std::string_view path = url.substr(slash);
  return std::string(path.substr(0, path.find('?')));
}

std::string StreamAddress(const std::string& base_url, const std::string& field) {
  if (field.find("://") != std::string::npos) return field;
  return "wss://" + HostOf(base_url) + field;
}

std::string UnifiedSwapSymbol(std::string_view contract_code) {
  std::string name;
  name.reserve(contract_code.size());
  for (char c : contract_code) {
    if (c != '-') name += c;
  }
  return Upper(name);
}

exchange::Symbol SpotSymbolInfoImpl::Symbol() const {
  return {Exchange, Upper(BaseCurrency) + Upper(QuoteCurrency)};
}
std::string SpotSymbolInfoImpl::Base() const { return Upper(BaseCurrency); }
std::string SpotSymbolInfoImpl::Quote() const { return Upper(QuoteCurrency); }

exchange::Symbol SwapSymbolInfoImpl::Symbol() const {
  return {Exchange, UnifiedSwapSymbol(ContractCode)};
}
std::string SwapSymbolInfoImpl::Quote() const {
  std::string head = Symbol_ + "-";
  if (ContractCode.starts_with(head)) return ContractCode.substr(head.size());
  return ContractCode;
}

Huobi::Huobi(const exchange::Owner& owner, std::string name, std::string key,
             const std::string* base_url)
    : Connector(base::NewBase(owner)),
      name_(std::move(name)),
      key_(std::move(key)),
      streams_(base(), name_),
      rest_(base(), base_url, std::make_shared<RestSigner>(httpBuilder_, Now), nullptr),
      priv_(base(), base_url, std::make_shared<RestSigner>(httpBuilder_, Now), CheckStatus) {}

Huobi::~Huobi() { StopKeepAlive(); }

Error Huobi::Start(const ValueMap& options) {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (!symbolSync_.load()) {
    auto synced = SyncSymbol();
    if (!synced.ok()) {
      Warnf(name_ == "HuobiSpot" ? "HuobiSpot(%v) sync symbol info fail with %v"
                                 : "HuobiSwap(%v) sync symbol info fail with %v",
            String(), synced.err());
      return synced.err();
    }
  }
  streams_.SetupMarket(options, {.ticker = this,
                                 .ticker_keeper = [this] { return NewTickerKeeper(); },
                                 .kline = this,
                                 .kline_keeper = [this] { return NewKLineKeeper(); },
                                 .depth = this,
                                 .depth_keeper = [this] { return NewDepthKeeper(); }});
  if (options.GetInt("wallet/enabled") > 0) {
    if (Error err = StartWallet(options.GetMap("wallet"))) {
      // A half-started private stream would authenticate forever with nobody to use it.
      base().StopWallet();
      return err;
    }
  }
  if (!running_.exchange(true)) {
    {
      std::lock_guard<std::mutex> guard(aliveLock_);
      aliveStop_ = false;
    }
    alive_ = std::thread([this] { KeepAlive(); });
  }
  return {};
}

Error Huobi::Stop(const ValueMap&) {
  std::lock_guard<std::mutex> life(lifeLock_);
  streams_.StopMarket();
  base().StopWallet();
  StopKeepAlive();
  return {};
}

Error Huobi::Wait(const ValueMap&) { return {}; }

void Huobi::StopKeepAlive() {
  running_ = false;
  {
    std::lock_guard<std::mutex> guard(aliveLock_);
    aliveStop_ = true;
  }
  aliveWake_.notify_all();
  if (alive_.joinable() && alive_.get_id() != std::this_thread::get_id()) alive_.join();
}

// Huobi drops a stream that stays quiet: every pause, each keeper that
// exists sends the connector's pong; a keeper not connected fails quietly.
void Huobi::KeepAlive() {
  for (;;) {
    WsCommand pong = KeepAlivePong(UnixMilli(std::chrono::system_clock::now()));
    for (const auto& keeper : {base().TickerClient(), base().KLineClient(), base().DepthClient(),
                               base().WalletClient()}) {
      if (keeper) (void)keeper->Send(pong);
    }
    std::unique_lock<std::mutex> guard(aliveLock_);
    if (aliveWake_.wait_for(guard, KeepAliveDelay, [this] { return aliveStop_; })) return;
  }
}

Error Huobi::AnswerPing(const std::shared_ptr<WsKeepper>& keeper, int64_t ping) {
  if (!keeper) return {};
  return keeper->Send(WsCommand(nlohmann::json{{"pong", ping}}));
}

Result<Json> Huobi::PublicGet(const std::string& target) {
  base::RestCall call{.request = {.path = target}, .sign = false};
  auto reply = rest_.Call(std::move(call));
  if (!reply.ok()) return reply.err();
  return std::move(reply->doc);
}

std::string Huobi::KLineInterval2String(Duration interval) {
  for (const auto& [d, text] : kIntervals) {
    if (d == interval) return std::string(text);
  }
  return IntervalString(interval);
}

Result<Duration> Huobi::KLineString2Interval(std::string_view text) {
  for (const auto& [d, t] : kIntervals) {
    if (t == text) return d;
  }
  return StringInterval(text);
}

std::shared_ptr<WsKeepper> Huobi::NewKLineKeeper() {
  return MarketKeeper<KLineRaw>(KLineOwnerType(), [this](std::string_view raw, KLineRaw& message) {
    return OnKLine(raw, message);
  });
}

std::shared_ptr<WsKeepper> Huobi::NewDepthKeeper() {
  return MarketKeeper<DepthRaw>(DepthOwnerType(), [this](std::string_view, DepthRaw& message) {
    return OnDepth(message);
  });
}

Error Huobi::OnDepth(DepthRaw& message) {
  const WebSocketResponseBase& head = message.Head;
  if (head.Ping > 0) return AnswerPing(base().DepthClient(), head.Ping);
  if (!head.HasTick) {
    if (head.Status == "error") {
      Warnf("%v(%v) depth stream error %v %v", name_, String(), head.ErrCode, head.ErrMsg);
    }
    return {};
  }
  auto parts = Split(head.Channel, '.');
  if (parts.size() < 4) return Errorf("ch %v is invalid", head.Channel);
  message.Data->Symbol = ChannelSymbol(parts[1]);
  Error err = base().ReceiveDepth(message.Data);
  if (err.Is(base::ErrDepthCacheMissing)) return {};  // its cache was just stopped
  if (err) {
    if (name_ == "HuobiSpot") {
      Warnf("HuobiSpot(%v) depth %v kline fail with %v", String(), message.Data->Symbol, err);
    } else {
      Warnf("HuobiSwap(%v) receive %v depth fail with %v", String(), message.Data->Symbol, err);
    }
  }
  return err;
}

Error Huobi::OnKLine(std::string_view, KLineRaw& message) {
  const WebSocketResponseBase& head = message.Head;
  if (head.Ping > 0) return AnswerPing(base().KLineClient(), head.Ping);
  if (!head.Subbed.empty() || !head.HasTick) {
    if (head.Status == "error") {
      Warnf("%v(%v) kline stream error %v %v", name_, String(), head.ErrCode, head.ErrMsg);
    }
    return {};
  }
  auto parts = Split(head.Channel, '.');
  if (parts.size() < 4) return Errorf("ch %v is invalid by %v", head.Channel, message.Text);
  auto interval = KLineString2Interval(parts[3]);
  if (!interval.ok()) {
    Infof(name_ == "HuobiSpot" ? "HuobiSpot(%v) parse intervale fail with %v by %v"
                               : "HuobiSwap(%v) parse intervale fail with %v by %v",
          String(), interval.err(), parts[3]);
    return interval.err();
  }
  auto k = std::make_shared<KLine>();
  k->Symbol = ChannelSymbol(parts[1]);
  k->Interval = *interval;
  k->StartTime = FromUnixMilli(message.Tick.Id * 1000);
  k->Amount = message.Tick.Amount;
  k->Count = message.Tick.Count;
  k->Open = message.Tick.Open;
  k->Close = message.Tick.Close;
  k->Low = message.Tick.Low;
  k->High = message.Tick.High;
  k->Volume = message.Tick.Vol;
  k->UpdateTime = FromUnixMilli(head.Timestamp);
  Error err = base().ReceiveKLine(k);
  if (err.Is(base::ErrKLineCacheMissing)) return {};  // its cache was just stopped
  if (err) {
    Warnf(name_ == "HuobiSpot" ? "HuobiSpot(%v) ticker %v kline fail with %v"
                               : "HuobiSwap(%v) ticker %v kline fail with %v",
          String(), k->Symbol, err);
  }
  return err;
}

Error Huobi::Authenticate(WsKeepper& keeper, const std::string& request,
                          const std::function<Result<std::optional<bool>>(const Json&)>& answer) {
  if (Error err = keeper.Send(WsCommand(request))) return err;
  base::Watchdog watchdog(AuthTimeout, [&keeper] { keeper.Reconnect(); });
  for (;;) {
    auto value = keeper.Type();
    if (Error err = keeper.Receive(*value)) {
      if (watchdog.Expired()) return Errorf("auth is not answered in %v", AuthTimeout);
      return err;
    }
    const Json& message = static_cast<base::JsonEventValue&>(*value).Value;
    auto verdict = answer(message);
    if (!verdict.ok()) return verdict.err();
    if (verdict->has_value()) return {};
  }
}

Result<Withdrawal> Huobi::WithdrawCall(const std::string&, const Decimal&, const std::string&,
                                       const std::string&, const std::string&, const std::string&,
                                       const std::string&) {
  return ErrNotSupported;
}

Result<std::vector<TransferPtr>> Huobi::ListTransferCall(const std::string&, Time, Time) {
  return ErrNotSupported;
}

std::shared_ptr<HuobiSpot> NewHuobiSpot(const exchange::Owner& owner) {
  return std::make_shared<HuobiSpot>(owner, HuobiSpotConfSP);
}
std::shared_ptr<HuobiSwap> NewHuobiSwap(const exchange::Owner& owner, const HuobiSwapConf& conf) {
  return std::make_shared<HuobiSwap>(owner, conf);
}
std::shared_ptr<HuobiSwap> NewHuobiUC(const exchange::Owner& owner) {
  return NewHuobiSwap(owner, HuobiSwapConfUC);
}
std::shared_ptr<HuobiSwap> NewHuobiBC(const exchange::Owner& owner) {
  return NewHuobiSwap(owner, HuobiSwapConfBC);
}

}  // namespace exchange::huobi
