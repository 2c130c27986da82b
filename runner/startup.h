// Start-up of the local services the worker uses, or hand-over of remote ones.
//
// In order: market, wallet, message queue, log hand-off, runner, HTTP. Each
// local gRPC service is bound before the worker starts and serves on gRPC's
// own threads; its bound address (or the remote address as given) is added to
// the worker's environment. The services live until the process ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exchange/model/error.h"
#include "runner/http_service.h"
#include "runner/proto/message.h"

namespace runner {

struct ServiceOptions {
  std::string market_local, market_remote;
  std::string wallet_local, wallet_remote, wallet_conf;
  std::string message_local, message_remote;
  std::string log_remote, log_token;
  std::string runner_local;
  std::string listen;
  HttpLimits http;
  std::string hook_token;  // required by /notify and /hook when not empty
  size_t queue_max_bytes = MessageImpl::kMaxBytes;
  // The market's HTTP endpoints under this prefix, and its push loop running.
  bool market_http = false;
  std::string market_prefix;
  std::chrono::milliseconds market_notify_delay{1'000};
  std::chrono::milliseconds market_wait_timeout{3'000};
};

// Checks every local listen address of the options (ports, socket modes)
// before anything is started.
exchange::Error CheckAddresses(const ServiceOptions& options);

class LocalServices {
 public:
  LocalServices();
  ~LocalServices();

  // Runs the start-up steps, adding NAME=value entries to `env`. A listener
  // that cannot be opened is an error. A serving loop that fails later calls
  // on_fail with its error.
  exchange::Error Start(const ServiceOptions& options, std::vector<std::string>& env,
                        std::function<void(const exchange::Error&)> on_fail);

  // Closes the HTTP listener and removes its socket file; the gRPC services
  // end with the process.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runner
