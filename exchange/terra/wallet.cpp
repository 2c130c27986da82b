// The Terra connector's wallet side: the bridge's wallet set-up, balances,
// withdrawals, and the operations a swap wallet does not have.
#include "exchange/codec/json_reader.h"
#include "exchange/codec/query.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "exchange/terra/terra.h"
#include "log/mask.h"

namespace exchange::terra {

Error Terra::StartWallet(const ValueMap& wallet) {
  std::string address = wallet.GetString("apikey");
  std::string mnemonic = wallet.GetString("apisec");
  if (address.empty() || mnemonic.empty()) return Error::New("apikey/apisec is required");
  {
    std::lock_guard<std::mutex> guard(keyLock_);
    address_ = address;
    mnemonic_ = mnemonic;
  }
  const std::string target = "/newWallet";
  Json body = {{"addr", address}, {"mnemonic", mnemonic}};
  auto setup = Call("POST", target, body.dump());
  Error err = Masked(setup.err());
  if (err) {
    body["mnemonic"] = logging::Mask(mnemonic);
    ErrorLogf("Terra(%v) wallet setup fail with %v\n request:%v\n body:%v\n response:%v", String(),
              err, target, body.dump(), Masked(*setup));
  }
  Infof("Terra(%v) wallet start by apikey %v", base().String(), address);
  // No account stream: the wallet is ready once the bridge holds it.
  base().SetupWallet(this, nullptr);
  base().ConnReady();
  swapWatch_.Start(
      SwapPoll, [this] { WatchRound(); }, "Terra(" + base().String() + ") swap watch");
  return err;
}

void Terra::StopWallet() {
  swapWatch_.Stop();
  base().StopWallet();
}

Result<Time> Terra::LoadServerTime() { return base().Clock().Now(); }

Result<AccountInfo> Terra::LoadAccountInfoCall() { return ErrNotSupported; }

Result<base::BalanceMap> Terra::ListBalanceCall() {
  const std::string target = "/listBalance?addr=" + QueryEscape(Address());
  std::lock_guard<std::mutex> bridge(bridgeLock_);
  auto listed = Call("GET", target);
  if (!listed.ok()) {
    ErrorLogf("Terra(%v) list balance fail with %v\n request:%v\n response:%v", String(),
              Masked(listed.err()), target, Masked(*listed));
    return listed.err();
  }
  base::BalanceMap balances;
  auto doc = ParseReply(*listed);
  Error err = doc.err();
  if (!err && !doc->is_object()) err = Errorf("json: balance list is not an object: %v", *listed);
  if (!err) {
    for (const auto& [asset, item] : doc->items()) {
      auto balance = std::make_shared<Balance>();
      if ((err = FromJSON(item.dump(), *balance))) break;
      balances[asset] = std::move(balance);
    }
  }
  if (err) {
    ErrorLogf("Terra(%v) parse balance fail with %v\n request:%v\n response:%v", String(),
              Masked(err), target, Masked(*listed));
    return Result<base::BalanceMap>(std::move(balances), Masked(err));
  }
  return balances;
}

Result<base::HoldingMap> Terra::ListHoldingCall() { return ErrNotSupported; }

// Sent once, like a swap: a withdrawal whose answer was lost fails as
// "outcome unknown" instead of being repeated.
Result<Withdrawal> Terra::WithdrawCall(const std::string& asset, const Decimal& amount,
                                       const std::string&, const std::string&, const std::string&,
                                       const std::string& to, const std::string& tag) {
  const std::string target = "/withdraw?addr=" + QueryEscape(Address()) +
                             "&asset=" + QueryEscape(asset) + "&memo=" + QueryEscape(tag) +
                             "&to=" + QueryEscape(to) + "&quantity=" + amount.String();
  std::lock_guard<std::mutex> bridge(bridgeLock_);
  auto sent = CallOnce(target);
  if (!sent.ok()) {
    ErrorLogf("Terra(%v) withdraw fail with %v\n request:%v\n response:%v", String(),
              Masked(sent.err()), target, Masked(*sent));
    return Masked(sent.err());
  }
  auto doc = ParseReply(*sent);
  Error err = doc.err();
  if (!err && !doc->is_object()) err = Errorf("json: withdrawal answer is not an object");
  // Without a transaction the bridge made no withdrawal the worker could follow.
  if (!err && Str(*doc, "txhash").empty()) err = Error::New("withdrawal answer has no txhash");
  if (err) {
    ErrorLogf("Terra(%v) parse result fail with %v\n request:%v\n response:%v", String(),
              Masked(err), target, Masked(*sent));
    return Masked(err);
  }
  Infof("Terra(%v) withdraw success with\n request:%v\n response:%v", String(), target,
        Masked(*sent));
  return Withdrawal{Str(*doc, "txhash"), ValueMap(*doc)};
}

Result<OrderResponsePtr> Terra::CancelOrderCall(const Symbol&, const std::string&,
                                                const std::string&) {
  return ErrNotSupported;
}

Result<std::vector<OrderResponsePtr>> Terra::ListOrderCall(const Symbol&, bool, int) {
  return ErrNotSupported;
}

Result<std::vector<TransferPtr>> Terra::ListTransferCall(const std::string&, Time, Time) {
  return ErrNotSupported;
}

}  // namespace exchange::terra
