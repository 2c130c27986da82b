// The loopback HTTP server of the fuzz targets.
#include "fuzz/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace fuzzing {
namespace {

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The value of a header in a request head, "" when absent.
std::string HeaderOf(const std::string& head, const char* name) {
  size_t at = 0;
  std::string n = std::string("\r\n") + name + ":";
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    if (strncasecmp(head.c_str() + at, n.c_str(), n.size()) == 0) {
      size_t start = at + n.size();
      size_t end = head.find("\r\n", start);
      std::string value = head.substr(start, end - start);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
    at += 2;
  }
  return "";
}

}  // namespace

LoopbackHttp::LoopbackHttp() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    perror("loopback http");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  std::thread([this] { Accept(); }).detach();
}

std::string LoopbackHttp::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttp::Set(const std::string& path, std::string body, int status) {
  std::lock_guard<std::mutex> guard(replies_lock_);
  replies_[path] = Reply{status, std::move(body)};
}

void LoopbackHttp::SetOnce(const std::string& path, std::string body, int status) {
  std::lock_guard<std::mutex> guard(replies_lock_);
  once_[path] = Reply{status, std::move(body)};
}

LoopbackHttp::Reply LoopbackHttp::Find(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> guard(replies_lock_);
  for (const std::string& key : {method + " " + path, path}) {
    if (auto once = once_.find(key); once != once_.end()) {
      Reply reply = std::move(once->second);
      once_.erase(once);
      return reply;
    }
    if (auto it = replies_.find(key); it != replies_.end()) return it->second;
  }
  return Reply{404, "{}"};
}

void LoopbackHttp::Accept() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([this, fd] { Serve(fd); }).detach();
  }
}

void LoopbackHttp::Serve(int fd) {
  std::string in;
  char buf[16384];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, end + 2);
    size_t length = std::strtoul(HeaderOf(head, "Content-Length").c_str(), nullptr, 10);
    while (in.size() < end + 4 + length) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    in.erase(0, end + 4 + length);
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    bool upgrade = !HeaderOf(head, "Upgrade").empty();
    Reply reply =
        upgrade ? Reply{404, "{}"} : Find(head.substr(0, sp1), target.substr(0, target.find('?')));
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " Fuzz\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\n" +
                      (upgrade ? "Connection: close\r\n" : "") + "\r\n" + reply.body;
    if (!WriteAll(fd, out) || upgrade) {
      close(fd);
      return;
    }
  }
}

}  // namespace fuzzing
