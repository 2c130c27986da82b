// The runner service: the worker's bootstrap of the exchanges it needs.
#include "runner/proto/runner_service.h"

#include <system_error>
#include <thread>

namespace runner {

exchange::Error HandleBootstrap(const BootstrapArg& request, const MarketBootstrap& market) {
  exchange::ValueMap config;
  if (!request.config().empty()) {
    auto parsed = exchange::ValueMap::Parse(request.config());
    if (!parsed.ok()) return parsed.err();
    config = std::move(parsed.value());
  }
  std::vector<std::string> exchanges(request.exchanges().begin(), request.exchanges().end());
  for (const std::string& symbol : request.symbols()) {
    exchanges.push_back(symbol.substr(0, symbol.find('.')));
  }
  return market(exchanges, config);
}

exchange::ValueMap StartConfig(const exchange::ValueMap& config, const std::string& exchange) {
  exchange::Json start = {
      {"ticker", {{"enabled", 1}}}, {"kline", {{"enabled", 1}}}, {"depth", {{"enabled", 1}}}};
  const auto& root = config.AsJson();
  if (auto entry = root.find(exchange); entry != root.end() && entry->is_object()) {
    // A shallow merge: each top-level entry replaces the default one whole.
    for (const auto& [key, value] : entry->items()) start[key] = value;
  }
  return exchange::ValueMap(std::move(start));
}

grpc::ServerUnaryReactor* RunnerImpl::Bootstrap(grpc::CallbackServerContext* context,
                                                const BootstrapArg* request, Void*) {
  auto* reactor = context->DefaultReactor();
  // Starting connectors makes exchange calls that take seconds: that work runs
  // on a thread of its own so that gRPC's callback threads stay free.
  try {
    std::thread([this, reactor, request] {
      exchange::Error err = OnBootstrap ? OnBootstrap(*request)
                                        : exchange::Error::New("method Bootstrap not implemented");
      reactor->Finish(err ? grpc::Status(grpc::StatusCode::UNKNOWN, err.Message())
                          : grpc::Status::OK);
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads (a process limit): the call fails, the host lives on.
    reactor->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, e.what()));
  }
  return reactor;
}

}  // namespace runner
