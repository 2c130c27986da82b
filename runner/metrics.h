// The host's metrics in the Prometheus text format, served at "/metrics" by
// the HTTP service: every live source the components registered (keepers,
// monitor streams, the message queue, REST calls, orders, server time) and
// the standard process metrics read from /proc/self.
//
// Threads: any thread; a scrape reads atomics and takes the source list's
// lock only.
#pragma once

#include <string>

#include "exchange/http_mux.h"

namespace runner {

// Every metric, as the text exposition format (version 0.0.4) writes it.
std::string MetricsText();

// The HTTP answer with it.
exchange::HttpAnswer MetricsAnswer(const exchange::HttpCall& call);

}  // namespace runner
