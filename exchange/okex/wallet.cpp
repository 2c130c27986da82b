// The account side of the OKEx connector: the signatures, the wallet start
// (account configuration, private stream, server time), the private stream's
// login and messages, balances, positions and account figures.
#include <condition_variable>
#include <thread>

#include "exchange/base/watchdog.h"
#include "exchange/codec/json_reader.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "exchange/okex/messages.h"
#include "exchange/okex/okex.h"
#include "exchange/okex/sign.h"

namespace exchange::okex {
namespace {

// A decimal member that may be missing or an empty text (zero); an error
// only for a text that is no number.
Result<Decimal> OptDec(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return Decimal();
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty()) return Decimal();
    auto d = Decimal::Parse(text);
    if (!d.ok()) return Errorf("%v: %v", key, d.err());
    return d;
  }
  if (it->is_number()) return Dec(*it);
  return Errorf("%v: %v is not a decimal", key, it->dump());
}

// One currency of the balance answer or the account channel.
Result<BalancePtr> AsBalance(const Json& item) {
  static const char* const kDecimals[] = {
      "availEq",  "cashBal", "crossLiab", "disEq",  "eq",      "eqUsd",   "frozenBal",
      "interest", "isoEq",   "isoLiab",   "isoUpl", "liab",    "maxLoan", "ordFrozen",
      "twap",     "upl",     "uplLiab",   "stgyEq", "availBal"};
  for (const char* key : kDecimals) {
    if (auto d = OptDec(item, key); !d.ok()) return d.err();
  }
  auto b = std::make_shared<Balance>();
  b->Asset = Str(item, "ccy");
  // Accounts of the simple level leave "availEq" empty and give "availBal".
  b->Free = Str(item, "availEq").empty() && item.contains("availBal") ? Dec(item, "availBal")
                                                                      : Dec(item, "availEq");
  b->Volume = Dec(item, "cashBal");
  b->Locked = b->Volume - b->Free;
  b->Raw = item;
  return BalancePtr(std::move(b));
}

}  // namespace

std::map<std::string, std::string> OKEx::SignRequest(const std::string& method,
                                                     const std::string& path,
                                                     const std::string& body) const {
  return SignHeaders(keys_.Get(), Now(), method, path, body);
}

std::pair<std::string, std::string> OKEx::SignWS() const { return SignLogin(keys_.Get(), Now()); }

Error OKEx::StartWallet(const ValueMap& options) {
  base::Keys keys{options.GetString("apikey"), options.GetString("apisec"),
                  options.GetString("apipass")};
  if (keys.apikey.empty() || keys.secret.empty() || keys.passphrase.empty()) {
    return Error::New("apikey/apipass/apisec is required");
  }
  keys_.Set(std::move(keys));
  Infof("OKEx(%v) wallet start by apikey %v", String(), keys_.KeyPrefix());
  auto config = LoadAccountConfig();
  if (!config.ok()) return Errorf("load account config fail with %v", config.err());
  {
    std::lock_guard<std::mutex> guard(configLock_);
    config_ = *config;
  }
  auto keeper = base::NewStreamKeeper<WalletEventValue>(
      StreamKeeper(Conf.NotifyWs, "Wallet"), [this](std::string_view raw, WalletEventValue& event) {
        if (event.Pong) return Error();
        return OnWalletMessage(raw, event.Value);
      });
  keeper->Owner = base().Owner();
  keeper->ConnDelay = ReconnectDelay;
  std::weak_ptr<WsKeepper> weak = keeper;
  streams_.WatchAccount(*keeper, [this, weak] {
    auto self = weak.lock();
    return self ? Login(*self) : Error::New("wallet stream is stopped");
  });
  base().SetupWallet(this, keeper);
  if (Error err = base().SyncServerTime(5)) return Errorf("sync server time fail with %v", err);
  if (auto listed = base().ListBalance(true); !listed.ok()) return listed.err();
  return {};
}

void OKEx::StopWallet() { base().StopWallet(); }

// Runs in the private stream's connect hook, before anything else is read:
// the login's answer is awaited here, so "conn_ready" follows only an
// accepted login, and a refused one ends the connection with OKEx's message.
Error OKEx::Login(WsKeepper& keeper) {
  auto [timestamp, sign] = SignWS();
  base::Keys keys = keys_.Get();
  nlohmann::json login = {{"op", "login"},
                          {"args",
                           {{{"apiKey", keys.apikey},
                             {"passphrase", keys.passphrase},
                             {"timestamp", timestamp},
                             {"sign", sign}}}}};
  if (Error err = keeper.Send(login)) return err;
  {
    base::Watchdog watchdog(LoginTimeout, [&keeper] { keeper.Reconnect(); });
    for (;;) {
      WalletEventValue answer;
      if (Error err = keeper.Receive(answer)) {
        if (watchdog.Expired()) return Errorf("login is not answered in %v", LoginTimeout);
        return err;
      }
      if (answer.Pong) continue;
      std::string event = Str(answer.Value, "event");
      if (event == "error" ||
          (event == "login" && Str(answer.Value, "code") != "0" && answer.Value.contains("code"))) {
        return Errorf("login fail with %v", answer.Value.dump());
      }
      if (event == "login") break;
    }
  }
  nlohmann::json subscribe = {{"op", "subscribe"},
                              {"args",
                               {{{"channel", "account"}},
                                {{"channel", "positions"}, {"instType", "SWAP"}},
                                {{"channel", "orders"}, {"instType", "ANY"}}}}};
  return keeper.Send(subscribe);
}

Result<std::optional<AccountConfig>> OKEx::LoadAccountConfig() {
  auto reply = rest_.Call(
      {.request = {.path = Conf.AccountConf},
       .fail_line = "OKEx(%v) load account config fail with %v\n header:%v\n request:%v\n"
                    " response:%v"});
  if (!reply.ok()) return reply.err();
  auto data = reply->doc.find("data");
  if (data == reply->doc.end() || !data->is_array() || data->empty()) {
    return std::optional<AccountConfig>();
  }
  const Json& c = data->front();
  AccountConfig config{.acctLv = Str(c, "acctLv"),
                       .ctIsoMode = Str(c, "ctIsoMode"),
                       .greeksType = Str(c, "greeksType"),
                       .level = Str(c, "level"),
                       .levelTmp = Str(c, "levelTmp"),
                       .mgnIsoMode = Str(c, "mgnIsoMode"),
                       .posMode = Str(c, "posMode"),
                       .uid = IDText(c, "uid")};
  auto auto_loan = c.find("autoLoan");
  config.autoLoan = auto_loan != c.end() && auto_loan->is_boolean() && auto_loan->get<bool>();
  return std::optional<AccountConfig>(std::move(config));
}

Result<Time> OKEx::LoadServerTime() {
  base::RestCall call{.request = {.path = Conf.Time}, .sign = false, .json = false};
  auto reply = rest_.Call(std::move(call));
  if (!reply.ok()) {
    ErrorLogf("OKEx(%v) load server time fail with %v\n response:%v", String(), reply.err(),
              reply->text);
    return reply.err();
  }
  auto doc = ParseReply(reply->text);
  if (!doc.ok()) return doc.err();
  auto data = doc->find("data");
  int64_t ms = 0;
  if (doc->is_object() && data != doc->end() && data->is_array() && !data->empty()) {
    ms = Int(data->front(), "ts");
  }
  if (ms <= 0) return Error::New(reply->text);
  return FromUnixMilli(ms);
}

Result<Json> OKEx::ListBalanceData() {
  auto reply = rest_.Call(
      {.request = {.path = Conf.AccountInfo},
       .fail_line = "OKEx(%v) list balance fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  auto data = reply->doc.find("data");
  if (data == reply->doc.end() || !data->is_array() || data->empty()) return Json();
  return data->front();
}

Result<AccountInfo> OKEx::LoadAccountInfoCall() {
  auto data = ListBalanceData();
  if (!data.ok()) return data.err();
  AccountInfo info;
  if (data->is_null()) return info;
  for (const char* key : {"imr", "isoEq", "mgnRatio", "mmr", "notionalUsd", "ordFroz", "totalEq"}) {
    info.Set(key, Str(*data, key));
  }
  info.Set("totalValue", Str(*data, "totalEq"));
  return info;
}

Result<base::BalanceMap> OKEx::ListBalanceCall() {
  auto data = ListBalanceData();
  if (!data.ok()) return data.err();
  base::BalanceMap balances;
  auto details = data->is_object() ? data->find("details") : data->end();
  if (!data->is_object() || details == data->end() || !details->is_array()) return balances;
  for (const Json& item : *details) {
    auto b = AsBalance(item);
    if (!b.ok()) {
      Warnf("OKEx(%v) balance %v skipped with %v", String(), Str(item, "ccy"), b.err());
      continue;
    }
    balances[(*b)->Asset] = *b;
  }
  return balances;
}

namespace {

HoldingPtr AsHolding(const Json& item, const std::string& exchange) {
  auto h = std::make_shared<Holding>();
  h->Symbol = Symbol(exchange, UnifiedSymbol(Str(item, "instId")));
  h->Amount = Dec(item, "pos");
  h->AvgPrice = Dec(item, "avgPx");
  h->Lever = Dec(item, "lever").IntPart();
  h->Upl = Dec(item, "upl");
  std::string side = Str(item, "posSide");
  h->Position = side == "long" ? "LONG" : side == "short" ? "SHORT" : "BOTH";
  h->Raw = item;
  return h;
}

}  // namespace

Result<base::HoldingMap> OKEx::ListHoldingCall() {
  base::HoldingMap holdings;
  if (Conf.PositionInfo.empty()) {
    auto balances = ListBalanceCall();
    if (!balances.ok()) return balances.err();
    for (const auto& [asset, balance] : *balances) {
      if (asset == "USDT") continue;
      auto h = std::make_shared<Holding>(balance->AsHolding(Conf.Exchange));
      h->Lever = 1;
      holdings[base::UniqueHoldingKey(h->Position, h->Symbol)] = std::move(h);
    }
    return holdings;
  }
  auto reply = rest_.Call(
      {.request = {.path = Conf.PositionInfo},
       .fail_line = "OKEx(%v) list holding fail with %v\n header:%v\n request:%v\n response:%v"});
  if (!reply.ok()) return reply.err();
  auto data = reply->doc.find("data");
  if (data == reply->doc.end() || !data->is_array()) return holdings;
  for (const Json& item : *data) {
    HoldingPtr h = AsHolding(item, Conf.Exchange);
    holdings[base::UniqueHoldingKey(h->Position, h->Symbol)] = std::move(h);
  }
  return holdings;
}

Error OKEx::OnWalletMessage(std::string_view raw, const Json& message) {
  Infof("OKEx(%v) receive wallet message %v", String(), raw);
  std::string event = Str(message, "event");
  if (!event.empty()) {
    // Logins are awaited by the connect hook; acknowledgements and refused
    // commands change nothing here.
    if (event == "error") Warnf("OKEx(%v) wallet stream error %v", String(), raw);
    return {};
  }
  auto arg = message.find("arg");
  std::string channel = arg != message.end() ? Str(*arg, "channel") : "";
  auto data = message.find("data");
  if (data == message.end() || !data->is_array()) return {};
  if (channel == "account") {
    for (const Json& account : *data) {
      auto details = account.find("details");
      if (!account.is_object() || details == account.end() || !details->is_array()) continue;
      for (const Json& item : *details) {
        auto b = AsBalance(item);
        if (!b.ok()) {
          Warnf("OKEx(%v) balance %v skipped with %v", String(), Str(item, "ccy"), b.err());
          continue;
        }
        base().ReceiveBalance(*b);
      }
    }
  } else if (channel == "positions") {
    for (const Json& item : *data) base().ReceiveHolding(AsHolding(item, Conf.Exchange));
  } else if (channel == "orders") {
    return OnOrderUpdate(message);
  }
  return {};
}

Result<Withdrawal> OKEx::WithdrawCall(const std::string&, const Decimal&, const std::string&,
                                      const std::string&, const std::string&, const std::string&,
                                      const std::string&) {
  return ErrNotSupported;
}

Result<std::vector<TransferPtr>> OKEx::ListTransferCall(const std::string&, Time, Time) {
  return ErrNotSupported;
}

}  // namespace exchange::okex
