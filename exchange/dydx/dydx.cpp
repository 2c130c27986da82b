// The dYdX connector object: its endpoint record and registration,
// construction, start and stop, and the market list.
#include "exchange/dydx/dydx.h"

#include "exchange/codec/hmac.h"
#include "exchange/codec/json_reader.h"
#include "exchange/codec/iso_time.h"
#include "exchange/dydx/sign.h"
#include "exchange/model/log.h"

namespace exchange::dydx {

DYDXConf DYDXUCConf = {
    .BaseURL = "https://api.dydx.exchange",
    .Exchange = "dy-uc",
    .Time = "/v3/time",
    .Markets = "/v3/markets",
    .KLine = "/v3/candles",
    .Orderbook = "/v3/orderbook",
    .AccountInfo = "/v3/accounts",
    .PositionInfo = "/v3/positions",
    .Order = "/v3/orders",
    .ListOrder = "/v3/orders",
    .CancelOrder = "/v3/orders",
    .QueryOrder = "/v3/orders",
    .MarketWs = "wss://api.dydx.exchange/v3/ws",
    .NotifyWs = "wss://api.dydx.exchange/v3/ws",
    .NotifyQuery = "/ws/accounts",
};

const std::vector<base::ConfField<DYDXConf>>& DYDXConf::Fields() {
  static const std::vector<base::ConfField<DYDXConf>> fields = {
      {"BaseURL", &DYDXConf::BaseURL},
      {"Exchange", &DYDXConf::Exchange},
      {"Time", &DYDXConf::Time},
      {"Markets", &DYDXConf::Markets},
      {"KLine", &DYDXConf::KLine},
      {"Orderbook", &DYDXConf::Orderbook},
      {"AccountInfo", &DYDXConf::AccountInfo},
      {"PositionInfo", &DYDXConf::PositionInfo},
      {"Order", &DYDXConf::Order},
      {"ListOrder", &DYDXConf::ListOrder},
      {"CancelOrder", &DYDXConf::CancelOrder},
      {"QueryOrder", &DYDXConf::QueryOrder},
      {"MarketWs", &DYDXConf::MarketWs},
      {"NotifyWs", &DYDXConf::NotifyWs},
      {"NotifyQuery", &DYDXConf::NotifyQuery}};
  return fields;
}

namespace {

const base::ConnectorTable<DYDXConf> kTable(DYDXConf::Fields(),
                                            {{"dy-uc", &DYDXUCConf, base::Make<DYDX, DYDXConf>}});

// dYdX refuses a call with a status other than 2xx and {"errors": [...]};
// the HTTP client already fails those, so a decoded answer is a success.
Error NoCheck(const Json&, std::string_view) { return {}; }

}  // namespace

std::string Canonical(const Decimal& d) {
  std::string text = d.String();
  if (text.find('.') == std::string::npos) return text;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

Time ReadTime(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (auto t = ParseIsoTime(text)) return *t;
    // Integer milliseconds sent as text.
    auto d = Decimal::Parse(text);
    if (d.ok() && !text.empty()) return FromUnixMilli(d->IntPart());
    return Time();
  }
  if (value.is_number()) return FromUnixMilli(Dec(value).IntPart());
  return Time();
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only at the very end, at most two.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[j] = value(c);
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) |
                 uint32_t(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::string EncodeBase64URL(std::string_view data) {
  std::string out = Base64(data);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

DYDX::DYDX(const exchange::Owner& owner, const DYDXConf& conf)
    : Connector(base::NewBase(owner)),
      Conf(conf),
      streams_(base(), "DYDX"),
      rest_(base(), &Conf.BaseURL, std::make_shared<Signer>(keys_, Now), NoCheck) {}

DYDX::~DYDX() { (void)Stop(ValueMap()); }

std::shared_ptr<DYDX> NewDYDX(const exchange::Owner& owner, const DYDXConf& conf) {
  return std::make_shared<DYDX>(owner, conf);
}

std::string DYDX::String() const { return base().String(); }

WalletInfo DYDX::Info() const { return WalletInfo{Conf.Exchange}; }
WalletInfo DYDX::Info() { return WalletInfo{Conf.Exchange}; }

Error DYDX::Start(const ValueMap& options) {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (!symbolSync_.load()) {
    auto synced = SyncSymbol();
    if (!synced.ok()) {
      Warnf("DYDX(%v) sync symbol info fail with %v", String(), synced.err());
      return synced.err();
    }
  }
  if (options.GetInt("kline/enabled") > 0) {
    // K-lines come by REST only: starting a k-line cache answers "not supported".
    Infof("DYDX(%v) kline is starting", String());
    base().SetupKLine(this, nullptr);
  }
  streams_.SetupMarket(options, {.ticker = this,
                                 .ticker_keeper = [this] { return NewBookKeeper(true); },
                                 .kline = nullptr,
                                 .kline_keeper = nullptr,
                                 .depth = this,
                                 .depth_keeper = [this] { return NewBookKeeper(false); }});
  if (options.GetInt("wallet/enabled") > 0) {
    if (Error err = StartWallet(options.GetMap("wallet"))) {
      // A half-started account stream would reconnect forever with nobody to use it.
      StopWallet();
      return err;
    }
  }
  running_ = true;
  return {};
}

Error DYDX::Stop(const ValueMap&) {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (base().TickerClient()) Infof("DYDX(%v) ticker is stopping", String());
  streams_.StopMarket();
  base().SetupKLine(nullptr, nullptr);
  StopWallet();
  running_ = false;
  return {};
}

Error DYDX::Wait(const ValueMap&) { return {}; }

Result<Json> DYDX::PublicGet(const std::string& target) {
  auto reply = rest_.Call({.request = {.path = target}, .sign = false});
  if (!reply.ok()) return reply.err();
  return std::move(reply->doc);
}

Result<std::map<std::string, SymbolInfoPtr>> DYDX::SyncSymbol() {
  auto doc = PublicGet(Conf.Markets);
  if (!doc.ok()) return doc.err();
  std::map<std::string, SymbolInfoPtr> symbols;
  auto markets = doc->find("markets");
  if (doc->is_object() && markets != doc->end() && markets->is_object()) {
    for (const auto& [name, item] : markets->items()) {
      if (!item.is_object()) continue;
      auto info = std::make_shared<SymbolInfoImpl>();
      info->Exchange = Conf.Exchange;
      info->Market = Str(item, "market");
      if (info->Market.empty()) info->Market = name;
      info->Status = Str(item, "status");
      info->BaseAsset = Str(item, "baseAsset");
      info->QuoteAsset = Str(item, "quoteAsset");
      info->StepSize = Dec(item, "stepSize");
      info->TickSize = Dec(item, "tickSize");
      info->IndexPrice = Dec(item, "indexPrice");
      info->OraclePrice = Dec(item, "oraclePrice");
      info->PriceChange24H = Dec(item, "priceChange24H");
      info->NextFundingRate = Dec(item, "nextFundingRate");
      if (auto at = item.find("nextFundingAt"); at != item.end()) info->NextFundingAt = ReadTime(*at);
      info->MinOrderSize = Dec(item, "minOrderSize");
      info->Type = Str(item, "type");
      info->InitialMarginFraction = Dec(item, "initialMarginFraction");
      info->MaintenanceMarginFraction = Dec(item, "maintenanceMarginFraction");
      info->BaselinePositionSize = Dec(item, "baselinePositionSize");
      info->IncrementalPositionSize = Dec(item, "incrementalPositionSize");
      info->IncrementalInitialMarginFraction = Dec(item, "incrementalInitialMarginFraction");
      info->Volume24H = Dec(item, "volume24H");
      info->Trades24H = Dec(item, "trades24H");
      info->OpenInterest = Dec(item, "openInterest");
      info->MaxPositionSize = Dec(item, "maxPositionSize");
      info->AssetResolution = Dec(item, "assetResolution");
      info->BasePrecision = DecimalPrecision(Canonical(info->StepSize));
      info->QuotePrecision = DecimalPrecision(Canonical(info->TickSize));
      symbols[Conf.Exchange + "." + info->BaseAsset + info->QuoteAsset] = std::move(info);
    }
  }
  base().CacheSymbol(symbols);
  Infof("DYDX(%v) sync %v symbol", String(), symbols.size());
  symbolSync_ = true;
  return symbols;
}

std::shared_ptr<const SymbolInfoImpl> DYDX::FindSymbol(const Symbol& symbol) const {
  return std::dynamic_pointer_cast<const SymbolInfoImpl>(base().LoadSymbol(symbol));
}

}  // namespace exchange::dydx
