// The TLS client side every outgoing connection uses (internal to the network
// layer; includes Asio's SSL): the peer's certificate is checked against the
// default trust store (so SSL_CERT_FILE can point tests at a test CA) and
// against the host name, which is also sent for SNI.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>

namespace exchange {

std::unique_ptr<boost::asio::ssl::context> NewTlsClientContext();

// Sets SNI (unless the host is an IP address) and host-name verification.
void PrepareTlsClient(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                      const std::string& host);

}  // namespace exchange
