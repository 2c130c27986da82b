// A running tarnwell host with a waiting worker, driven by an end-to-end test.
//
// The worker is a shell script that writes the environment it was given to a
// file and waits until the test tells it to end; meanwhile the test talks to
// the host's services as a worker would.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace e2e {

class RunningHost {
 public:
  // Starts tarnwell with the options and waits until the worker is running.
  explicit RunningHost(const std::vector<std::string>& options,
                       const std::vector<std::string>& extra_env = {},
                       const std::string& binary = TARNWELL_BINARY);
  ~RunningHost();

  bool started() const { return !worker_env_.empty(); }
  // The worker's environment.
  const std::map<std::string, std::string>& env() const { return worker_env_; }
  std::string Env(const std::string& name) const;
  bool HasEnv(const std::string& name) const { return worker_env_.count(name) > 0; }

  // Ends the worker with the status and returns the host's exit status.
  int Stop(int worker_status = 0);
  // What the host wrote so far (after Stop: everything).
  const std::string& out() const { return out_; }

 private:
  std::string dir_;
  pid_t pid_ = 0;
  int out_fd_ = -1;
  std::string out_;
  std::map<std::string, std::string> worker_env_;
  int status_ = -1;
};

// Sends a raw HTTP/1.1 request (with "Connection: close") to 127.0.0.1 and gives the raw reply.
std::string HttpRequest(int port, const std::string& request);
// The same over a Unix-domain socket.
std::string UnixHttpRequest(const std::string& path, const std::string& request);

// A free loopback port (bound once and released).
int FreePort();

}  // namespace e2e
