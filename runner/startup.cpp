// Start-up of the local services the worker uses, or hand-over of remote ones.
#include "runner/startup.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "exchange/factory.h"
#include "exchange/market.h"
#include "exchange/net/metrics.h"
#include "exchange/proto/market_service.h"
#include "exchange/proto/wallet_service.h"
#include "log/logger.h"
#include "runner/bootstrap.h"
#include "runner/http_service.h"
#include "runner/listener.h"
#include "runner/metrics.h"
#include "runner/proto/message.h"
#include "runner/proto/notify.h"
#include "runner/proto/runner_service.h"

namespace runner {

struct LocalServices::Impl {
  std::shared_ptr<exchange::Market> market;  // absent when the market service is remote
  std::unique_ptr<exchange::proto::MarketImpl> market_service;
  std::unique_ptr<exchange::proto::WalletImpl> wallet_service;
  std::unique_ptr<MessageImpl> message;
  std::unique_ptr<Bootstrapper> bootstrap;
  std::unique_ptr<RunnerImpl> runner;
  std::vector<std::unique_ptr<grpc::Server>> servers;
  std::unique_ptr<HttpService> http;
  std::unique_ptr<exchange::metrics::Source> queue_metrics;
  std::unique_ptr<exchange::metrics::Registration> queue_registration;
};

namespace {

// The message queue's depth and drops.
class QueueMetrics : public exchange::metrics::Source {
 public:
  explicit QueueMetrics(MessageImpl& queue) : queue_(queue) {}
  void Collect(exchange::metrics::Samples& out) const override {
    using exchange::metrics::Type;
    out.push_back({.name = "tarnwell_message_queue_depth",
                   .help = "Messages waiting in the message queue for the worker.",
                   .type = Type::kGauge,
                   .value = static_cast<double>(queue_.Size())});
    out.push_back({.name = "tarnwell_message_queue_dropped_total",
                   .help = "Messages dropped because the message queue was full.",
                   .type = Type::kCounter,
                   .value = static_cast<double>(queue_.Dropped())});
  }

 private:
  MessageImpl& queue_;
};

}  // namespace

LocalServices::LocalServices() : impl_(std::make_unique<Impl>()) {}
LocalServices::~LocalServices() {
  // The market service's streams end between its server's shutdown and the
  // server's destruction (see QueuedService).
  for (auto& server : impl_->servers) server->Shutdown();
  if (impl_->market_service) impl_->market_service->Stop();
}

namespace {

// Binds a gRPC server with one service at the address and gives the bound
// address. gRPC does not say why a bind failed, so the address is first bound
// here once to get the platform's reason. Every server also answers the
// standard health checks (SERVING for "" and for the service's full name)
// and server reflection, so generic gRPC tools and load balancers work.
exchange::Result<std::string> ServeGrpc(grpc::Service* service, const char* name,
                                        const std::string& address,
                                        std::vector<std::unique_ptr<grpc::Server>>& servers);

exchange::Error CheckBind(const std::string& address);

}  // namespace

exchange::Error CheckAddresses(const ServiceOptions& options) {
  // The runner has no remote form; a named empty string outlives the array
  // (a literal would bind the reference to a temporary).
  static const std::string kNoRemote;
  const std::pair<const std::string&, const std::string&> locals[] = {
      {options.market_local, options.market_remote},
      {options.wallet_local, options.wallet_remote},
      {options.message_local, options.message_remote},
      {options.runner_local, kNoRemote}};
  for (const auto& [local, remote] : locals) {
    if (remote.empty()) {
      if (exchange::Error err = CheckAddress(local)) return err;
    }
  }
  return options.listen.empty() ? exchange::Error() : CheckAddress(options.listen);
}

exchange::Error LocalServices::Start(const ServiceOptions& options, std::vector<std::string>& env,
                                     std::function<void(const exchange::Error&)> on_fail) {
  Impl& impl = *impl_;
  impl.http = std::make_unique<HttpService>(options.http);
  // First, so that no other route's pattern takes the path. Read-only and
  // free of secrets, so it does not ask for the webhook token: a scraper
  // needs no credential of the push endpoints.
  impl.http->HandleCall("^/metrics$", MetricsAnswer);

  // Market service.
  std::string market_address = options.market_remote;
  if (market_address.empty()) {
    logging::Infof("tarnwell standalone market server is starting");
    impl.market = exchange::Market::New(exchange::Duration(options.market_notify_delay),
                                        exchange::Duration(options.market_wait_timeout));
    impl.market_service = std::make_unique<exchange::proto::MarketImpl>(impl.market);
    auto bound = ServeGrpc(impl.market_service.get(), exchange::pb::Market::service_full_name(),
                            options.market_local, impl.servers);
    if (!bound.ok()) return bound.err();
    market_address = *bound;
    logging::Infof("tarnwell start market server on %v", market_address);
  }
  logging::Infof("tarnwell using market server on %v", market_address);
  env.push_back("MARKET_SERVER=" + market_address);

  // Wallet service.
  std::string wallet_address = options.wallet_remote;
  if (wallet_address.empty()) {
    logging::Infof("tarnwell standalone wallet server is starting");
    impl.wallet_service = std::make_unique<exchange::proto::WalletImpl>(&exchange::Wallets);
    auto bound = ServeGrpc(impl.wallet_service.get(), exchange::pb::Wallet::service_full_name(),
                            options.wallet_local, impl.servers);
    if (!bound.ok()) return bound.err();
    wallet_address = *bound;
    logging::Infof("tarnwell start wallet server on %v", wallet_address);
  }
  logging::Infof("tarnwell using wallet server on %v", wallet_address);
  env.push_back("WALLET_SERVER=" + wallet_address);
  if (!options.wallet_conf.empty()) env.push_back("WALLET_CONFIG_FILE=" + options.wallet_conf);

  // Message-queue service.
  std::string message_address = options.message_remote;
  if (message_address.empty()) {
    impl.message = std::make_unique<MessageImpl>(MessageImpl::kCapacity, options.queue_max_bytes);
    impl.queue_metrics = std::make_unique<QueueMetrics>(*impl.message);
    impl.queue_registration =
        std::make_unique<exchange::metrics::Registration>(impl.queue_metrics.get());
    logging::Infof("tarnwell standalone message server is starting");
    auto bound = ServeGrpc(impl.message.get(), MessageQueue::service_full_name(),
                            options.message_local, impl.servers);
    if (!bound.ok()) return bound.err();
    message_address = *bound;
    logging::Infof("tarnwell start message service on %v", message_address);
    impl.http->Handle("/notify", RequireToken(options.hook_token, NotifyH(*impl.message)));
    impl.http->Handle("/hook", RequireToken(options.hook_token, HookH(*impl.message)));
  }
  logging::Infof("tarnwell using message server on %v", message_address);
  env.push_back("MESSAGE_SERVER=" + message_address);

  // Log service: only handed over.
  if (!options.log_remote.empty() && !options.log_token.empty()) {
    logging::Infof("tarnwell using log server on %v", options.log_remote);
    env.push_back("LOG_SERVER=" + options.log_remote);
    env.push_back("LOG_TOKEN=" + options.log_token);
  }

  // Runner service (always local).
  impl.bootstrap = std::make_unique<Bootstrapper>(impl.market, exchange::Markets);
  Bootstrapper* bootstrap = impl.bootstrap.get();
  impl.runner = std::make_unique<RunnerImpl>([bootstrap](const BootstrapArg& request) {
    return HandleBootstrap(request, [bootstrap](const std::vector<std::string>& exchanges,
                                                const exchange::ValueMap& config) {
      return bootstrap->Run(exchanges, config);
    });
  });
  logging::Infof("tarnwell standalone runner server is starting");
  auto runner_address = ServeGrpc(impl.runner.get(), Runner::service_full_name(),
                                  options.runner_local, impl.servers);
  if (!runner_address.ok()) return runner_address.err();
  logging::Infof("tarnwell using runner server on %v", *runner_address);
  env.push_back("RUNNER_SERVER=" + *runner_address);

  // HTTP service.
  if (!options.listen.empty()) {
    if (exchange::Error err = impl.http->Listen(options.listen)) return err;
    if (options.market_http && impl.market) {
      impl.market->Handler(options.market_prefix, *impl.http);
      impl.market->Start();
      logging::Infof("tarnwell serve market http on %v under %v", options.listen,
                     options.market_prefix);
    }
    logging::Infof("tarnwell start http service on %v", options.listen);
    impl.http->Serve(on_fail);
  }
  return {};
}

void LocalServices::Close() {
  if (impl_->http) impl_->http->Stop();
  if (impl_->market) impl_->market->Stop();
}

namespace {

exchange::Error CheckBind(const std::string& address) {
  auto probe = OpenListener(address);
  if (!probe.ok()) return probe.err();
  CloseListener(*probe);
  return {};
}

exchange::Result<std::string> ServeGrpc(grpc::Service* service, const char* name,
                                        const std::string& address,
                                        std::vector<std::unique_ptr<grpc::Server>>& servers) {
  if (exchange::Error err = CheckBind(address)) return err;
  // Both are process-wide switches read by every builder made afterwards.
  static const bool kPlugins = [] {
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    return true;
  }();
  (void)kPlugins;
  grpc::ServerBuilder builder;
  // Exclusive ports, as a plain listener has: no second server on the same port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  std::string listen = address;
  if (!listen.empty() && listen[0] == ':') listen = "0.0.0.0" + listen;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service);
  auto* queued = dynamic_cast<exchange::proto::QueuedService*>(service);
  if (queued) queued->AddQueue(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return exchange::Errorf("listen tcp %v: cannot bind", address);
  if (queued) queued->Start();
  if (auto* health = server->GetHealthCheckService()) health->SetServingStatus(name, true);
  servers.push_back(std::move(server));
  std::string host = listen.substr(0, listen.rfind(':'));
  return host + ":" + std::to_string(port);
}

}  // namespace

}  // namespace runner
