// Listening sockets of the host: address checks, close-on-exec sockets and
// Unix socket files with their mode.
#include "runner/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>

#include "runner/errno_text.h"

namespace runner {
namespace {

struct TcpAddress {
  std::string host;  // empty for every interface
  std::string port;
};

struct UnixAddress {
  std::string path;
  std::optional<mode_t> mode;
};

bool AllDigits(const std::string& text, size_t max_length) {
  if (text.empty() || text.size() > max_length) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

exchange::Result<TcpAddress> ParseTcp(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return exchange::Errorf("listen tcp %v: missing port in address", address);
  }
  TcpAddress tcp{address.substr(0, colon), address.substr(colon + 1)};
  if (tcp.host.size() >= 2 && tcp.host.front() == '[' && tcp.host.back() == ']') {
    tcp.host = tcp.host.substr(1, tcp.host.size() - 2);
  } else if (tcp.host.find(':') != std::string::npos) {
    return exchange::Errorf("listen tcp %v: too many colons in address", address);
  }
  if (!AllDigits(tcp.port, 5) || std::stoi(tcp.port) > 65535) {
    return exchange::Errorf("listen tcp %v: invalid port %q (0 to 65535)", address, tcp.port);
  }
  return tcp;
}

exchange::Result<UnixAddress> ParseUnix(const std::string& address) {
  size_t comma = address.find(',');
  UnixAddress unix_address{address.substr(0, comma), std::nullopt};
  if (unix_address.path.size() >= sizeof(sockaddr_un::sun_path)) {
    return exchange::Errorf("listen unix %v: the path is too long", unix_address.path);
  }
  if (comma == std::string::npos) return unix_address;
  std::string mode = address.substr(comma + 1);
  bool octal =
      !mode.empty() && mode.size() <= 4 && mode.find_first_not_of("01234567") == std::string::npos;
  if (!octal || std::stoi(mode, nullptr, 8) > 0777) {
    return exchange::Errorf("listen unix %v: invalid mode %q (octal, at most 0777)",
                            unix_address.path, mode);
  }
  unix_address.mode = static_cast<mode_t>(std::stoi(mode, nullptr, 8));
  return unix_address;
}

exchange::Error SocketError(const char* network, const std::string& address, const char* step,
                            int code) {
  return exchange::Errorf("listen %v %v: %v: %v", network, address, step, ErrnoText(code));
}

sockaddr_un UnixSockaddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

// A socket file that nobody accepts on was left by a host that died: it is
// removed so that this host can bind. A live one is left alone.
void RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return;
  sockaddr_un addr = UnixSockaddr(path);
  bool refused =
      connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  close(probe);
  if (refused) unlink(path.c_str());
}

exchange::Result<Listener> OpenUnix(const UnixAddress& address) {
  RemoveStaleSocket(address.path);
  Listener listener;
  listener.family = AF_UNIX;
  listener.address = address.path;
  listener.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) return SocketError("unix", address.path, "socket", errno);
  sockaddr_un addr = UnixSockaddr(address.path);
  if (bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int code = errno;
    close(listener.fd);
    return SocketError("unix", address.path, "bind", code);
  }
  listener.socket_file = address.path;
  // The mode is set before the socket listens, so nobody connects past it.
  if (address.mode && chmod(address.path.c_str(), *address.mode) != 0) {
    int code = errno;
    CloseListener(listener);
    return exchange::Errorf("chmod %v: %v", address.path, ErrnoText(code));
  }
  if (listen(listener.fd, SOMAXCONN) != 0) {
    int code = errno;
    CloseListener(listener);
    return SocketError("unix", address.path, "listen", code);
  }
  return listener;
}

std::string AddressText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (addr.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    port = ntohs(v6.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
  inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  port = ntohs(v4.sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

exchange::Result<Listener> OpenTcp(const std::string& text, const TcpAddress& address) {
  addrinfo hints{};
  hints.ai_family = address.host.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(address.host.empty() ? nullptr : address.host.c_str(), address.port.c_str(),
                       &hints, &found);
  if (rc != 0 || found == nullptr) {
    return exchange::Errorf("listen tcp %v: lookup %v: %v", text, address.host, gai_strerror(rc));
  }
  Listener listener;
  listener.family = found->ai_family;
  listener.fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) {
    int code = errno;
    freeaddrinfo(found);
    return SocketError("tcp", text, "socket", code);
  }
  int on = 1;
  setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound = bind(listener.fd, found->ai_addr, found->ai_addrlen);
  int code = errno;
  freeaddrinfo(found);
  if (bound != 0) {
    close(listener.fd);
    return SocketError("tcp", text, "bind", code);
  }
  if (listen(listener.fd, SOMAXCONN) != 0) {
    code = errno;
    close(listener.fd);
    return SocketError("tcp", text, "listen", code);
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local), &length);
  listener.address = AddressText(local);
  return listener;
}

}  // namespace

exchange::Error CheckAddress(const std::string& address) {
  if (!address.empty() && address[0] == '/') return ParseUnix(address).err();
  return ParseTcp(address).err();
}

exchange::Result<Listener> OpenListener(const std::string& address) {
  if (!address.empty() && address[0] == '/') {
    auto parsed = ParseUnix(address);
    if (!parsed.ok()) return parsed.err();
    return OpenUnix(*parsed);
  }
  auto parsed = ParseTcp(address);
  if (!parsed.ok()) return parsed.err();
  return OpenTcp(address, *parsed);
}

void CloseListener(Listener& listener) {
  if (listener.fd >= 0) close(listener.fd);
  listener.fd = -1;
  if (!listener.socket_file.empty()) unlink(listener.socket_file.c_str());
  listener.socket_file.clear();
}

}  // namespace runner
