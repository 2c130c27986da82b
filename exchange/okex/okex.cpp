// The OKEx connector object: the three endpoint records and their
// registration, construction, start and stop, and the symbol list.
#include "exchange/okex/okex.h"

#include "exchange/codec/json_reader.h"
#include "exchange/codec/text.h"
#include "exchange/model/log.h"
#include "exchange/okex/sign.h"

namespace exchange::okex {

namespace {

OKExConf Record(std::string exchange, std::string kline, std::string position,
                std::string leverage) {
  return {
      .BaseURL = "https://www.okx.com",
      .Exchange = std::move(exchange),
      .Time = "/api/v5/public/time",
      .ExchangeInfo = "/api/v5/public/instruments",
      .KLine = std::move(kline),
      .Ticker = "/api/v5/market/tickers",
      .AccountConf = "/api/v5/account/config",
      .AccountInfo = "/api/v5/account/balance",
      .PositionInfo = std::move(position),
      .Order = "/api/v5/trade/order",
      .QueryOrder = "/api/v5/trade/order",
      .OpenOrders = "/api/v5/trade/orders-pending",
      .AllOrders = "/api/v5/trade/orders-history",
      .CancelOrder = "/api/v5/trade/cancel-order",
      .Leverage = std::move(leverage),
      .MarketWs = std::string(kPublicWs),
      .KLineWs = std::string(kBusinessWs),
      .NotifyWs = std::string(kPrivateWs),
  };
}

}  // namespace

OKExConf OKExSPConf = Record("ok-sp", "/api/v5/market/index-candles", "", "");
OKExConf OKExUCConf = Record("ok-uc", "/api/v5/market/mark-price-candles",
                             "/api/v5/account/positions", "/api/v5/account/set-leverage");
OKExConf OKExBCConf = Record("ok-bc", "/api/v5/market/mark-price-candles",
                             "/api/v5/account/positions", "/api/v5/account/set-leverage");

std::string OKExConf::KLineStream() const {
  if (KLineWs == kBusinessWs && MarketWs != kPublicWs) return MarketWs;
  return KLineWs;
}

const std::vector<base::ConfField<OKExConf>>& OKExConf::Fields() {
  static const std::vector<base::ConfField<OKExConf>> fields = {
      {"BaseURL", &OKExConf::BaseURL},
      {"Exchange", &OKExConf::Exchange},
      {"Time", &OKExConf::Time},
      {"ExchangeInfo", &OKExConf::ExchangeInfo},
      {"KLine", &OKExConf::KLine},
      {"Ticker", &OKExConf::Ticker},
      {"AccountConf", &OKExConf::AccountConf},
      {"AccountInfo", &OKExConf::AccountInfo},
      {"PositionInfo", &OKExConf::PositionInfo},
      {"Order", &OKExConf::Order},
      {"QueryOrder", &OKExConf::QueryOrder},
      {"OpenOrders", &OKExConf::OpenOrders},
      {"AllOrders", &OKExConf::AllOrders},
      {"CancelOrder", &OKExConf::CancelOrder},
      {"Leverage", &OKExConf::Leverage},
      {"MarketWs", &OKExConf::MarketWs},
      {"KLineWs", &OKExConf::KLineWs},
      {"NotifyWs", &OKExConf::NotifyWs}};
  return fields;
}

namespace {

const base::ConnectorTable<OKExConf> kTable(OKExConf::Fields(),
                                            {{"ok-sp", &OKExSPConf, base::Make<OKEx, OKExConf>},
                                             {"ok-uc", &OKExUCConf, base::Make<OKEx, OKExConf>},
                                             {"ok-bc", &OKExBCConf, base::Make<OKEx, OKExConf>}});

// A call succeeds at OKEx only with "code" "0"; a refusal is the whole answer.
Error CheckCode(const Json& doc, std::string_view text) {
  if (Str(doc, "code") == "0") return {};
  return Error::New(std::string(text));
}

// Decimal places of a step such as "0.0001" (4) or "1" (0): a whole step
// allows no decimals.
int StepPrecision(std::string_view step) {
  size_t dot = step.find('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view places = step.substr(dot + 1);
  while (!places.empty() && places.back() == '0') places.remove_suffix(1);
  return static_cast<int>(places.size());
}

}  // namespace

std::string UnifiedSymbol(std::string_view inst_id) {
  constexpr std::string_view kSwap = "-SWAP";
  if (inst_id.ends_with(kSwap)) inst_id.remove_suffix(kSwap.size());
  std::string name;
  name.reserve(inst_id.size());
  for (char c : inst_id) {
    if (c != '-') name += c;
  }
  return Upper(name);
}

OKEx::OKEx(const exchange::Owner& owner, const OKExConf& conf)
    : Connector(base::NewBase(owner)),
      Conf(conf),
      streams_(base(), "OKEx"),
      rest_(base(), &Conf.BaseURL, std::make_shared<Signer>(keys_, Now), CheckCode) {}

OKEx::~OKEx() { (void)Stop(ValueMap()); }

std::shared_ptr<OKEx> NewOKEx(const exchange::Owner& owner, const OKExConf& conf) {
  return std::make_shared<OKEx>(owner, conf);
}
std::shared_ptr<OKEx> NewOKExSpot(const exchange::Owner& owner) {
  return NewOKEx(owner, OKExSPConf);
}
std::shared_ptr<OKEx> NewOKExUC(const exchange::Owner& owner) { return NewOKEx(owner, OKExUCConf); }
std::shared_ptr<OKEx> NewOKExBC(const exchange::Owner& owner) { return NewOKEx(owner, OKExBCConf); }

std::string OKEx::String() const { return base().String(); }

WalletInfo OKEx::Info() const { return WalletInfo{Conf.Exchange}; }
WalletInfo OKEx::Info() { return WalletInfo{Conf.Exchange}; }

Error OKEx::Start(const ValueMap& options) {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (!symbolSync_.load()) {
    auto synced = SyncSymbol();
    if (!synced.ok()) {
      Warnf("OKEx(%v) sync symbol info fail with %v", String(), synced.err());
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
      // A half-started private stream would log in forever with nobody to use it.
      StopWallet();
      return err;
    }
  }
  return {};
}

Error OKEx::Stop(const ValueMap&) {
  std::lock_guard<std::mutex> life(lifeLock_);
  streams_.StopMarket();
  StopWallet();
  return {};
}

Error OKEx::Wait(const ValueMap&) { return {}; }

Result<Json> OKEx::PublicGet(const std::string& target, logging::FormatWithLocation fail_line,
                             logging::FormatWithLocation parse_line) {
  base::RestCall call{.request = {.path = target}, .sign = false, .json = false};
  auto reply = rest_.Call(std::move(call));
  if (!reply.ok()) {
    ErrorLogf(fail_line, String(), reply.err(), target, reply->text);
    return reply.err();
  }
  auto doc = ParseReply(reply->text);
  if (!doc.ok()) ErrorLogf(parse_line, String(), doc.err(), target, reply->text);
  return doc;
}

Result<std::map<std::string, SymbolInfoPtr>> OKEx::SyncSymbol() {
  auto doc = PublicGet(Conf.ExchangeInfo + "?instType=" + InstType(),
                       "OKEx(%v) load sync symbol fail with %v\n request:%v\n response:%v",
                       "OKEx(%v) parse sync symbol fail with %v\n request:%v\n response:%v");
  if (!doc.ok()) return doc.err();
  const bool swap = Conf.Exchange != "ok-sp";
  std::map<std::string, SymbolInfoPtr> symbols;
  auto data = doc->find("data");
  if (doc->is_object() && data != doc->end() && data->is_array()) {
    for (const Json& item : *data) {
      auto info = std::make_shared<SymbolInfoImpl>();
      info->Exchange = Conf.Exchange;
      info->InstID = Str(item, "instId");
      info->InstType = Str(item, "instType");
      info->BaseCcy = Str(item, "baseCcy");
      info->QuoteCcy = Str(item, "quoteCcy");
      info->CtVal = Str(item, "ctVal");
      info->SettleCcy = Str(item, "settleCcy");
      info->Uly = Str(item, "uly");
      info->LotSz = Dec(item, "lotSz");
      info->MinSz = Dec(item, "minSz");
      info->TickSz = Dec(item, "tickSz");
      info->BasePrecision = StepPrecision(Str(item, "lotSz"));
      info->QuotePrecision = StepPrecision(Str(item, "tickSz"));
      if (info->InstID.empty()) continue;
      if (swap) {
        info->BaseCcy = info->Uly.substr(0, info->Uly.find('-'));
        info->QuoteCcy = info->SettleCcy;
      }
      if (!info->CtVal.empty()) info->ContractSize_ = Dec(item, "ctVal");
      if (Conf.Exchange == "ok-uc" && info->SettleCcy != "USDT") continue;
      if (Conf.Exchange == "ok-bc" && info->SettleCcy == "USDT") continue;
      symbols[info->Symbol().String()] = std::move(info);
    }
  }
  Infof("OKEx(%v) sync %v symbol", String(), symbols.size());
  base().CacheSymbol(symbols);
  symbolSync_ = true;
  return symbols;
}

std::shared_ptr<const SymbolInfoImpl> OKEx::FindSymbol(const Symbol& symbol) const {
  return std::dynamic_pointer_cast<const SymbolInfoImpl>(base().LoadSymbol(symbol));
}

}  // namespace exchange::okex
