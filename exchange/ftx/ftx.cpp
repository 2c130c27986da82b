// The FTX connector object: its two endpoint records and their
// registration, construction, start and stop, the market list and symbols,
// and FTX's times.
#include "exchange/ftx/ftx.h"

#include "exchange/codec/iso_time.h"
#include "exchange/codec/json_reader.h"
#include "exchange/codec/text.h"
#include "exchange/ftx/sign.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"

namespace exchange::ftx {
namespace {

FTXConf Record(std::string exchange, std::string positions) {
  return {
      .BaseURL = std::string(kBaseURL),
      .Exchange = std::move(exchange),
      .Markets = "/api/markets",
      .KLine = "/api/markets/%v/candles",
      .AccountInfo = "/api/account",
      .BalanceInfo = "/api/wallet/balances",
      .PositionInfo = std::move(positions),
      .Withdraw = "/api/wallet/withdrawals",
      .ListDeposits = "/api/wallet/deposits",
      .ListWithdraws = "/api/wallet/withdrawals",
      .Order = "/api/orders",
      .QueryOrder = "/api/orders",
      .OpenOrders = "/api/orders",
      .AllOrders = "/api/orders/history",
      .CancelOrder = "/api/orders",
      .MarketWs = std::string(kStreamURL),
      .NotifyWs = std::string(kStreamURL),
  };
}

}  // namespace

FTXConf FTXSPConf = Record("fx-sp", "");
FTXConf FTXBCConf = Record("fx-bc", "/api/account");

const std::vector<base::ConfField<FTXConf>>& FTXConf::Fields() {
  static const std::vector<base::ConfField<FTXConf>> fields = {
      {"BaseURL", &FTXConf::BaseURL},
      {"Exchange", &FTXConf::Exchange},
      {"Markets", &FTXConf::Markets},
      {"KLine", &FTXConf::KLine},
      {"AccountInfo", &FTXConf::AccountInfo},
      {"BalanceInfo", &FTXConf::BalanceInfo},
      {"PositionInfo", &FTXConf::PositionInfo},
      {"Withdraw", &FTXConf::Withdraw},
      {"ListDeposits", &FTXConf::ListDeposits},
      {"ListWithdraws", &FTXConf::ListWithdraws},
      {"Order", &FTXConf::Order},
      {"QueryOrder", &FTXConf::QueryOrder},
      {"OpenOrders", &FTXConf::OpenOrders},
      {"AllOrders", &FTXConf::AllOrders},
      {"CancelOrder", &FTXConf::CancelOrder},
      {"MarketWs", &FTXConf::MarketWs},
      {"NotifyWs", &FTXConf::NotifyWs}};
  return fields;
}

namespace {

const base::ConnectorTable<FTXConf> kTable(FTXConf::Fields(),
                                           {{"fx-sp", &FTXSPConf, base::Make<FTX, FTXConf>},
                                            {"fx-bc", &FTXBCConf, base::Make<FTX, FTXConf>}});

// FTX answers every call with "success" and "result"; a refusal is the
// whole answer ({"success":false,"error":"..."}).
Error CheckSuccess(const Json& doc, std::string_view text) {
  auto it = doc.is_object() ? doc.find("success") : doc.end();
  if (it != doc.end() && it->is_boolean() && it->get<bool>()) return {};
  return Error::New(std::string(text));
}

bool Flag(const Json& item, std::string_view key) {
  auto it = item.is_object() ? item.find(key) : item.end();
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<Time> ParseTime(const Json& value) {
  if (value.is_number()) return FromUnixMilli(Dec(value).IntPart());
  if (!value.is_string()) return Errorf("time %v is not a time", value.dump());
  const std::string& text = value.get_ref<const std::string&>();
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    return FromUnixMilli(Dec(value).IntPart());
  }
  if (auto t = ParseIsoTime(text)) return *t;
  return Errorf("time %v is not an ISO-8601 time", text);
}

std::string UnifiedName(std::string_view market) {
  constexpr std::string_view kPerp = "-PERP";
  std::string name;
  if (market.ends_with(kPerp)) {
    name = std::string(market.substr(0, market.size() - kPerp.size())) + "USD";
  } else {
    name.reserve(market.size());
    for (char c : market) {
      if (c != '/') name += c;
    }
  }
  return Upper(name);
}

MarketItem ReadMarket(const Json& item) {
  MarketItem m;
  m.Name = Str(item, "name");
  m.BaseCurrency = Str(item, "baseCurrency");
  m.QuoteCurrency = Str(item, "quoteCurrency");
  m.QuoteVolume24H = Dec(item, "quoteVolume24h");
  m.Change1H = Dec(item, "change1h");
  m.Change24H = Dec(item, "change24h");
  m.ChangeBod = Dec(item, "changeBod");
  m.HighLeverageFeeExempt = Flag(item, "highLeverageFeeExempt");
  m.MinProvideSize = Dec(item, "minProvideSize");
  m.Type = Str(item, "type");
  m.Underlying = Str(item, "underlying");
  m.Enabled = Flag(item, "enabled");
  m.Ask = Dec(item, "ask");
  m.Bid = Dec(item, "bid");
  m.Last = Dec(item, "last");
  m.PostOnly = Flag(item, "postOnly");
  m.Price = Dec(item, "price");
  m.PriceIncrement = Dec(item, "priceIncrement");
  m.SizeIncrement = Dec(item, "sizeIncrement");
  m.Restricted = Flag(item, "restricted");
  m.VolumeUsd24H = Dec(item, "volumeUsd24h");
  m.ContractSize_ = Dec(item, "contractSize");
  return m;
}

FTX::FTX(const exchange::Owner& owner, const FTXConf& conf)
    : Connector(base::NewBase(owner)),
      Conf(conf),
      streams_(base(), "FTX"),
      rest_(base(), &Conf.BaseURL, std::make_shared<Signer>(keys_, Now), CheckSuccess),
      raw_(base(), &Conf.BaseURL, std::make_shared<Signer>(keys_, Now), nullptr) {}

FTX::~FTX() { (void)Stop(ValueMap()); }

std::shared_ptr<FTX> NewFTX(const exchange::Owner& owner, const FTXConf& conf) {
  return std::make_shared<FTX>(owner, conf);
}

std::string FTX::String() const { return base().Owner().String(); }

WalletInfo FTX::Info() const { return WalletInfo{Conf.Exchange}; }
WalletInfo FTX::Info() { return WalletInfo{Conf.Exchange}; }

Error FTX::Start(const ValueMap& options) {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (!symbolSync.load()) {
    auto synced = SyncSymbol();
    if (!synced.ok()) {
      Warnf("FTX(%v) sync symbol info fail with %v", String(), synced.err());
      return synced.err();
    }
  }
  streams_.SetupMarket(options, {.ticker = this,
                                 .ticker_keeper = [this] { return NewTickerKeeper(); },
                                 .kline = nullptr,
                                 .kline_keeper = nullptr,
                                 .depth = this,
                                 .depth_keeper = [this] { return NewDepthKeeper(); }});
  // K-lines come by REST only: the loader without a keeper.
  if (options.GetInt("kline/enabled") > 0) base().SetupKLine(this, nullptr);
  if (options.GetInt("wallet/enabled") > 0) {
    if (Error err = StartWallet(options.GetMap("wallet"))) {
      // A half-started private stream would log in forever with nobody to use it.
      StopWallet();
      return err;
    }
  }
  running = true;
  return {};
}

Error FTX::Stop(const ValueMap&) {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (base().TickerClient()) Infof("FTX(%v) ticker is stopping", base().String());
  if (base().KLineClient()) Infof("FTX(%v) kline is stopping", base().String());
  streams_.StopMarket();
  base().SetupKLine(nullptr, nullptr);
  StopWallet();
  running = false;
  return {};
}

Error FTX::Wait(const ValueMap&) { return {}; }

bool FTX::OfKind(const MarketItem& market) const {
  if (Conf.Exchange == "fx-sp") return market.Type == "spot";
  return market.Type == "future" && market.Name.ends_with("-PERP");
}

Result<std::vector<std::shared_ptr<MarketItem>>> FTX::ListMarkets() {
  auto reply = raw_.Call({.request = {.path = Conf.Markets}, .sign = false, .json = false});
  if (!reply.ok()) {
    ErrorLogf("FTX(%v) list market fail with %v\n request:%v\n response:%v", String(), reply.err(),
              Conf.Markets, reply->text);
    return reply.err();
  }
  auto doc = ParseReply(reply->text);
  if (doc.ok() && !doc->is_object()) doc = Errorf("json: market list is not an object");
  if (!doc.ok()) {
    ErrorLogf("FTX(%v) parse market fail with %v\n request:%v\n response:%v", String(), doc.err(),
              Conf.Markets, reply->text);
    return doc.err();
  }
  std::vector<std::shared_ptr<MarketItem>> markets;
  if (!Flag(*doc, "success")) {
    ErrorLogf("FTX(%v) list market fail with %v\n request:%v\n response:%v", String(),
              Str(*doc, "error"), Conf.Markets, reply->text);
    return markets;
  }
  auto result = doc->find("result");
  if (result == doc->end() || !result->is_array()) return markets;
  for (const Json& item : *result) {
    auto m = std::make_shared<MarketItem>(ReadMarket(item));
    if (m->Name.empty()) continue;
    markets.push_back(std::move(m));
  }
  return markets;
}

Result<std::map<std::string, SymbolInfoPtr>> FTX::SyncSymbol() {
  auto markets = ListMarkets();
  if (!markets.ok()) return markets.err();
  std::map<std::string, SymbolInfoPtr> symbols;
  for (const auto& m : *markets) {
    if (!OfKind(*m)) continue;
    m->Exchange = Conf.Exchange;
    m->BasePrecision = DecimalPrecision(m->SizeIncrement.String());
    m->QuotePrecision = DecimalPrecision(m->PriceIncrement.String());
    symbols[Conf.Exchange + "." + UnifiedName(m->Name)] = m;
  }
  base().CacheSymbol(symbols);
  Infof("FTX(%v) sync %v symbol", String(), symbols.size());
  symbolSync = true;
  return symbols;
}

std::shared_ptr<const MarketItem> FTX::FindSymbol(const Symbol& symbol) const {
  return std::dynamic_pointer_cast<const MarketItem>(base().LoadSymbol(symbol));
}

}  // namespace exchange::ftx
