// The wallet service's rpcs: find the wallet object, parse, call, convert back.
#include "exchange/proto/wallet_service.h"

#include <functional>
#include <mutex>
#include <vector>

#include "exchange/model/json.h"
#include "exchange/model/log.h"
#include "exchange/model/owner.h"
#include "exchange/model/value_map.h"
#include "exchange/proto/convert.h"
#include "log/format.h"
#include "log/mask.h"

namespace exchange::proto {
namespace {

grpc::Status Unknown(const std::string& text) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, text);
}

grpc::Status Invalid() { return Unknown(ErrObjectInvalid.Message()); }

// What a client whose Monitor stream overflowed is told: its view of the
// wallet is stale, and only reading the wallet again mends it.
constexpr const char* kOverflowText =
    "Monitor Fail:wallet events were lost: more than %v events waited for this client; "
    "re-read the orders and balances (ListOrder, ListBalance, ListHolding)";

// The start configuration of a new wallet: only the wallet side is enabled.
ValueMap StartConfig(const pb::NewWalletArg& request, bool mask) {
  auto secret = [mask](const std::string& v) { return mask ? logging::Mask(v) : v; };
  ValueMap config;
  config.Set("wallet", Json{{"enabled", 1},
                            {"apikey", request.apikey()},
                            {"apisec", secret(request.apisec())},
                            {"apipass", secret(request.apipass())},
                            {"prikey", secret(request.prikey())},
                            {"pubkey", request.pubkey()},
                            {"userid", request.userid()},
                            {"appid", request.appid()}});
  return config;
}

}  // namespace

void WalletMonitorImpl::Send(pb::WalletEvent event) {
  auto srv = Srv.lock();
  if (!srv) return;
  *event.mutable_wallet() = Wallet;
  // An event for a closed stream goes nowhere: its client has left or has
  // been told that it lost events.
  if (srv->Send(std::make_shared<pb::WalletEvent>(std::move(event))).Is(ErrStreamOverflow)) {
    Warnf(
        "WalletImpl Monitor stream of %v for %v overflowed, events were lost: the stream is ended",
        Stream, Wallet.objectid());
  }
}

void WalletMonitorImpl::OnBalance(const std::string& event, const std::string& asset) {
  pb::WalletEvent e;
  e.set_event(event);
  e.set_asset(asset);
  Send(std::move(e));
}

void WalletMonitorImpl::OnHolding(const std::string& event, const std::string& position,
                                  const Symbol& symbol) {
  pb::WalletEvent e;
  e.set_event(event);
  e.set_position(position);
  e.set_symbol(symbol.String());
  Send(std::move(e));
}

void WalletMonitorImpl::OnOrder(const std::string& event, const std::string& client_order_id,
                                const std::string& order_id) {
  pb::WalletEvent e;
  e.set_event(event);
  e.set_clientorderid(client_order_id);
  e.set_orderid(order_id);
  Send(std::move(e));
}

void WalletMonitorImpl::OnConn(const std::string&, const std::string&) {}

template <class Request>
std::shared_ptr<exchange::Wallet> WalletImpl::Find(const Request& request) {
  if (!request.has_wallet()) return nullptr;
  std::shared_lock<std::shared_mutex> lock(objectLock);
  auto it = objectAll.find(request.wallet().objectid());
  return it == objectAll.end() ? nullptr : it->second;
}

// The wallet is created and started with no lock held (a start talks to the
// exchange for seconds, or hangs): other wallets' calls go on meanwhile. A
// second NewWallet for the same credentials waits for the first one's start
// and answers its object.
grpc::Status WalletImpl::NewWallet(grpc::ServerContext*, const pb::NewWalletArg* request,
                                   pb::Object* reply) {
  std::string key = logging::Sprintf("%v-%v", request->type(), request->apikey());
  std::string id;
  {
    std::unique_lock<std::shared_mutex> lock(objectLock);
    objectStarted.wait(lock, [&] { return !objectPending.contains(key); });
    if (auto it = objectKey.find(key); it != objectKey.end()) {
      reply->set_objectid(it->second);
      return grpc::Status::OK;
    }
    id = logging::Sprintf("wallet_%d", ++objectSeq);
    objectPending.insert(key);
  }
  // Files the started wallet, or none; the pending mark goes either way,
  // also when creation or start throws.
  bool filed = false;
  auto done = [&](std::shared_ptr<exchange::Wallet> wallet) {
    filed = true;
    {
      std::unique_lock<std::shared_mutex> lock(objectLock);
      objectPending.erase(key);
      if (wallet) {
        objectAll[id] = std::move(wallet);
        objectKey[key] = id;
      }
    }
    objectStarted.notify_all();
  };
  struct Unmark {
    std::function<void()> run;
    ~Unmark() { run(); }
  } unmark{[&] {
    if (!filed) done(nullptr);
  }};
  auto created = Creator->Create(request->type(), Owner{0, 0, request->type()});
  if (!created.ok()) {
    done(nullptr);
    ErrorLogf("NewWallet create wallet by %v fail with %v", RequestJSON(*request), created.err());
    return Unknown(logging::Sprintf("NewWallet Fail:%v", created.err()));
  }
  std::shared_ptr<exchange::Wallet> wallet = std::move(created).value();
  if (Error err = wallet->Start(StartConfig(*request, false))) {
    done(nullptr);
    ErrorLogf("NewWallet start wallet by %v fail with %v", StartConfig(*request, true).String(),
              err);
    return Unknown(logging::Sprintf("NewWallet Fail:%v", err));
  }
  done(std::move(wallet));
  reply->set_objectid(id);
  return grpc::Status::OK;
}

grpc::Status WalletImpl::LoadAccountInfo(grpc::ServerContext*,
                                         const pb::LoadAccountInfoArg* request,
                                         pb::AccountInfo* reply) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return Invalid();
  auto info = wallet->LoadAccountInfo();
  if (!info.ok()) {
    ErrorLogf("LoadAccountInfo load acccount info by %v fail with %v", RequestJSON(*request),
              info.err());
    return Unknown(logging::Sprintf("LoadAccountInfo Fail:%v", info.err()));
  }
  ToProto(*info, reply);
  return grpc::Status::OK;
}

grpc::Status WalletImpl::ListBalance(grpc::ServerContext*, const pb::ListBalanceArg* request,
                                     pb::BalanceMap* reply) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return Invalid();
  auto balances = wallet->ListBalance(request->sync());
  if (!balances.ok()) {
    ErrorLogf("ListBalance list balance by %v fail with %v", RequestJSON(*request), balances.err());
    return Unknown(logging::Sprintf("ListBalance Fail:%v", balances.err()));
  }
  auto& out = *reply->mutable_balances();
  for (const auto& [asset, balance] : *balances) {
    if (balance) ToProto(*balance, &out[asset]);
  }
  return grpc::Status::OK;
}

grpc::Status WalletImpl::LoadBalance(grpc::ServerContext*, const pb::LoadBalanceArg* request,
                                     pb::Balance* reply) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return Invalid();
  BalancePtr balance = wallet->LoadBalance(request->asset(), request->sync());
  if (balance) ToProto(*balance, reply);
  return grpc::Status::OK;
}

grpc::Status WalletImpl::ClearBalance(grpc::ServerContext*, const pb::ClearBalanceArg* request,
                                      pb::Void*) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return Invalid();
  std::vector<std::string> assets(request->assets().begin(), request->assets().end());
  if (Error err = wallet->ClearBalance(assets)) {
    ErrorLogf("ClearBalance clear balance by %v fail with %v", RequestJSON(*request), err);
    return Unknown(logging::Sprintf("ClearBalance Fail:%v", err));
  }
  return grpc::Status::OK;
}

grpc::Status WalletImpl::ListHolding(grpc::ServerContext*, const pb::ListHoldingArg* request,
                                     pb::HoldingMap* reply) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return Invalid();
  auto holdings = wallet->ListHolding(request->sync());
  if (!holdings.ok()) {
    ErrorLogf("ListHolding list holding by %v fail with %v", RequestJSON(*request), holdings.err());
    return Unknown(logging::Sprintf("ListHolding Fail:%v", holdings.err()));
  }
  auto& out = *reply->mutable_holdings();
  for (const auto& [key, holding] : *holdings) {
    if (holding) ToProto(*holding, &out[key]);
  }
  return grpc::Status::OK;
}

grpc::Status WalletImpl::LoadHolding(grpc::ServerContext*, const pb::LoadHoldingArg* request,
                                     pb::Holding* reply) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return Invalid();
  HoldingPtr holding =
      wallet->LoadHolding(request->position(), SymbolFromText(request->symbol()), request->sync());
  if (holding) ToProto(*holding, reply);
  return grpc::Status::OK;
}

grpc::Status WalletImpl::ClearHolding(grpc::ServerContext*, const pb::ClearHoldingArg* request,
                                      pb::Void*) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return Invalid();
  std::vector<Symbol> symbols;
  symbols.reserve(request->symbols_size());
  for (const std::string& text : request->symbols()) symbols.push_back(SymbolFromText(text));
  if (Error err = wallet->ClearHolding(symbols)) {
    ErrorLogf("ClearHolding clear holding by %v fail with %v", RequestJSON(*request), err);
    return Unknown(logging::Sprintf("ClearHolding Fail:%v", err));
  }
  return grpc::Status::OK;
}

grpc::Status WalletImpl::Withdraw(grpc::ServerContext*, const pb::WithdrawArg* request,
                                  pb::Tx* reply) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return Invalid();
  auto amount = DecimalFromText(request->amount());
  if (!amount.ok()) {
    return Unknown(logging::Sprintf("Withdraw Fail:parse amount fail with %v", amount.err()));
  }
  auto result = wallet->Withdraw(request->asset(), *amount, request->method(), request->password(),
                                 request->code(), request->to(), request->tag());
  if (!result.ok()) return Unknown(logging::Sprintf("Withdraw Fail:%v", result.err()));
  ToProto(*result, reply);
  return grpc::Status::OK;
}

grpc::Status WalletImpl::ListTransfer(grpc::ServerContext*, const pb::ListTransferArg* request,
                                      pb::TransferList* reply) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return Invalid();
  auto transfers = wallet->ListTransfer(request->side(), MillisTime(request->starttime()),
                                        MillisTime(request->endtime()));
  if (!transfers.ok()) {
    ErrorLogf("ListTransfer list transfer by %v fail with %v", RequestJSON(*request),
              transfers.err());
    return Unknown(logging::Sprintf("ListTransfer Fail:%v", transfers.err()));
  }
  for (const TransferPtr& transfer : *transfers) {
    if (transfer) ToProto(*transfer, reply->add_transfers());
  }
  return grpc::Status::OK;
}

grpc::Status WalletImpl::PlaceOrder(grpc::ServerContext* context, const pb::OrderRequest* request,
                                    pb::OrderResponse* reply) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return Invalid();
  auto order = FromProto(*request);
  if (!order.ok()) return Unknown(logging::Sprintf("PlaceOrder Fail:%v", order.err()));
  auto shared = std::make_shared<const OrderRequest>(std::move(order).value());
  // An order its caller has given up on is not sent: nobody would learn of it.
  if (context->IsCancelled() || context->deadline() <= std::chrono::system_clock::now()) {
    ErrorLogf("PlaceOrder place order by %v fail with %v", RawText(Json(*shared)),
              "the caller gave up before the order was sent");
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                        "PlaceOrder Fail:the caller gave up before the order was sent");
  }
  auto response = wallet->PlaceOrder(shared);
  if (!response.ok()) {
    ErrorLogf("PlaceOrder place order by %v fail with %v", RawText(Json(*shared)), response.err());
    return Unknown(logging::Sprintf("PlaceOrder Fail:%v", response.err()));
  }
  if (*response) ToProto(**response, reply);
  return grpc::Status::OK;
}

grpc::Status WalletImpl::CancelOrder(grpc::ServerContext*, const pb::CancelOrderArg* request,
                                     pb::OrderResponse* reply) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return Invalid();
  auto response = wallet->CancelOrder(SymbolFromText(request->symbol()), request->clientorderid(),
                                      request->orderid());
  if (!response.ok()) {
    ErrorLogf("CancelOrder cancel order by %v fail with %v", RequestJSON(*request), response.err());
    return Unknown(logging::Sprintf("CancelOrder Fail:%v", response.err()));
  }
  if (*response) ToProto(**response, reply);
  return grpc::Status::OK;
}

grpc::Status WalletImpl::QueryOrder(grpc::ServerContext*, const pb::QueryOrderArg* request,
                                    pb::OrderResponse* reply) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return Invalid();
  auto response = wallet->QueryOrder(SymbolFromText(request->symbol()), request->clientorderid(),
                                     request->orderid(), request->sync());
  if (!response.ok()) {
    ErrorLogf("QueryOrder query order by %v fail with %v", RequestJSON(*request), response.err());
    return Unknown(logging::Sprintf("QueryOrder Fail:%v", response.err()));
  }
  if (*response) ToProto(**response, reply);
  return grpc::Status::OK;
}

grpc::Status WalletImpl::ListOrder(grpc::ServerContext*, const pb::ListOrderArg* request,
                                   pb::OrderResponseList* reply) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return Invalid();
  auto orders =
      wallet->ListOrder(SymbolFromText(request->symbol()), request->openonly(), request->limit());
  if (!orders.ok()) {
    ErrorLogf("ListOrder list order by %v fail with %v", RequestJSON(*request), orders.err());
    return Unknown(logging::Sprintf("ListOrder Fail:%v", orders.err()));
  }
  for (const OrderResponsePtr& order : *orders) {
    if (order) ToProto(*order, reply->add_orders());
  }
  return grpc::Status::OK;
}

grpc::ServerWriteReactor<pb::WalletEvent>* WalletImpl::Monitor(grpc::CallbackServerContext* context,
                                                               const pb::MonitorArg* request) {
  std::shared_ptr<exchange::Wallet> wallet = Find(*request);
  if (!wallet) return StreamState<pb::WalletEvent>::Fail(Invalid());
  auto stream = StreamState<pb::WalletEvent>::Open({
      .limit = MonitorQueue,
      .conflate = nullptr,
      .overflow = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                               logging::Sprintf(kOverflowText, MonitorQueue)),
      .counters = StreamCountersFor("wallet", wallet->Owner().OwnerType),
  });
  auto monitor = std::make_shared<WalletMonitorImpl>(stream, request->wallet(), context->peer());
  stream->OnClose([wallet, monitor](const StreamStats&) { wallet->RemoveWalletMonitor(monitor); });
  wallet->AddWalletMonitor(monitor);
  return stream->reactor();
}

}  // namespace exchange::proto
