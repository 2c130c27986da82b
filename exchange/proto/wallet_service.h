// The wallet service: trading accounts for the worker. NewWallet makes and
// starts a connector from API credentials and files it as a wallet object
// ("wallet_1", "wallet_2", ...); every other rpc names that object.
//
// Server style as for the market service: unary rpcs are synchronous (they
// wait on the exchange, and NewWallet on a connector's start), the Monitor
// stream uses the callback API.
//
// Threads and locks: objectLock guards objectSeq, objectAll, objectKey and
// objectPending, and is held only for look-ups and filing, never across an
// exchange call: NewWallet numbers the object under it, then creates and
// starts the connector without it (a second NewWallet of the same
// credentials waits on objectStarted meanwhile); every other rpc looks its
// wallet up under it and calls the wallet without it. Wallet events arrive on
// the connector's account-stream thread and are queued from there without
// waiting for the client; a client that falls MonitorQueue events behind has
// its stream ended with RESOURCE_EXHAUSTED, never loses events silently.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "exchange/factory.h"
#include "exchange/model/error.h"
#include "exchange/proto/exchange.grpc.pb.h"
#include "exchange/proto/stream.h"
#include "exchange/wallet.h"

namespace exchange::proto {

inline const Error ErrObjectInvalid = Error::New("object is invalid");

// Wallet events a Monitor stream keeps behind its write in flight.
inline constexpr size_t kWalletStreamQueue = 50000;

// Turns one wallet's events into WalletEvent messages on one client's
// Monitor stream; connection events are not sent. An event that overflows
// the stream's queue ends the stream (see stream.h) with a warning.
class WalletMonitorImpl final : public WalletMonitor {
 public:
  WalletMonitorImpl(std::weak_ptr<StreamState<pb::WalletEvent>> srv, pb::Object wallet,
                    std::string stream = {})
      : Srv(std::move(srv)), Wallet(std::move(wallet)), Stream(std::move(stream)) {}

  // Held weakly: a connector may call a monitor it has just been asked to
  // remove, after the stream is gone.
  const std::weak_ptr<StreamState<pb::WalletEvent>> Srv;
  const pb::Object Wallet;
  const std::string Stream;  // the client's address, for log lines

  void OnBalance(const std::string& event, const std::string& asset) override;
  void OnHolding(const std::string& event, const std::string& position,
                 const Symbol& symbol) override;
  void OnOrder(const std::string& event, const std::string& client_order_id,
               const std::string& order_id) override;
  void OnConn(const std::string& event, const std::string& connection) override;

 private:
  void Send(pb::WalletEvent event);
};

using WalletService = pb::Wallet::WithCallbackMethod_Monitor<pb::Wallet::Service>;

class WalletImpl final : public WalletService {
 public:
  // The creator makes the connectors (the process-wide Wallets in the host);
  // it must outlive the service. Tests make the queue small.
  explicit WalletImpl(WalletFactory* creator, size_t monitor_queue = kWalletStreamQueue)
      : Creator(creator), MonitorQueue(monitor_queue) {}

  WalletFactory* const Creator;
  const size_t MonitorQueue;

  grpc::Status NewWallet(grpc::ServerContext* context, const pb::NewWalletArg* request,
                         pb::Object* reply) override;
  grpc::Status LoadAccountInfo(grpc::ServerContext* context, const pb::LoadAccountInfoArg* request,
                               pb::AccountInfo* reply) override;
  grpc::Status ListBalance(grpc::ServerContext* context, const pb::ListBalanceArg* request,
                           pb::BalanceMap* reply) override;
  grpc::Status LoadBalance(grpc::ServerContext* context, const pb::LoadBalanceArg* request,
                           pb::Balance* reply) override;
  grpc::Status ClearBalance(grpc::ServerContext* context, const pb::ClearBalanceArg* request,
                            pb::Void* reply) override;
  grpc::Status ListHolding(grpc::ServerContext* context, const pb::ListHoldingArg* request,
                           pb::HoldingMap* reply) override;
  grpc::Status LoadHolding(grpc::ServerContext* context, const pb::LoadHoldingArg* request,
                           pb::Holding* reply) override;
  grpc::Status ClearHolding(grpc::ServerContext* context, const pb::ClearHoldingArg* request,
                            pb::Void* reply) override;
  grpc::Status Withdraw(grpc::ServerContext* context, const pb::WithdrawArg* request,
                        pb::Tx* reply) override;
  grpc::Status ListTransfer(grpc::ServerContext* context, const pb::ListTransferArg* request,
                            pb::TransferList* reply) override;
  grpc::Status PlaceOrder(grpc::ServerContext* context, const pb::OrderRequest* request,
                          pb::OrderResponse* reply) override;
  grpc::Status CancelOrder(grpc::ServerContext* context, const pb::CancelOrderArg* request,
                           pb::OrderResponse* reply) override;
  grpc::Status QueryOrder(grpc::ServerContext* context, const pb::QueryOrderArg* request,
                          pb::OrderResponse* reply) override;
  grpc::Status ListOrder(grpc::ServerContext* context, const pb::ListOrderArg* request,
                         pb::OrderResponseList* reply) override;

  using WalletService::Monitor;
  grpc::ServerWriteReactor<pb::WalletEvent>* Monitor(grpc::CallbackServerContext* context,
                                                     const pb::MonitorArg* request) override;

 private:
  // The wallet object a request names, or null. The lock is held only for
  // the look-up: calls on the wallet run without it.
  template <class Request>
  std::shared_ptr<exchange::Wallet> Find(const Request& request);

  std::shared_mutex objectLock;
  int64_t objectSeq = 0;                                               // guarded by objectLock
  std::map<std::string, std::shared_ptr<exchange::Wallet>> objectAll;  // guarded by objectLock
  std::map<std::string, std::string> objectKey;                        // guarded by objectLock
  std::set<std::string> objectPending;  // keys whose wallet is starting; guarded by objectLock
  std::condition_variable_any objectStarted;  // a pending start ended
};

}  // namespace exchange::proto
