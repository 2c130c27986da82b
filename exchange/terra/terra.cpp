// The Terra connector object: its endpoint record and registration,
// construction, start and stop, and the bridge calls' plumbing.
#include "exchange/terra/terra.h"

#include "exchange/model/log.h"
#include "exchange/net/http.h"
#include "exchange/terra/dialer.h"
#include "log/mask.h"

namespace exchange::terra {

TerraConf TerraSPConf = {
    .BaseURL = "http://" + std::string(kBridgePseudoAddress),
    .Exchange = "tr-sp",
};

const std::vector<base::ConfField<TerraConf>>& TerraConf::Fields() {
  static const std::vector<base::ConfField<TerraConf>> fields = {
      {"BaseURL", &TerraConf::BaseURL}, {"Exchange", &TerraConf::Exchange}};
  return fields;
}

namespace {

const base::ConnectorTable<TerraConf> kTable(TerraConf::Fields(), {{"tr-sp", &TerraSPConf,
                                                                    base::Make<Terra, TerraConf>}});

}  // namespace

Terra::Terra(const exchange::Owner& owner, const TerraConf& conf)
    : Connector(base::NewBase(owner)),
      Conf(conf),
      dialer_(std::make_unique<BridgeDialer>(&BridgeAddr)),
      client_(std::make_unique<HttpClient>(dialer_.get())) {}

Terra::~Terra() { (void)Stop(ValueMap()); }

std::shared_ptr<Terra> NewTerra(const exchange::Owner& owner, const TerraConf& conf) {
  return std::make_shared<Terra>(owner, conf);
}

std::shared_ptr<Terra> NewTerraSpot(const exchange::Owner& owner) {
  return NewTerra(owner, TerraSPConf);
}

std::string Terra::String() const { return base().String(); }

WalletInfo Terra::Info() const { return WalletInfo{Conf.Exchange}; }
WalletInfo Terra::Info() { return WalletInfo{Conf.Exchange}; }

Error Terra::Start(const ValueMap& options) {
  std::lock_guard<std::mutex> life(lifeLock_);
  client_->Timeout = CallTimeout;
  if (!symbolSync_.load()) {
    if (Error err = SyncSymbol()) {
      Warnf("Terra(%v) sync symbol info fail with %v", String(), err);
      return err;
    }
  }
  if (options.GetInt("ticker/enabled") > 0) StartTickerLoop();
  // "kline/enabled" and "depth/enabled" have nothing to start: the bridge has
  // neither k-lines nor a book.
  if (options.GetInt("wallet/enabled") > 0) {
    if (Error err = StartWallet(options.GetMap("wallet"))) return err;
  }
  running_ = true;
  return {};
}

Error Terra::Stop(const ValueMap&) {
  std::lock_guard<std::mutex> life(lifeLock_);
  StopTickerLoop();
  StopWallet();
  running_ = false;
  return {};
}

Error Terra::Wait(const ValueMap&) { return {}; }

Result<std::string> Terra::Call(std::string_view method, const std::string& target,
                                const std::string& body) {
  HttpHeader header;
  if (!body.empty()) header.emplace("Content-Type", "application/json;charset=utf-8");
  return client_->Do(method, Conf.BaseURL + target, header, body);
}

Result<std::string> Terra::CallOnce(const std::string& target) {
  return client_->DoOnce("GET", Conf.BaseURL + target, {}, "");
}

std::string Terra::Masked(std::string text) const {
  std::string secret;
  {
    std::lock_guard<std::mutex> guard(keyLock_);
    secret = mnemonic_;
  }
  if (secret.empty()) return text;
  const std::string mask = logging::Mask(secret);
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + mask.size())) {
    text.replace(at, secret.size(), mask);
  }
  return text;
}

// The masked error wraps the original, so callers still tell a lost answer
// or a missing order by identity.
Error Terra::Masked(const Error& err) const {
  if (!err) return err;
  std::string masked = Masked(err.Message());
  return masked == err.Message() ? err : Error::Wrap(err, std::move(masked));
}

std::string Terra::Address() const {
  std::lock_guard<std::mutex> guard(keyLock_);
  return address_;
}

}  // namespace exchange::terra
