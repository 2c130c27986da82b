// The Terra connector's dialer and the process's bridge address.
#include "exchange/terra/dialer.h"

#include <cstdlib>

#include "exchange/terra/terra.h"

namespace exchange::terra {

const std::string& BridgeAddress() {
  static const std::string address = [] {
    const char* value = std::getenv("TERRA_ADDR");
    return value != nullptr && *value != '\0' ? std::string(value)
                                              : std::string(kDefaultBridgeAddress);
  }();
  return address;
}

Error BridgeDialer::Dial(TcpSocket& socket, std::string_view network, std::string_view address,
                         const std::atomic<bool>* cancel) {
  if (address == kBridgePseudoAddress) return direct_.Dial(socket, network, *bridge_, cancel);
  return direct_.Dial(socket, network, address, cancel);
}

}  // namespace exchange::terra
