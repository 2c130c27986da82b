// The WOO connector object: its endpoint record and registration,
// construction, start and stop, and the reply check of WOO's REST answers.
#include "exchange/woo/woo.h"

#include <random>

#include "exchange/codec/text.h"
#include "exchange/model/log.h"
#include "exchange/woo/sign.h"

namespace exchange::woo {

WooConf WooSPConf = {
    .BaseURL = "https://api.woo.org",
    .Exchange = "wo-sp",
    .ExchangeInfo = "/v1/public/info",
    .KLine = "/v1/kline",
    .Orderbook = "/v1/orderbook",
    .AccountInfo = "/v2/client/holding",
    .Order = "/v1/order",
    .QueryOrder = "/v1/order",
    .ListOrder = "/v1/orders",
    .CancelOrder = "/v1/order",
    .MarketWs = "wss://wss.woo.org/ws/stream",
    .NotifyWs = "wss://wss.woo.org/v2/ws/private/stream",
};

const std::vector<base::ConfField<WooConf>>& WooConf::Fields() {
  static const std::vector<base::ConfField<WooConf>> fields = {
      {"BaseURL", &WooConf::BaseURL},
      {"Exchange", &WooConf::Exchange},
      {"ExchangeInfo", &WooConf::ExchangeInfo},
      {"KLine", &WooConf::KLine},
      {"Orderbook", &WooConf::Orderbook},
      {"AccountInfo", &WooConf::AccountInfo},
      {"Order", &WooConf::Order},
      {"QueryOrder", &WooConf::QueryOrder},
      {"ListOrder", &WooConf::ListOrder},
      {"CancelOrder", &WooConf::CancelOrder},
      {"MarketWs", &WooConf::MarketWs},
      {"NotifyWs", &WooConf::NotifyWs}};
  return fields;
}

namespace {

const base::ConnectorTable<WooConf> kTable(WooConf::Fields(),
                                           {{"wo-sp", &WooSPConf, base::Make<Woo, WooConf>}});

// WOO answers a refused call with "success" false (and a code and message).
Error CheckSuccess(const Json& doc, std::string_view text) {
  auto it = doc.is_object() ? doc.find("success") : doc.end();
  if (it != doc.end() && it->is_boolean() && it->get<bool>()) return {};
  return Error::Wrap(ErrNotSuccess, std::string(text));
}

}  // namespace

std::string UnifiedName(std::string_view woo_symbol) {
  constexpr std::string_view kSpot = "SPOT_";
  if (woo_symbol.starts_with(kSpot)) woo_symbol.remove_prefix(kSpot.size());
  std::string name;
  name.reserve(woo_symbol.size());
  for (char c : woo_symbol) {
    if (c != '_') name += c;
  }
  return Upper(name);
}

std::string NewUUID() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  uint64_t hi = random(), lo = random();
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return text;
}

Woo::Woo(const exchange::Owner& owner, const WooConf& conf)
    : Connector(base::NewBase(owner)),
      Conf(conf),
      streams_(base(), "Woo"),
      rest_(base(), &Conf.BaseURL, std::make_shared<Signer>(keys_), CheckSuccess),
      raw_(base(), &Conf.BaseURL, std::make_shared<Signer>(keys_), nullptr) {}

Woo::~Woo() { (void)Stop(ValueMap()); }

std::shared_ptr<Woo> NewWoo(const exchange::Owner& owner, const WooConf& conf) {
  return std::make_shared<Woo>(owner, conf);
}

std::shared_ptr<Woo> NewWooSpot(const exchange::Owner& owner) { return NewWoo(owner, WooSPConf); }

std::string Woo::String() const { return base().String(); }

WalletInfo Woo::Info() const { return WalletInfo{Conf.Exchange}; }
WalletInfo Woo::Info() { return WalletInfo{Conf.Exchange}; }

std::string Woo::AppID() const {
  std::lock_guard<std::mutex> guard(keyLock_);
  return appid_;
}

Error Woo::Start(const ValueMap& options) {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (options.Empty()) return Error::New("conf is empty");
  if (!symbolSync_.load()) {
    auto synced = SyncSymbol();
    if (!synced.ok()) {
      Warnf("Woo(%v) sync symbol info fail with %v", String(), synced.err());
      return synced.err();
    }
  }
  auto either = [&options](const char* name) {
    std::string value = options.GetString(name);
    return value.empty() ? options.GetString(std::string("wallet/") + name) : value;
  };
  {
    std::lock_guard<std::mutex> guard(keyLock_);
    appid_ = either("appid");
  }
  keys_.Set(base::Keys{either("apikey"), either("apisec"), ""});
  bool streams = options.GetInt("ticker/enabled") > 0 || options.GetInt("kline/enabled") > 0 ||
                 options.GetInt("depth/enabled") > 0;
  base::Keys keys = keys_.Get();
  if (streams && (AppID().empty() || keys.apikey.empty() || keys.secret.empty())) {
    return Error::New("appid/apikey/apisec is required");
  }
  streams_.SetupMarket(options, {.ticker = this,
                                 .ticker_keeper = [this] { return NewTickerKeeper(); },
                                 .kline = this,
                                 .kline_keeper = [this] { return NewKLineKeeper(); },
                                 .depth = this,
                                 .depth_keeper = [this] { return NewDepthKeeper(); }});
  if (options.GetInt("wallet/enabled") > 0) {
    if (Error err = StartWallet(options.GetMap("wallet"))) {
      // A half-started private stream would reconnect forever with nobody to use it.
      StopWallet();
      return err;
    }
  }
  running_ = true;
  return {};
}

Error Woo::Stop(const ValueMap&) {
  std::lock_guard<std::mutex> life(lifeLock_);
  streams_.StopMarket();
  StopWallet();
  running_ = false;
  return {};
}

Error Woo::Wait(const ValueMap&) { return {}; }

const SymbolInfoImpl* Woo::FindSymbol(const Symbol& symbol, SymbolInfoPtr& hold) const {
  hold = base().LoadSymbol(symbol);
  return dynamic_cast<const SymbolInfoImpl*>(hold.get());
}

}  // namespace exchange::woo
