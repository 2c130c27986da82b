// The Terra connector's own dialer: the bridge service is reached through a
// pseudo host that only this dialer knows, so a BaseURL that names it leads
// to the bridge address (TERRA_ADDR), and every other address is dialled
// directly. The shared proxy is not used: the bridge is a local service.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "exchange/net/dialer.h"

namespace exchange::terra {

class BridgeDialer : public RawDialer {
 public:
  // bridge: where the pseudo host leads; read at every dial, so it may be
  // changed until the connector starts.
  explicit BridgeDialer(const std::string* bridge) : bridge_(bridge) {}

  Error Dial(TcpSocket& socket, std::string_view network, std::string_view address,
             const std::atomic<bool>* cancel = nullptr) override;

 private:
  const std::string* bridge_;
  DirectDialer direct_;
};

}  // namespace exchange::terra
