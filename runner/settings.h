// Settings of the host read from its own environment: the webhook token and
// the limits of the HTTP service, the message queue and the worker's stop.
//
//   TARNWELL_HOOK_TOKEN             token that /notify and /hook require (none: open)
//   TARNWELL_HTTP_MAX_CONNECTIONS   open HTTP connections
//   TARNWELL_HTTP_MAX_BODY          bytes of one request body
//   TARNWELL_HTTP_HEADER_TIMEOUT    time to send a request header ("10s", "300ms")
//   TARNWELL_HTTP_BODY_TIMEOUT      time to send the body and take the answer
//   TARNWELL_HTTP_IDLE_TIMEOUT      time a kept connection may wait for a request
//   TARNWELL_QUEUE_MAX_BYTES        bytes of keys and values the message queue holds
//   TARNWELL_STOP_GRACE             time the worker has to end after SIGTERM
//   TARNWELL_MARKET_HTTP            path prefix under which the HTTP service also
//                                   serves the market's endpoints and page (none: not served)
//   TARNWELL_MARKET_NOTIFY_DELAY    period of the market's WebSocket push
//   TARNWELL_MARKET_WAIT_TIMEOUT    time a market WebSocket client may stay unsubscribed
//   TARNWELL_ORDER_KEEP             time a finished order stays in a connector's order
//                                   cache after its last update
//
// The defaults suit production; tests set them small. A value that is not a
// positive number (bytes, connections) or a time span is an error.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "exchange/model/error.h"
#include "runner/http_service.h"
#include "runner/proto/message.h"

namespace runner {

struct HostSettings {
  std::string hook_token;
  HttpLimits http;
  size_t queue_max_bytes = MessageImpl::kMaxBytes;
  std::chrono::milliseconds stop_grace{10'000};
  bool market_http = false;  // TARNWELL_MARKET_HTTP is set
  std::string market_prefix;
  std::chrono::milliseconds market_notify_delay{1'000};
  std::chrono::milliseconds market_wait_timeout{3'000};
  std::chrono::milliseconds order_keep{std::chrono::hours(6)};
};

// Reads the settings from NAME=value entries (the last entry of a name wins).
exchange::Result<HostSettings> ReadSettings(const std::vector<std::string>& environ);

}  // namespace runner
