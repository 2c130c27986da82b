// The Gate connector object: the three endpoint records and their
// registration, construction, start and stop, and the symbol list.
#include "exchange/gate/gate.h"

#include "exchange/codec/json_reader.h"
#include "exchange/codec/text.h"
#include "exchange/gate/sign.h"
#include "exchange/model/log.h"

namespace exchange::gate {

namespace {

GateConf Record(std::string exchange, const std::string& prefix, std::string_view ws,
                bool futures) {
  return {
      .BaseURL = std::string(kRestURL),
      .Exchange = std::move(exchange),
      .Time = "",
      .ExchangeInfo = prefix + (futures ? "/contracts" : "/currency_pairs"),
      .KLine = prefix + "/candlesticks",
      .Ticker = prefix + "/order_book",
      .AccountInfo = prefix + "/accounts",
      .PositionInfo = futures ? prefix + "/positions" : "",
      .Leverage = futures ? prefix + "/positions/%v/leverage" : "",
      .Order = prefix + "/orders",
      .QueryOrder = prefix + "/orders",
      .AllOrders = prefix + "/orders",
      .CancelOrder = prefix + "/orders",
      .MarginType = "",
      .MarketWs = std::string(ws),
      .NotifyWs = std::string(ws),
  };
}

}  // namespace

GateConf GateSPConf = Record("ga-sp", "/api/v4/spot", kSpotWs, false);
GateConf GateUCConf = Record("ga-uc", "/api/v4/futures/usdt", kUsdtWs, true);
GateConf GateBCConf = Record("ga-bc", "/api/v4/futures/btc", kBtcWs, true);

const std::vector<base::ConfField<GateConf>>& GateConf::Fields() {
  static const std::vector<base::ConfField<GateConf>> fields = {
      {"BaseURL", &GateConf::BaseURL},
      {"Exchange", &GateConf::Exchange},
      {"Time", &GateConf::Time},
      {"ExchangeInfo", &GateConf::ExchangeInfo},
      {"KLine", &GateConf::KLine},
      {"Ticker", &GateConf::Ticker},
      {"AccountInfo", &GateConf::AccountInfo},
      {"PositionInfo", &GateConf::PositionInfo},
      {"Leverage", &GateConf::Leverage},
      {"Order", &GateConf::Order},
      {"QueryOrder", &GateConf::QueryOrder},
      {"AllOrders", &GateConf::AllOrders},
      {"CancelOrder", &GateConf::CancelOrder},
      {"MarginType", &GateConf::MarginType},
      {"MarketWs", &GateConf::MarketWs},
      {"NotifyWs", &GateConf::NotifyWs}};
  return fields;
}

namespace {

const base::ConnectorTable<GateConf> kTable(GateConf::Fields(),
                                            {{"ga-sp", &GateSPConf, base::Make<Gate, GateConf>},
                                             {"ga-uc", &GateUCConf, base::Make<Gate, GateConf>},
                                             {"ga-bc", &GateBCConf, base::Make<Gate, GateConf>}});

// Gate answers a refused call with {"label": ..., "message": ...} and an
// HTTP status other than 200, which the HTTP client reports already.
Error CheckLabel(const Json& doc, std::string_view) {
  if (doc.is_object() && doc.contains("label") && doc.contains("message")) {
    return Errorf("%v: %v", Str(doc, "label"), Str(doc, "message"));
  }
  return {};
}

int Precision(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_number_integer()) return 0;
  return it->get<int>();
}

}  // namespace

std::string UnifiedSymbol(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c != '_') out += c;
  }
  return Upper(out);
}

bool SymbolInfoImpl::CanPlace(const Decimal& invest, const Decimal& quantity,
                              const Decimal& price) const {
  if (invest.IsPositive() && invest < Decimal(5)) return false;
  if (quantity.IsPositive() && quantity < MinBaseAmount) return false;
  Decimal value = invest.IsPositive() ? invest : quantity * price;
  return !(value.IsPositive() && value < MinQuoteAmount);
}

Decimal SymbolInfoImpl::OnPriceStep(const Decimal& v, bool up) const {
  const int places = PricePrecision();
  if (Spot || !PriceStep.IsPositive()) return up ? RoundCeil(v, places) : RoundFloor(v, places);
  Decimal steps = v.DivRound(PriceStep, 16);
  steps = up ? RoundCeil(steps, 0) : RoundFloor(steps, 0);
  return RoundFloor(steps * PriceStep, places);
}

Gate::Gate(const exchange::Owner& owner, const GateConf& conf)
    : Connector(base::NewBase(owner)),
      Conf(conf),
      streams_(base(), "Gate"),
      rest_(base(), &Conf.BaseURL, std::make_shared<Signer>(keys_, Now), CheckLabel) {}

Gate::~Gate() { (void)Stop(ValueMap()); }

std::shared_ptr<Gate> NewGate(const exchange::Owner& owner, const GateConf& conf) {
  return std::make_shared<Gate>(owner, conf);
}
std::shared_ptr<Gate> NewGateSpot(const exchange::Owner& owner) { return NewGate(owner, GateSPConf); }
std::shared_ptr<Gate> NewGateUC(const exchange::Owner& owner) { return NewGate(owner, GateUCConf); }
std::shared_ptr<Gate> NewGateBC(const exchange::Owner& owner) { return NewGate(owner, GateBCConf); }

std::string Gate::String() const { return base().String(); }

WalletInfo Gate::Info() const { return WalletInfo{Conf.Exchange}; }
WalletInfo Gate::Info() { return WalletInfo{Conf.Exchange}; }

Error Gate::Start(const ValueMap& options) {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (!symbolSync_.load()) {
    auto synced = SyncSymbol();
    if (!synced.ok()) {
      Warnf("Gate(%v) sync symbol info fail with %v", String(), synced.err());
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
    if (Error err = walletStart(options.GetMap("wallet"))) {
      // A half-started private stream would subscribe forever with nobody to use it.
      base().StopWallet();
      return err;
    }
  }
  running_ = true;
  return {};
}

Error Gate::Stop(const ValueMap&) {
  std::lock_guard<std::mutex> life(lifeLock_);
  streams_.StopMarket();
  base().StopWallet();
  running_ = false;
  return {};
}

Error Gate::Wait(const ValueMap&) { return {}; }

Result<std::map<std::string, SymbolInfoPtr>> Gate::SyncSymbol() {
  base::RestCall call{.request = {.path = Conf.ExchangeInfo,
                                  .header = {{"Accept", "application/json"},
                                             {"Content-Type", "application/json"}}},
                      .sign = false,
                      .json = false};
  auto reply = rest_.Call(std::move(call));
  if (!reply.ok()) {
    ErrorLogf("Gate(%v) load sync symbol fail with %v\n request:%v\n response:%v", String(),
              reply.err(), Conf.ExchangeInfo, reply->text);
    return reply.err();
  }
  auto doc = ParseReply(reply->text);
  if (doc.ok() && !doc->is_array()) doc = Errorf("json: symbol list is not a list: %v", reply->text);
  if (!doc.ok()) {
    ErrorLogf("Gate(%v) parse sync symbol fail with %v\n request:%v\n response:%v", String(),
              doc.err(), Conf.ExchangeInfo, reply->text);
    return doc.err();
  }
  const bool spot = Spot();
  std::map<std::string, SymbolInfoPtr> symbols;
  for (const Json& item : *doc) {
    auto info = std::make_shared<SymbolInfoImpl>();
    info->Exchange = Conf.Exchange;
    info->Spot = spot;
    if (spot) {
      info->ID = Str(item, "id");
      info->Base_ = Str(item, "base");
      info->Quote_ = Str(item, "quote");
      info->BasePrecision = Precision(item, "precision");
      info->QuotePrecision = Precision(item, "amount_precision");
      info->Fee = Str(item, "fee");
      info->MinBaseAmount = Dec(item, "min_base_amount");
      info->MinQuoteAmount = Dec(item, "min_quote_amount");
      info->TradeStatus = Str(item, "trade_status");
      info->SellStart = Int(item, "sell_start");
      info->BuyStart = Int(item, "buy_start");
      if (info->ID.empty()) continue;
    } else {
      info->Name = Str(item, "name");
      size_t cut = info->Name.find('_');
      if (cut == std::string::npos) continue;
      info->ID = info->Name;
      info->Base_ = info->Name.substr(0, cut);
      info->Quote_ = info->Name.substr(cut + 1);
      info->Type = Str(item, "type");
      info->QuantoMultiplier = Str(item, "quanto_multiplier");
      info->OrderPriceRound = Str(item, "order_price_round");
      info->MarkPriceRound = Str(item, "mark_price_round");
      info->LeverageMin = IDText(item, "leverage_min");
      info->LeverageMax = IDText(item, "leverage_max");
      info->MakerFeeRate = Str(item, "maker_fee_rate");
      info->TakerFeeRate = Str(item, "taker_fee_rate");
      info->OrderSizeMin = Int(item, "order_size_min");
      info->OrderSizeMax = Int(item, "order_size_max");
      auto delisting = item.find("in_delisting");
      info->InDelisting = delisting != item.end() && delisting->is_boolean() && delisting->get<bool>();
      info->BasePrecision = 0;
      info->QuotePrecision = DecimalPrecision(info->OrderPriceRound);
      if (auto step = Decimal::Parse(info->OrderPriceRound); step.ok()) info->PriceStep = *step;
    }
    symbols[info->Symbol().String()] = std::move(info);
  }
  Infof("Gate(%v) sync %v symbol", String(), symbols.size());
  base().CacheSymbol(symbols);
  symbolSync_ = true;
  return symbols;
}

std::shared_ptr<const SymbolInfoImpl> Gate::FindSymbol(const Symbol& symbol) const {
  // The symbol cache is shared by every connector: a Gate market of another
  // kind is not this connector's.
  auto info = std::dynamic_pointer_cast<const SymbolInfoImpl>(base().LoadSymbol(symbol));
  if (!info || info->Exchange != Conf.Exchange) return nullptr;
  return info;
}

}  // namespace exchange::gate
