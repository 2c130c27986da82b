// The Binance connector object: the three endpoint records and their
// registration, construction, start and stop, and the market keepers.
#include "exchange/binance/binance.h"
#include "exchange/codec/text.h"

#include "exchange/binance/sign.h"
#include "exchange/model/log.h"

namespace exchange::binance {

BinanceConf BinanceSpotConf = {
    .BaseURL = "https://api.binance.com",
    .Exchange = "ba-sp",
    .Time = "/api/v1/time",
    .ExchangeInfo = "/api/v3/exchangeInfo",
    .KLine = "/api/v3/klines",
    .Ticker = "/api/v3/ticker/bookTicker",
    .AccountInfo = "/api/v3/account",
    .PositionInfo = "",
    .Withdraw = "/sapi/v1/capital/withdraw/apply",
    .Order = "/api/v3/order",
    .OpenOrders = "/api/v3/openOrders",
    .AllOrders = "/api/v3/allOrders",
    .ListenKey = "/api/v3/userDataStream",
    .Leverage = "",
    .MarginType = "",
    .MarketWs = "wss://stream.binance.com:9443/stream",
    .NotifyWs = "wss://stream.binance.com:9443/ws",
};

BinanceConf BinanceUCConf = {
    .BaseURL = "https://fapi.binance.com",
    .Exchange = "ba-uc",
    .Time = "/fapi/v1/time",
    .ExchangeInfo = "/fapi/v1/exchangeInfo",
    .KLine = "/fapi/v1/klines",
    .Ticker = "/fapi/v1/ticker/bookTicker",
    .AccountInfo = "/fapi/v2/account",
    .PositionInfo = "/fapi/v2/account",
    .Withdraw = "",
    .Order = "/fapi/v1/order",
    .OpenOrders = "/fapi/v1/openOrders",
    .AllOrders = "/fapi/v1/allOrders",
    .ListenKey = "/fapi/v1/listenKey",
    .Leverage = "/fapi/v1/leverage",
    .MarginType = "/fapi/v1/marginType",
    .MarketWs = "wss://fstream.binance.com/stream",
    .NotifyWs = "wss://fstream.binance.com/ws",
};

BinanceConf BinanceBCConf = {
    .BaseURL = "https://dapi.binance.com",
    .Exchange = "ba-bc",
    .Time = "/dapi/v1/time",
    .ExchangeInfo = "/dapi/v1/exchangeInfo",
    .KLine = "/dapi/v1/klines",
    .Ticker = "/dapi/v1/ticker/bookTicker",
    .AccountInfo = "/dapi/v1/account",
    .PositionInfo = "/dapi/v1/account",
    .Withdraw = "",
    .Order = "/dapi/v1/order",
    .OpenOrders = "/dapi/v1/openOrders",
    .AllOrders = "/dapi/v1/allOrders",
    .ListenKey = "/dapi/v1/listenKey",
    .Leverage = "/dapi/v1/leverage",
    .MarginType = "/dapi/v1/marginType",
    .MarketWs = "wss://dstream.binance.com/stream",
    .NotifyWs = "wss://dstream.binance.com/ws",
};

const std::vector<base::ConfField<BinanceConf>>& BinanceConf::Fields() {
  static const std::vector<base::ConfField<BinanceConf>> fields = {
      {"BaseURL", &BinanceConf::BaseURL},
      {"Exchange", &BinanceConf::Exchange},
      {"Time", &BinanceConf::Time},
      {"ExchangeInfo", &BinanceConf::ExchangeInfo},
      {"KLine", &BinanceConf::KLine},
      {"Ticker", &BinanceConf::Ticker},
      {"AccountInfo", &BinanceConf::AccountInfo},
      {"PositionInfo", &BinanceConf::PositionInfo},
      {"Withdraw", &BinanceConf::Withdraw},
      {"Order", &BinanceConf::Order},
      {"OpenOrders", &BinanceConf::OpenOrders},
      {"AllOrders", &BinanceConf::AllOrders},
      {"ListenKey", &BinanceConf::ListenKey},
      {"Leverage", &BinanceConf::Leverage},
      {"MarginType", &BinanceConf::MarginType},
      {"MarketWs", &BinanceConf::MarketWs},
      {"NotifyWs", &BinanceConf::NotifyWs}};
  return fields;
}

namespace {

const base::ConnectorTable<BinanceConf> kTable(
    BinanceConf::Fields(), {{"ba-sp", &BinanceSpotConf, base::Make<Binance, BinanceConf>},
                            {"ba-uc", &BinanceUCConf, base::Make<Binance, BinanceConf>},
                            {"ba-bc", &BinanceBCConf, base::Make<Binance, BinanceConf>}});

}  // namespace

std::string UnifiedName(std::string_view exchange_symbol) {
  constexpr std::string_view kPerp = "_PERP";
  std::string name = Upper(exchange_symbol);
  if (name.size() >= kPerp.size() && name.ends_with(kPerp)) name.resize(name.size() - kPerp.size());
  return name;
}

Binance::Binance(const exchange::Owner& owner, const BinanceConf& conf)
    : Connector(base::NewBase(owner)),
      Conf(conf),
      streams_(base(), "Binance"),
      rest_(base(), &Conf.BaseURL, std::make_shared<Signer>(keys_), nullptr) {}

Binance::~Binance() { (void)Stop(ValueMap()); }

std::shared_ptr<Binance> NewBinance(const exchange::Owner& owner, const BinanceConf& conf) {
  return std::make_shared<Binance>(owner, conf);
}
std::shared_ptr<Binance> NewBinanceSpot(const exchange::Owner& owner) {
  return NewBinance(owner, BinanceSpotConf);
}
std::shared_ptr<Binance> NewBinanceUC(const exchange::Owner& owner) {
  return NewBinance(owner, BinanceUCConf);
}
std::shared_ptr<Binance> NewBinanceBC(const exchange::Owner& owner) {
  return NewBinance(owner, BinanceBCConf);
}

std::string Binance::String() const { return base().String(); }

WalletInfo Binance::Info() const { return WalletInfo{Conf.Exchange}; }
WalletInfo Binance::Info() { return WalletInfo{Conf.Exchange}; }

Error Binance::Start(const ValueMap& options) {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (!symbolSync_.load()) {
    auto synced = SyncSymbol();
    if (!synced.ok()) {
      Warnf("Binance(%v) sync symbol info fail with %v", String(), synced.err());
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
      // A half-started account stream would reconnect forever with nobody
      // to use it.
      StopWallet();
      return err;
    }
  }
  running_ = true;
  return {};
}

Error Binance::Stop(const ValueMap&) {
  std::lock_guard<std::mutex> life(lifeLock_);
  streams_.StopMarket();
  StopWallet();
  running_ = false;
  return {};
}

Error Binance::Wait(const ValueMap&) { return {}; }

base::KeeperSettings Binance::MarketKeeper(const char* kind) const {
  return {.url = Conf.MarketWs,
          .owner_type = logging::Sprintf("%v-%v", String(), kind),
          .ping_delay = PongDelay,
          .ping_data = WsCommand("PONG")};
}

nlohmann::json Binance::Command(bool sub, const std::string& stream) {
  return {{"method", sub ? "SUBSCRIBE" : "UNSUBSCRIBE"},
          {"params", {stream}},
          {"id", ridSeq_.fetch_add(1) + 1}};
}

SymbolInfoPtr Binance::FindSymbol(const Symbol& symbol) const {
  SymbolInfoPtr info = base().LoadSymbol(symbol);
  if (!dynamic_cast<const SymbolInfoImpl*>(info.get())) return nullptr;
  return info;
}

}  // namespace exchange::binance
