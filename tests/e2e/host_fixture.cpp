// A running tarnwell host with a waiting worker, driven by an end-to-end test.
#include "tests/e2e/host_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/process.h"

namespace e2e {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Drain(int fd, std::string& out) {
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
}

}  // namespace

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

RunningHost::RunningHost(const std::vector<std::string>& options,
                         const std::vector<std::string>& extra_env, const std::string& binary) {
  char dir_template[] = "/tmp/tarnwell-e2e-XXXXXX";
  dir_ = mkdtemp(dir_template);
  const std::string env_file = dir_ + "/env", stop_file = dir_ + "/stop";
  std::string script = "env > '" + env_file + ".tmp' && mv '" + env_file + ".tmp' '" + env_file +
                       "'; while [ ! -e '" + stop_file + "' ]; do sleep 0.02; done; exit $(cat '" +
                       stop_file + "')";
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"exec", "sh", "-c", script});
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());

  pid_ = SpawnCaptured(argv, env, &out_fd_);
  if (pid_ < 0) return;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    Drain(out_fd_, out_);
    if (access(env_file.c_str(), F_OK) == 0) break;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {  // the host ended early
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = 0;
      fcntl(out_fd_, F_SETFL, 0);
      Drain(out_fd_, out_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream lines(ReadFile(env_file));
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) worker_env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

RunningHost::~RunningHost() {
  if (pid_ > 0) Stop(0);
  if (out_fd_ >= 0) close(out_fd_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string RunningHost::Env(const std::string& name) const {
  auto found = worker_env_.find(name);
  return found == worker_env_.end() ? "" : found->second;
}

int RunningHost::Stop(int worker_status) {
  if (pid_ > 0) {
    std::ofstream(dir_ + "/stop.tmp") << worker_status;
    rename((dir_ + "/stop.tmp").c_str(), (dir_ + "/stop").c_str());
    fcntl(out_fd_, F_SETFL, 0);
    Drain(out_fd_, out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = 0;
  }
  return status_;
}

namespace {

std::string Exchange(int fd, const sockaddr* addr, socklen_t length, const std::string& request) {
  std::string reply;
  if (connect(fd, addr, length) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = write(fd, request.data() + sent, request.size() - sent);
      if (n <= 0) break;
      sent += size_t(n);
    }
    Drain(fd, reply);
  }
  close(fd);
  return reply;
}

}  // namespace

std::string HttpRequest(int port, const std::string& request) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  return Exchange(socket(AF_INET, SOCK_STREAM, 0), reinterpret_cast<sockaddr*>(&addr), sizeof addr,
                  request);
}

std::string UnixHttpRequest(const std::string& path, const std::string& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return Exchange(socket(AF_UNIX, SOCK_STREAM, 0), reinterpret_cast<sockaddr*>(&addr), sizeof addr,
                  request);
}

}  // namespace e2e
