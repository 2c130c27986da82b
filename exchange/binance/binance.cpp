// The Binance connector object: the three endpoint records and their
// registration, construction, start and stop, and the market keepers.
#include "exchange/binance/binance.h"

#include "exchange/endpoints.h"
#include "exchange/factory.h"
#include "exchange/log.h"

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

namespace {

EndpointRegistry::Fields FieldsOf(BinanceConf& c) {
  return {{"BaseURL", &c.BaseURL},
          {"Exchange", &c.Exchange},
          {"Time", &c.Time},
          {"ExchangeInfo", &c.ExchangeInfo},
          {"KLine", &c.KLine},
          {"Ticker", &c.Ticker},
          {"AccountInfo", &c.AccountInfo},
          {"PositionInfo", &c.PositionInfo},
          {"Withdraw", &c.Withdraw},
          {"Order", &c.Order},
          {"OpenOrders", &c.OpenOrders},
          {"AllOrders", &c.AllOrders},
          {"ListenKey", &c.ListenKey},
          {"Leverage", &c.Leverage},
          {"MarginType", &c.MarginType},
          {"MarketWs", &c.MarketWs},
          {"NotifyWs", &c.NotifyWs}};
}

const EndpointFields kSpotFields("ba-sp", FieldsOf(BinanceSpotConf));
const EndpointFields kUCFields("ba-uc", FieldsOf(BinanceUCConf));
const EndpointFields kBCFields("ba-bc", FieldsOf(BinanceBCConf));

template <auto Make>
Registrar Register(const std::string& key) {
  return Registrar(
      key,
      [](const exchange::Owner& owner) -> Result<std::shared_ptr<MarketLoader>> {
        return std::shared_ptr<MarketLoader>(Make(owner));
      },
      [](const exchange::Owner& owner) -> Result<std::shared_ptr<Wallet>> {
        return std::shared_ptr<Wallet>(Make(owner));
      });
}

const Registrar kSpot = Register<NewBinanceSpot>("ba-sp");
const Registrar kUC = Register<NewBinanceUC>("ba-uc");
const Registrar kBC = Register<NewBinanceBC>("ba-bc");

}  // namespace

std::string UnifiedName(std::string_view exchange_symbol) {
  constexpr std::string_view kPerp = "_PERP";
  std::string name(exchange_symbol);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.size() >= kPerp.size() && name.ends_with(kPerp)) name.resize(name.size() - kPerp.size());
  return name;
}

Binance::Binance(const exchange::Owner& owner, const BinanceConf& conf)
    : Connector(base::NewBase(owner)), Conf(conf) {}

Binance::~Binance() { Stop(ValueMap()); }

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
  if (options.GetInt("ticker/enabled") > 0) SetupTickerStream();
  if (options.GetInt("kline/enabled") > 0) SetupKLineStream();
  if (options.GetInt("depth/enabled") > 0) SetupDepthStream();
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
  base().StopTicker();
  base().StopKLine();
  if (base().DepthClient()) Infof("Binance(%v) depth is stopping", String());
  base().StopDepth();
  StopWallet();
  running_ = false;
  return {};
}

Error Binance::Wait(const ValueMap&) { return {}; }

std::shared_ptr<WsKeepper> Binance::NewMarketKeeper(const char* kind, WsType type,
                                                    std::shared_ptr<WsMessage> handler) {
  auto keeper =
      NewWsKeeper(std::make_shared<StrURI>(Conf.MarketWs), std::move(type), nullptr, handler);
  keeper->Owner = exchange::Owner{0, 0, logging::Sprintf("%v-%v", String(), kind)};
  keeper->PingDelay = PongDelay;
  keeper->PingData = WsCommand("PONG");
  return keeper;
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
