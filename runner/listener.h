// Listening sockets of the host: address checks, close-on-exec sockets and
// Unix socket files with their mode.
//
// Addresses are "host:port", ":port" (every interface), "[v6]:port", or a
// Unix socket written "/path,mode" with the mode in octal. A port must be a
// number from 0 to 65535 and a mode at most 0777; a bad address is refused
// before anything is bound, so no socket file is left behind.
#pragma once

#include <string>

#include "exchange/model/error.h"

namespace runner {

struct Listener {
  int fd = -1;
  int family = 0;           // AF_INET, AF_INET6 or AF_UNIX
  std::string address;      // the bound "host:port", or the socket path
  std::string socket_file;  // the Unix socket's file, removed by Close
};

// Checks the address and opens a listening socket on it. A Unix socket file
// left by a host that died (nobody accepts on it) is replaced; the new file
// gets its mode before the socket listens, and is removed again when a step
// fails.
exchange::Result<Listener> OpenListener(const std::string& address);

// Checks an address the way OpenListener does, without binding.
exchange::Error CheckAddress(const std::string& address);

// Closes the socket and removes its socket file. Safe to call twice.
void CloseListener(Listener& listener);

}  // namespace runner
